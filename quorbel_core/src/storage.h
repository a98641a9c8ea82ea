#pragma once

// The disk gate for starting a recording.

#include <cstdint>

namespace quorbel::core::storage {

inline constexpr uint64_t kMaxRequiredFree = 2'147'483'648;  // 2 GiB
inline constexpr uint64_t kQueueLimitGiB = 5;

enum class DiskVerdict : uint8_t { DiskFull = 0, QueueFull = 1, MayRecord = 2 };

// 10 % of the volume's capacity, at most 2 GiB; 0 for no capacity.
uint64_t requiredFreeBytes(uint64_t capacity);

DiskVerdict canRecord(uint64_t freeBytes, uint64_t capacity, uint64_t queuedBytes);

}  // namespace quorbel::core::storage
