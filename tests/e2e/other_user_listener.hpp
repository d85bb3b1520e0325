#pragma once
// A listener of another local user: a forked child that drops to `nobody`
// before it opens its socket, accepts every connection on its address and
// port, and hands back every byte it is sent.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vantorel::testing {

class OtherUserListener {
 public:
  static constexpr uid_t kNobody = 65534;

  // Listens on address:port ("::1" or "127.0.0.1"); throws when it cannot.
  OtherUserListener(const std::string& address, std::uint16_t port);
  ~OtherUserListener();
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  // What every connection has sent so far.
  std::string received();

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  std::string received_;
};

}  // namespace vantorel::testing
