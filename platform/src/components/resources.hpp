#pragma once
// Handles the page holds on native objects (images, menus, open line
// readers), by resource id. One table per application, shared by components.
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "app/app.hpp"

namespace vantorel::platform::components {

class ResourceTable {
 public:
  using Rid = std::uint32_t;

  template <class T>
  Rid add(std::shared_ptr<T> value) {
    std::lock_guard lk(m_);
    const Rid rid = next_++;
    items_.emplace(rid, std::move(value));
    return rid;
  }
  // The resource of type T under `rid`, or null (absent or another type).
  template <class T>
  std::shared_ptr<T> get(Rid rid) const {
    std::lock_guard lk(m_);
    auto it = items_.find(rid);
    if (it == items_.end()) return nullptr;
    if (auto* p = std::any_cast<std::shared_ptr<T>>(&it->second)) return *p;
    return nullptr;
  }
  bool close(Rid rid);

 private:
  mutable std::mutex m_;
  std::map<Rid, std::any> items_;
  Rid next_ = 1;
};

// The application's table, registered as its state on first use.
std::shared_ptr<ResourceTable> resource_table(const AppHandle& app);

// A resource id argument: a JSON integer from 0 to 2^32-1.
std::optional<ResourceTable::Rid> rid_of(const json& v);

}  // namespace vantorel::platform::components
