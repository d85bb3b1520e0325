#include "components/resources.hpp"

namespace vantorel::platform::components {

bool ResourceTable::close(Rid rid) {
  std::any gone;  // released outside the lock: a resource's destructor may take locks of its own
  {
    std::lock_guard lk(m_);
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    gone = std::move(it->second);
    items_.erase(it);
  }
  return true;
}

namespace {
// The table as typed state: the state table moves values in, the table itself stays put.
struct ResourceTableState {
  std::shared_ptr<ResourceTable> table = std::make_shared<ResourceTable>();
};
}  // namespace

std::shared_ptr<ResourceTable> resource_table(const AppHandle& app) {
  if (auto t = app.state<ResourceTableState>()) return t->table;
  app.manage(ResourceTableState{});  // loses harmlessly to a concurrent first use
  return app.state<ResourceTableState>()->table;
}

std::optional<ResourceTable::Rid> rid_of(const json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu)
    return static_cast<ResourceTable::Rid>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFF)
    return static_cast<ResourceTable::Rid>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace vantorel::platform::components
