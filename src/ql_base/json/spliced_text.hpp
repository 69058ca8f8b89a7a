// A text assembled in order from pieces, some of them views into the caller's inputs, the others
// texts of its own: large documents that mostly repeat input bytes are placed once into their
// destination instead of being copied into an intermediate buffer first.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace ql_base::json {

class SplicedText {
 public:
  // Appends a view; the bytes must outlive the pieces.
  void view(std::string_view text) {
    if (!text.empty()) order_.push_back(text);
  }
  // Appends a text of the pieces' own (kept at a stable address).
  void own(std::string text) {
    if (text.empty()) return;
    owned_.push_back(std::move(text));
    order_.push_back(owned_.back());
  }

  const std::vector<std::string_view>& order() const noexcept { return order_; }

  std::size_t size() const noexcept {
    std::size_t n = 0;
    for (auto p : order_) n += p.size();
    return n;
  }

  // The whole text, sized once.
  std::string joined() const {
    std::string out;
    out.reserve(size());
    for (auto p : order_) out += p;
    return out;
  }

 private:
  std::deque<std::string> owned_;  // a deque never moves what it holds
  std::vector<std::string_view> order_;
};

}  // namespace ql_base::json
