/*
 * Keeps a mutex-guarded list of granted files and folders and answers whether a path lies inside
 * one. Grants and checks both go through resolve, so they compare absolute, normalised paths with
 * links resolved. A path that fails to resolve is neither granted nor allowed. is_allowed walks
 * each entry component by component and uses the depth below it to tell a file, a folder's direct
 * entries and a recursive folder apart.
 */
#include "components/fs_scope.hpp"

#include <algorithm>

namespace vantorel::platform::components {

namespace fs = std::filesystem;

fs::path FsScope::resolve(const fs::path& p) {
  if (p.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return {};
  // Lexical first: "a/link/.." must not become the link target's parent.
  abs = abs.lexically_normal();
  fs::path real = fs::weakly_canonical(abs, ec);
  if (ec) return {};
  real = real.lexically_normal();
  // A trailing separator names the same entry.
  if (real.has_relative_path() && !real.has_filename()) real = real.parent_path();
  return real;
}

void FsScope::allow_file(const fs::path& p) {
  auto r = resolve(p);
  if (r.empty()) return;
  std::lock_guard lk(m_);
  entries_.push_back({std::move(r), false, false});
}

void FsScope::allow_directory(const fs::path& p, bool recursive) {
  auto r = resolve(p);
  if (r.empty()) return;
  std::lock_guard lk(m_);
  entries_.push_back({std::move(r), true, recursive});
}

void FsScope::allow_existing(const fs::path& p, bool recursive_if_directory) {
  std::error_code ec;
  // If the type cannot be read, ec is set and the path is granted as a file.
  if (fs::is_directory(p, ec))
    allow_directory(p, recursive_if_directory);
  else
    allow_file(p);
}

namespace {
// True when `inner` is `outer` itself or lies below it; `depth` gets the
// number of components below.
bool within(const fs::path& outer, const fs::path& inner, std::size_t& depth) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (i == inner.end() || *o != *i) return false;
  depth = static_cast<std::size_t>(std::distance(i, inner.end()));
  return true;
}
}  // namespace

bool FsScope::is_allowed(const fs::path& p) const {
  const fs::path r = resolve(p);
  if (r.empty()) return false;
  std::lock_guard lk(m_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    std::size_t depth = 0;
    if (!within(e.path, r, depth)) return false;
    if (depth == 0) return true;
    if (!e.directory) return false;
    // Example: entry /p with query /p/x/y gives depth 2, which is allowed only when the entry is
    // recursive.
    return e.recursive || depth == 1;
  });
}

}  // namespace vantorel::platform::components
