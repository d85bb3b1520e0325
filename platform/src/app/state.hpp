#pragma once
// Typed shared state: one value per type, registered before the build and
// lent by type to whoever asks, from any thread.
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace vantorel::platform {

// Full, demangled name of a type ("vantorel::desktop::AppState").
std::string demangled_name(const std::type_info& type);
template <class T>
std::string type_name() {
  return demangled_name(typeid(T));
}

class StateTable {
 public:
  // False (and `value` discarded) when a value of type T is already held.
  template <class T>
  bool manage(T value) {
    return insert(typeid(T), std::make_shared<T>(std::move(value)));
  }
  // The value of type T, or null when none is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(typeid(T)));
  }
  template <class T>
  bool contains() const {
    return find(typeid(T)) != nullptr;
  }
  std::size_t size() const;

 private:
  bool insert(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> find(std::type_index type) const;

  mutable std::mutex m_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

using StateTablePtr = std::shared_ptr<StateTable>;

}  // namespace vantorel::platform
