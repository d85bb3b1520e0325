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
  // what is read, at most four channel windows (8 MiB): with a buffer of
  // twice the copy buffer a channel has that much in flight. On a 20 ms link
  // that moves about what one connection decrypts, so a large download is
  // read by one more channel for every round_trip_per_reader.
  std::size_t read_buffer = 2 * copy_buffer;
  std::chrono::milliseconds round_trip_per_reader{20};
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
