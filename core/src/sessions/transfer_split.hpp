#pragma once
// A large file copied by several channels at once: its split, and what the
// channels share to copy it, whichever way it goes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/unique_fd.hpp"
#include "sessions/transfer_files.hpp"
#include "sessions/transfer_parts.hpp"

namespace vantorel::sessions::transfer {

struct SplitFile {
  explicit SplitFile(Parts p) : parts(std::move(p)) {}
  Parts parts;
  std::string remote;  // what every writer opens on its channel
  bool ready = false;  // the writer that split it has opened both sides

  // Uploads: the local file, read at each part's offset, and the temporary
  // file renamed over the target once complete (empty: written in place).
  unique_fd source;
  std::string temp;

  // Downloads: the local file, written at each part's offset, and the
  // offset at which the remote file was found to end before its size.
  std::optional<LocalTarget> target;
  std::optional<std::uint64_t> ended_at;
};

}  // namespace vantorel::sessions::transfer
