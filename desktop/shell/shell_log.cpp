#include "desktop/shell/shell_log.h"

#include <cstdio>

namespace quorbel {

void shellLog(const std::string& line) { std::fprintf(stderr, "quorbel: %s\n", line.c_str()); }

}  // namespace quorbel
