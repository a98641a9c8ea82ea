#pragma once

// Finds which of many byte patterns occur in a text in one pass over it
// (Aho-Corasick). A browser window's tab titles are each checked against a
// few hundred localised phrases at every poll; one scan per title keeps that
// cheap however many phrases the tables hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorbel::core {

class PhraseMatcher {
 public:
  PhraseMatcher() = default;
  // Empty patterns are ignored (they would match everywhere).
  explicit PhraseMatcher(const std::vector<std::string>& patterns);

  // Calls onMatch(patternIndex) for each occurrence of a pattern, in text
  // order, until it returns true. Answers whether some call returned true.
  template <typename F>
  bool anyMatch(std::string_view text, F&& onMatch) const {
    if (nodes_.empty()) return false;
    int32_t state = 0;
    for (char ch : text) {
      state = step(state, static_cast<unsigned char>(ch));
      for (int32_t n = nodes_[static_cast<std::size_t>(state)].patterns.empty()
                           ? nodes_[static_cast<std::size_t>(state)].outLink
                           : state;
           n >= 0; n = nodes_[static_cast<std::size_t>(n)].outLink) {
        for (std::size_t pattern : nodes_[static_cast<std::size_t>(n)].patterns) {
          if (onMatch(pattern)) return true;
        }
      }
    }
    return false;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int32_t>> next;  // sorted by byte
    int32_t fail = 0;
    int32_t outLink = -1;  // nearest node down the fail chain with patterns
    std::vector<std::size_t> patterns;
  };

  int32_t child(int32_t node, unsigned char c) const;
  int32_t step(int32_t state, unsigned char c) const;

  std::vector<Node> nodes_;
  int32_t rootNext_[256] = {};
};

}  // namespace quorbel::core
