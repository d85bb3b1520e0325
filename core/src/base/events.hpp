#pragma once
// Where core code sends named events for the page; the window shell's
// application handle implements it.
#include <memory>
#include <string>

#include "base/json.hpp"

namespace vantorel {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers the event to every listener; false when it could not be handed over.
  virtual bool emit(const std::string& event, const json& payload) = 0;
};

using EventSinkPtr = std::shared_ptr<EventSink>;

}  // namespace vantorel
