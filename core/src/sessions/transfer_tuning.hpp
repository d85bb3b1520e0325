#pragma once
// What a transfer's speed rests on, as one value handed to it. The defaults
// are what measured fastest against OpenSSH's sshd on loopback and on links
// of up to 100 ms; each derived default follows the field it is made of.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/timeouts.hpp"

namespace vantorel::sessions {

struct TransferTuning {
  // libssh2 splits SFTP data into 30,000-byte requests; a buffer of whole
  // requests near 1 MiB keeps the pipeline full without a ragged last packet.
  std::size_t request = 30000;
  std::size_t copy_buffer = 35 * request;
  // Upload bytes handed to libssh2 at once on one channel. OpenSSH's sshd
  // grows its buffers a packet at a time, copying them whole at each step, so
  // what waits there costs it CPU out of proportion: more than about 1 MB in
  // flight per channel measured slower on loopback and on links of up to
  // 40 ms, one channel or several. From 50 ms on, where a channel is bound by
  // sshd's 2 MiB channel window, twice that measured faster.
  std::size_t write_ahead = copy_buffer;
  std::size_t long_link_write_ahead = 2 * copy_buffer;
  std::chrono::milliseconds long_link{50};
  // Files of at least two parts are copied by several channels, as many as
  // the round trip asks for: one more for every round_trip_per_writer it
  // takes (at 20 ms, six measured faster than three or four). On a short link
  // one channel is as fast, and sshd slows down when more data waits in its
  // buffers than the link needs. Parts shrink from `part` towards `min_part`
  // as the file runs out, so that the writers end together; each part costs
  // its writer one round trip to drain.
  std::uint64_t part = 280 * std::uint64_t{request};
  std::uint64_t min_part = 70 * std::uint64_t{request};
  std::chrono::milliseconds round_trip_per_writer{3};
  // Downloads: libssh2 asks for four times the buffer it is given ahead of
  // what is read (32 MiB at most), so a channel moves four buffers per round
  // trip. The buffer follows the round trip so that a channel keeps
  // read_rate in flight: copy_buffer on short links, where more measured no
  // faster, up to max_read_buffer. A large download is read by one more
  // channel for every round_trip_per_reader, where one channel's read-ahead
  // no longer covers the link.
  std::size_t read_buffer = copy_buffer;
  std::size_t max_read_buffer = std::size_t{8} << 20;
  std::uint64_t read_rate = 400'000'000;  // bytes a second: about what one connection decrypts
  std::chrono::milliseconds round_trip_per_reader{50};
  // OpenSSH's sshd allows ten sessions per connection unless told otherwise.
  // The commands' transfers have a connection of their own and may take them
  // all; on a shared one the channels the server refuses are done without.
  int max_channels = 10;
  // Files the walk may have handed out ahead of the copies.
  std::size_t queue_ahead = 2 * static_cast<std::size_t>(max_channels);
  // A link that stays silent this long ends the transfer with "Timed out
  // waiting on socket": libssh2's own time-out bounds only blocking calls.
  std::chrono::milliseconds silence_limit = timeouts::kTransferSilence;
};

}  // namespace vantorel::sessions
