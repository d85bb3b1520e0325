#pragma once
// A window shell backend without a window: page calls come from code (tests,
// the bridge harness), events go to listeners registered here.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "app/app.hpp"
#include "app/backend.hpp"

namespace vantorel::platform {

inline constexpr std::string_view kHeadlessOrigin = "http://localhost:1420";

class HeadlessBackend : public Backend {
 public:
  using Listener = std::function<void(const std::string& event, const json& payload)>;
  using OnAnswer = std::function<void(Result<json>)>;

  Status build(App& app) override;
  bool emit(const std::string& event, const json& payload) override;
  // Waits until quit() is called; returns its status.
  int run(App& app) override;
  void quit(int status);

  // Every event goes to every listener, in emission order, one at a time.
  std::uint64_t listen(Listener l);
  void unlisten(std::uint64_t id);

  // Enters a page call as the window would: one at a time through the route.
  // `on_answer` runs once, on whichever thread answers.
  void invoke(std::string command, json args, OnAnswer on_answer, std::string window_label = "main",
              std::string origin = std::string(kHeadlessOrigin));
  // The same with a responder of the caller's, which may take answers
  // written as JSON text as they are.
  void invoke(std::string command, json args, Responder responder, std::string window_label = "main",
              std::string origin = std::string(kHeadlessOrigin));
  std::future<Result<json>> invoke(std::string command, json args, std::string window_label = "main",
                                   std::string origin = std::string(kHeadlessOrigin));

 private:
  std::mutex route_m_;  // calls are routed one at a time
  RouteFn route_;

  std::mutex listeners_m_;  // held while delivering: keeps emission order
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_id_ = 1;

  std::mutex run_m_;
  std::condition_variable run_cv_;
  bool quit_ = false;
  int status_ = 0;
};

}  // namespace vantorel::platform
