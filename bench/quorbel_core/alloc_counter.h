#pragma once

#include <cstdint>

namespace quorbel::bench {

// Heap allocations made by this process so far (malloc, calloc, realloc and
// everything built on them, operator new included).
std::uint64_t allocations();

}  // namespace quorbel::bench
