#pragma once
// JSON the system builds: nlohmann::json (sorted keys, a repeated key keeps
// its last value); records with a declared member order use ordered_json.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// JSON as the page receives it: compact, a string that is not UTF-8 written
// with U+FFFD in place of its bad bytes.
inline std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A value already written out, byte for byte as dump_json would write its
// tree: for an answer whose tree costs many times its text (a listing's
// tree takes some twenty times the bytes). The text is kept in pieces of
// about 1 MiB, so a growing text is never copied to a buffer twice its size.
class JsonText {
 public:
  JsonText() = default;
  explicit JsonText(std::string text) : size_(text.size()) { pieces_.push_back(std::move(text)); }

  void append(std::string_view part) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    if (pieces_.empty() || pieces_.back().size() + part.size() > pieces_.back().capacity()) {
      pieces_.emplace_back().reserve(std::max(kPiece, part.size()));
    }
    pieces_.back() += part;
    size_ += part.size();
  }
  std::size_t size() const { return size_; }
  // The text is these, one after another.
  const std::vector<std::string>& pieces() const { return pieces_; }
  std::string str() const {
    std::string out;
    out.reserve(size_);
    for (const auto& p : pieces_) out += p;
    return out;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

}  // namespace vantorel
