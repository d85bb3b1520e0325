/*
 * Finds this program's WebKit web processes by reading comm and stat for every numeric /proc
 * entry, keeping those whose name matches and whose parent pid is this process.
 */
#pragma once
// The WebKit web processes this program started, found through /proc.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel::bench {

// Their process ids, as text.
inline std::vector<std::string> own_web_processes() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream st(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    // The name in stat sits in parentheses and may hold spaces or ')', so the last ')' ends it;
    // the state and then the parent pid follow.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (name.starts_with("WebKitWebProces") && ppid == std::to_string(getpid())) out.push_back(pid);
  }
  return out;
}

}  // namespace vantorel::bench
