#include "alloc_counter.h"

#include <atomic>
#include <cstddef>

// glibc's own entry points; defining malloc here interposes it for the
// whole program, libstdc++'s operator new included.
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* __libc_calloc(std::size_t n, std::size_t size);
extern "C" void* __libc_realloc(void* p, std::size_t size);

namespace {
std::atomic<std::uint64_t> gAllocations{0};
}

extern "C" void* malloc(std::size_t size) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t n, std::size_t size) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}

extern "C" void* realloc(void* p, std::size_t size) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}

namespace quorbel::bench {

std::uint64_t allocations() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace quorbel::bench
