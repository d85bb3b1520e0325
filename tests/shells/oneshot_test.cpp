/*
 * Tests the one-shot channel from the receiving side: a value sent before or during the wait
 * reaches recv, a sender dropped during the wait makes recv yield an empty optional, and send
 * returns false once the receiver is gone. A two-thread runtime runs the waiting coroutine while a
 * plain thread sends, or only drops the sender, after 50 ms.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <thread>

#include "base/oneshot.hpp"
#include "base/result.hpp"
#include "fixtures/test_support.hpp"

namespace vantorel {
namespace {

Task<std::optional<Status>> wait_for(OneshotReceiver<Status> rx) { co_return co_await rx.recv(); }

TEST(Oneshot, DeliversOnceOrReportsTheSenderGone) {
  Runtime rt(2);
  enum class Do { SendBefore, SendFromThreadAfter, DropFromThreadAfter };
  struct Case {
    const char* name;
    Do action;
    std::optional<Status> expected;
  };
  const Case cases[] = {
      {"sent before the wait", Do::SendBefore, Status{}},
      {"sent while waiting", Do::SendFromThreadAfter, Status(fail("boom"))},
      {"sender gone while waiting", Do::DropFromThreadAfter, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_oneshot<Status>();
    std::thread t;
    if (c.action == Do::SendBefore) {
      EXPECT_TRUE(tx.send(*c.expected));
    } else {
      // The sender is moved into the thread, so in the drop case its destruction when the thread
      // ends is what wakes the receiver with nothing.
      t = std::thread([tx = std::move(tx), c]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (c.action == Do::SendFromThreadAfter) (void)tx.send(*c.expected);
      });
    }
    auto got = testing::run(rt, wait_for(std::move(rx)));
    if (t.joinable()) t.join();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Oneshot, SendFailsWhenNobodyWaits) {
  auto [tx, rx] = make_oneshot<Status>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(Status{}));
}

}  // namespace
}  // namespace vantorel
