// The loop that drives a transfer's channels, on a real connection: what a
// job holds when it throws is closed once, by the loop (run under ASan, a
// handle left open or closed twice shows as a leak or a double free).
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/delay_relay.hpp"
#include "fixtures/ssh_server.hpp"
#include "sessions/manager.hpp"
#include "sessions/ssh_handles.hpp"
#include "sessions/transfer_loop.hpp"

namespace {
using namespace vantorel;
using namespace vantorel::sessions::transfer;
using namespace std::chrono_literals;
using sessions::SessionManager;
using vantorel::testing::DelayRelay;
using vantorel::testing::SshServer;
using Clock = std::chrono::steady_clock;

Co<RemoteHandle> open_handle(Loop& loop, LIBSSH2_SFTP* sftp, const std::string& path, int type) {
  LIBSSH2_SFTP_HANDLE* h = co_await call_ptr(loop, [&] {
    return libssh2_sftp_open_ex(sftp, path.data(), static_cast<unsigned>(path.size()), LIBSSH2_FXF_READ, 0, type);
  });
  co_return RemoteHandle(loop, h);
}

// Reads a file to its end on a channel of its own, a call at a time, parked
// on the socket in between: libssh2 keeps one call at a time per channel.
Co<int> read_all(Loop& loop, LIBSSH2_SESSION* session, std::string path, bool& reading, bool& done) {
  LIBSSH2_SFTP* opened = co_await call_ptr(loop, [&] { return libssh2_sftp_init(session); });
  SftpChannel sftp(loop, opened);
  RemoteHandle file;
  if (sftp) file = co_await open_handle(loop, sftp.get(), path, LIBSSH2_SFTP_OPENFILE);
  std::vector<char> buf(1 << 20);
  while (file) {
    const long n = co_await call(loop, [&] { return libssh2_sftp_read(file.get(), buf.data(), buf.size()); });
    if (n <= 0) break;
    reading = true;
  }
  (void)co_await file.close();
  if (sftp) (void)co_await sftp.shutdown();
  done = true;
  co_return 0;
}

struct Case {
  const char* name;
  bool file;          // a file open on the first channel
  bool directory;     // a directory open on the first channel
  bool channel;       // a channel of the job's own, with a file open on it
  bool closed_first;  // the file closed again before the throw
  bool reader;        // another job in the middle of reading a file
};

struct Held {
  int handles = 0;
  bool channel = false;
};

Co<int> throw_holding(Loop& loop, LIBSSH2_SESSION* session, LIBSSH2_SFTP* sftp, const Case& c, const std::string& dir,
                      const bool& reading, const bool& reader_done, Held& held) {
  // The reader sets its channel up first: libssh2 sets up one at a time.
  while (c.reader && !reading && !reader_done) co_await loop.next_round();
  RemoteHandle file;
  RemoteHandle directory;
  RemoteHandle on_own;
  std::optional<SftpChannel> own;
  if (c.file) file = co_await open_handle(loop, sftp, dir + "/big", LIBSSH2_SFTP_OPENFILE);
  if (c.directory) directory = co_await open_handle(loop, sftp, dir, LIBSSH2_SFTP_OPENDIR);
  if (c.channel) {
    LIBSSH2_SFTP* opened = co_await call_ptr(loop, [&] { return libssh2_sftp_init(session); });
    own.emplace(loop, opened);
    held.channel = static_cast<bool>(*own);
    if (*own) on_own = co_await open_handle(loop, own->get(), dir + "/big", LIBSSH2_SFTP_OPENFILE);
  }
  held.handles = int{static_cast<bool>(file)} + int{static_cast<bool>(directory)} + int{static_cast<bool>(on_own)};
  if (c.closed_first) (void)co_await file.close();
  throw std::runtime_error("thrown with handles open");
}

TEST(TransferLoop, JobThatThrowsHandsItsHandlesToTheLoop) {
  auto& server = SshServer::shared();
  const std::string dir = server.scratch_dir();
  ASSERT_EQ(server.run_as_user("head -c 67108864 /dev/zero > '" + dir + "/big'"), 0);
  // clang-format off
  const Case cases[] = {
      {"an open file",                             true,  false, false, false, false},
      {"an open directory",                        false, true,  false, false, false},
      {"a channel of its own with a file open",    false, false, true,  false, false},
      {"a file closed before the throw",           true,  false, false, true,  false},
      {"all of them while another job reads",      true,  true,  true,  false, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connected = SessionManager::connect_sync(
        {server.host(), server.port(), server.user(), server.keys().ed25519, std::nullopt});
    ASSERT_TRUE(connected.has_value()) << connected.error();
    const libssh2::Connection& connection = connected->connection;
    libssh2::SftpPtr sftp(libssh2_sftp_init(connection.session()));
    ASSERT_TRUE(sftp);
    bool reading = false;
    bool reader_done = false;
    Held held;
    {
      Loop loop(connection.session(), connection.fd(), 30s);
      if (c.reader) loop.spawn(read_all(loop, connection.session(), dir + "/big", reading, reader_done));
      loop.spawn(throw_holding(loop, connection.session(), sftp.get(), c, dir, reading, reader_done, held));
      try {
        loop.run();
        ADD_FAILURE() << "run() ended without the job's exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "thrown with handles open");
      }
    }
    EXPECT_EQ(held.handles, int{c.file} + int{c.directory} + int{c.channel});
    EXPECT_EQ(held.channel, c.channel);
    EXPECT_EQ(reading, c.reader);
  }
}

// Writes to `file` until the link gives up, then closes it.
Co<int> write_until_dead(Loop& loop, RemoteHandle file, bool& blocked) {
  std::vector<char> buf(1 << 20, 'x');
  for (;;) {
    const long n = co_await call(loop, [&] { return libssh2_sftp_write(file.get(), buf.data(), buf.size()); });
    if (n <= 0) break;
    blocked = false;
  }
  blocked = true;
  (void)co_await file.close();
  co_return 0;
}

// The server's side ends the stream while the client's writes wait in a
// full window, a packet half sent: the closes left to the loop fail at once
// instead of each waiting out the session's time-out.
TEST(TransferLoop, ClosesAfterTheStreamEndsMidPacketFailAtOnce) {
  auto& server = SshServer::shared();
  const std::string path = server.scratch_dir() + "/written";
  DelayRelay relay(server.port(), 0ms, 64 << 10);
  auto connected =
      SessionManager::connect_sync({server.host(), relay.port(), server.user(), server.keys().ed25519, std::nullopt});
  ASSERT_TRUE(connected.has_value()) << connected.error();
  const libssh2::Connection& connection = connected->connection;
  const int small = 64 << 10;
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  libssh2::SftpPtr sftp(libssh2_sftp_init(connection.session()));
  ASSERT_TRUE(sftp);
  LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open_ex(sftp.get(), path.data(), static_cast<unsigned>(path.size()),
                                                LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT, 0644, LIBSSH2_SFTP_OPENFILE);
  ASSERT_NE(h, nullptr);
  relay.freeze();
  bool blocked = false;
  Clock::time_point ended;
  std::thread ender([&] {
    std::this_thread::sleep_for(1500ms);  // the windows fill up meanwhile
    ended = Clock::now();
    relay.end_towards_client();
  });
  {
    Loop loop(connection.session(), connection.fd(), 30s);
    loop.spawn(write_until_dead(loop, RemoteHandle(loop, h), blocked));
    loop.run();
    EXPECT_TRUE(loop.dead());
    EXPECT_FALSE(loop.timed_out());
  }
  ender.join();
  const auto took = Clock::now() - ended;
  EXPECT_TRUE(blocked);
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
