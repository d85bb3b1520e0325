#pragma once
// What goes from native code to the pages: answers to calls and events, in
// the order they were produced. Producers other than the main thread wait
// while too many bytes are queued and not yet taken in by the pages, so a
// shell that floods output slows down instead of filling memory.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel::platform::gtk {

struct Delivery {
  // Label of the window whose page gets it; empty for an event, which goes
  // to every page.
  std::string window;
  // One JSON item of the page bridge's delivery batch.
  std::string item;
  // For an answer, the document of the window that made the call (counted
  // from 1); 0 for an event.
  std::uint64_t document = 0;
  // For an answer, the item that rejects its call instead, should `item` not
  // evaluate in the page; empty for an event.
  std::string fallback;
};

class DeliveryQueue {
 public:
  // `schedule` is called (with no lock held) when an item arrives and no
  // take() is pending; it arranges for take() on the consumer side.
  DeliveryQueue(std::size_t byte_limit, std::function<void()> schedule);

  // Queues one delivery. With may_wait, blocks while the bound is exceeded.
  // Returns false once the queue is closed.
  bool push(Delivery d, bool may_wait);

  // Takes everything queued. The bytes stay counted against the bound until
  // release() says the pages have taken them in.
  std::vector<Delivery> take();
  void release(std::size_t bytes);

  // Wakes every waiting producer and refuses further items.
  void close();

  std::size_t outstanding_bytes() const;

 private:
  const std::size_t limit_;
  std::function<void()> schedule_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<Delivery> items_;
  std::size_t outstanding_ = 0;  // queued plus taken but not yet released
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace vantorel::platform::gtk
