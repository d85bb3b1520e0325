/*
 * Stores one shared value per type in a map keyed by std::type_index, locking the one mutex on
 * every access so any thread may register or look up.
 */
#include "app/state.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace vantorel::platform {

std::string demangled_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the mangled name when demangling fails.
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

bool StateTable::insert(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lk(m_);
  return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateTable::find(std::type_index type) const {
  std::lock_guard lk(m_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

std::size_t StateTable::size() const {
  std::lock_guard lk(m_);
  return values_.size();
}

}  // namespace vantorel::platform
