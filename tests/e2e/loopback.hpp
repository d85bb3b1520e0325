#pragma once
// A listening TCP socket on a loopback address, for the page server stand-in
// and the listeners of other users.
#include <chrono>
#include <cstdint>
#include <string>

namespace vantorel::testing {

// Listens on address:port ("127.0.0.1" or "::1"; port 0 takes a free one),
// waiting up to `wait` for a port another run still holds. The socket, or
// -errno. Only system calls: safe in a forked child.
int listen_on_loopback(const std::string& address, std::uint16_t port,
                       std::chrono::milliseconds wait = std::chrono::seconds(90));

// The port a listening socket is bound to.
std::uint16_t bound_port(int fd);

// Moves this process, and what it starts from now on, into a network
// namespace of its own with only the loopback interface, up: nothing another
// run on this machine listens on or connects to meets it. False when the
// system does not allow it (it needs root).
bool enter_private_network();

}  // namespace vantorel::testing
