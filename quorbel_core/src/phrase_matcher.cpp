#include "phrase_matcher.h"

#include <algorithm>
#include <deque>

namespace quorbel::core {

PhraseMatcher::PhraseMatcher(const std::vector<std::string>& patterns) {
  nodes_.emplace_back();
  for (std::size_t index = 0; index < patterns.size(); ++index) {
    if (patterns[index].empty()) continue;
    int32_t node = 0;
    for (char ch : patterns[index]) {
      const auto c = static_cast<unsigned char>(ch);
      int32_t next = child(node, c);
      if (next < 0) {
        next = static_cast<int32_t>(nodes_.size());
        auto& edges = nodes_[static_cast<std::size_t>(node)].next;
        edges.insert(std::upper_bound(edges.begin(), edges.end(), std::make_pair(c, INT32_MIN)),
                     {c, next});
        nodes_.emplace_back();
      }
      node = next;
    }
    nodes_[static_cast<std::size_t>(node)].patterns.push_back(index);
  }

  // Breadth-first: a node's fail link points to the longest proper suffix of
  // its path that is also a path from the root.
  std::fill(std::begin(rootNext_), std::end(rootNext_), 0);
  std::deque<int32_t> queue;
  for (auto [c, next] : nodes_[0].next) {
    rootNext_[c] = next;
    queue.push_back(next);
  }
  while (!queue.empty()) {
    const int32_t node = queue.front();
    queue.pop_front();
    for (auto [c, next] : nodes_[static_cast<std::size_t>(node)].next) {
      const int32_t fail = step(nodes_[static_cast<std::size_t>(node)].fail, c);
      auto& target = nodes_[static_cast<std::size_t>(next)];
      target.fail = fail;
      const auto& failNode = nodes_[static_cast<std::size_t>(fail)];
      target.outLink = failNode.patterns.empty() ? failNode.outLink : fail;
      queue.push_back(next);
    }
  }
}

int32_t PhraseMatcher::child(int32_t node, unsigned char c) const {
  const auto& edges = nodes_[static_cast<std::size_t>(node)].next;
  const auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(c, INT32_MIN));
  return it != edges.end() && it->first == c ? it->second : -1;
}

int32_t PhraseMatcher::step(int32_t state, unsigned char c) const {
  while (state != 0) {
    const int32_t next = child(state, c);
    if (next >= 0) return next;
    state = nodes_[static_cast<std::size_t>(state)].fail;
  }
  return rootNext_[c];
}

}  // namespace quorbel::core
