#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

namespace quorbel::platform {

// The rows of a /proc listing (net/unix, net/tcp, …): its lines after the
// heading line.
inline std::vector<std::string_view> listingRows(std::string_view text) {
  std::vector<std::string_view> rows;
  bool heading = true;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (!heading) rows.push_back(text.substr(0, end));
    heading = false;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return rows;
}

// The next field of a row, its leading spaces passed; the row keeps what
// comes after it, from the space that ends it.
inline std::string_view nextField(std::string_view& row) {
  while (!row.empty() && row.front() == ' ') row.remove_prefix(1);
  const std::size_t end = std::min(row.find(' '), row.size());
  const std::string_view field = row.substr(0, end);
  row.remove_prefix(end);
  return field;
}

}  // namespace quorbel::platform
