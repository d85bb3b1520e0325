#pragma once
// Whole-file reads and writes on local paths, exactly as named: no tilde
// expansion, no normalisation; errors are the OS error texts. Only regular
// files are read: a FIFO or a device would hold the call or never end.
// Writing goes to whatever the path opens. A path with a NUL byte is refused.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vantorel {

// The file's bytes; refused past 1 GiB.
Result<std::string> read_file(const std::string& path);
// The file's text; "stream did not contain valid UTF-8" when it is not.
Result<std::string> read_text_file(const std::string& path);
// Creates (mode 0666 before the umask) or truncates, then writes all of
// `data`; a FIFO without a reader fails at once with ENXIO's text.
Status write_file(const std::string& path, std::string_view data);

// `dir` and `name` with a '/' between them unless `dir` ends with one; an
// empty `dir` gives "/name".
std::string join_path(std::string_view dir, std::string_view name);

// Whether the path's metadata can be read, following symbolic links.
bool path_exists(const std::string& path);
// Creates `path` and its missing parents with `mode` before the umask.
Status create_dir_all(const std::string& path, unsigned mode);

}  // namespace vantorel
