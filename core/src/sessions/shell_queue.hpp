#pragma once
// The message queue between the registry and one shell thread: first-in
// first-out, one receiver, any number of senders. Its count of messages is
// unbounded, the bytes of input not yet taken by the channel are not: a page
// that types faster than the remote side reads is told so.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vantorel::sessions {

struct ShellData {
  std::string bytes;
};
struct ShellResize {
  std::uint32_t cols;
  std::uint32_t rows;
};
struct ShellClose {};
using ShellMessage = std::variant<ShellData, ShellResize, ShellClose>;

class ShellQueue;

// Input bytes queued or half written that a shell holds at most.
inline constexpr std::size_t kMaxUnsentBytes = std::size_t{64} << 20;

enum class DataSend {
  queued,
  gone,  // the receiving end has ended
  full,  // it would hold more than kMaxUnsentBytes unsent
};

// The sending end. Copies are not made: the registry owns each handle.
class ShellSender {
 public:
  explicit ShellSender(std::shared_ptr<ShellQueue> q);
  ShellSender(ShellSender&& o) noexcept = default;
  ShellSender& operator=(ShellSender&& o) noexcept;
  ShellSender(const ShellSender&) = delete;
  ShellSender& operator=(const ShellSender&) = delete;
  ~ShellSender();
  // Fails only when the receiving end is gone.
  bool send(ShellMessage m) const;
  // Queues input unless it would pass the bound; nothing is cut or dropped.
  DataSend send_data(std::string bytes) const;

 private:
  void drop();
  std::shared_ptr<ShellQueue> q_;
};

// The receiving end, owned by the shell thread.
class ShellReceiver {
 public:
  explicit ShellReceiver(std::shared_ptr<ShellQueue> q) : q_(std::move(q)) {}
  ShellReceiver(ShellReceiver&&) noexcept = default;
  ~ShellReceiver();
  std::optional<ShellMessage> try_recv();
  // `n` bytes of received input were taken by the channel (or given up).
  void sent(std::size_t n);
  bool has_senders() const;
  bool empty() const;
  // Whether a Close waits somewhere in the queue.
  bool close_queued() const;
  // Called after every push and whenever a sender goes away.
  void set_wake(std::function<void()> wake);

 private:
  std::shared_ptr<ShellQueue> q_;
};

struct ShellHandle {
  ShellSender sender;
};

struct ShellChannelPair {
  ShellSender sender;
  ShellReceiver receiver;
};
ShellChannelPair make_shell_channel();

class ShellQueue {
 public:
  std::mutex m;
  std::deque<ShellMessage> items;
  int senders = 0;
  std::size_t unsent = 0;
  bool receiver_alive = true;
  // Called (under no lock) after every push, e.g. to wake a poll loop.
  std::function<void()> on_push;
};

}  // namespace vantorel::sessions
