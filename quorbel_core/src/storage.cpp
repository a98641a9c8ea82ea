#include "storage.h"

#include <algorithm>

namespace quorbel::core::storage {

uint64_t requiredFreeBytes(uint64_t capacity) {
  if (capacity == 0) return 0;
  const double tenth = static_cast<double>(capacity) * 0.1;
  // Any tenth of a 64-bit capacity is far below 2^64, so the cast is safe.
  return std::min(static_cast<uint64_t>(tenth), kMaxRequiredFree);
}

DiskVerdict canRecord(uint64_t freeBytes, uint64_t capacity, uint64_t queuedBytes) {
  if (freeBytes < requiredFreeBytes(capacity)) return DiskVerdict::DiskFull;
  if ((queuedBytes >> 30) >= kQueueLimitGiB) return DiskVerdict::QueueFull;
  return DiskVerdict::MayRecord;
}

}  // namespace quorbel::core::storage
