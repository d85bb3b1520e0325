#pragma once
// Opening a path the file-system scope has checked, so that the object the
// command acts on is the one that was checked: no symbolic link is followed
// anywhere along the path, and the command then works on the descriptor.
#include <expected>
#include <filesystem>

#include "base/unique_fd.hpp"

namespace vantorel::platform::components {

enum class OpenWay {
  best,  // openat2 with RESOLVE_NO_SYMLINKS where the kernel has it, else walk
  walk,  // component by component from "/", each opened with O_NOFOLLOW
};

// Opens `path` (absolute and lexically normal, as FsScope::resolve gives it)
// with `flags`; a symbolic link at any point fails with ELOOP or ENOTDIR.
// The error is the errno value.
std::expected<unique_fd, int> open_no_links(const std::filesystem::path& path, int flags,
                                            OpenWay way = OpenWay::best);

// Creates the directory `path` (its parent must exist), or with `recursive`
// every missing directory along it; no link is followed on the way.
std::expected<void, int> mkdir_no_links(const std::filesystem::path& path, bool recursive,
                                        OpenWay way = OpenWay::best);

}  // namespace vantorel::platform::components
