#pragma once

#include <string_view>
#include <vector>

namespace quorbel {

// The language tables as built into the program: the text of each
// loc/<code>.tsv file, generated at configure time.
struct LocTableSource {
  std::string_view code;
  std::string_view data;
};

const std::vector<LocTableSource>& locTableSources();

}  // namespace quorbel
