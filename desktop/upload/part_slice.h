#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace quorbel {

// Why a part could not be cut out of a recording.
struct PartSliceError {
  enum class Kind { shortRead, io, sourceMissing };
  Kind kind = Kind::io;
  std::int64_t got = 0;  // with shortRead: bytes read, or the slice's actual size
  std::string op;        // with io: "mkdir", "chmod", "open", "create", "read", "write", "fstat"
  std::int32_t error = 0;  // with io: errno

  static PartSliceError shortRead(std::int64_t got) { return {Kind::shortRead, got, {}, 0}; }
  static PartSliceError io(std::string op, int error) { return {Kind::io, 0, std::move(op), error}; }
  static PartSliceError sourceMissing() { return {Kind::sourceMissing, 0, {}, 0}; }
  bool operator==(const PartSliceError&) const = default;
};

// Parts of a recording cut into temporary files of their own, so that a part
// is sent from disk and never held whole in memory.
namespace PartSlice {

// "quorbel-parts" inside the user's private temporary folder. Throws
// std::system_error when that folder is not safe to use.
std::filesystem::path dir();

using Result = std::variant<std::filesystem::path, PartSliceError>;

// A new 0600 file "part-<UUID>.bin" in `dir` holding `size` bytes of
// `source` from `offset`. A failure leaves no slice behind.
Result make(const std::filesystem::path& source, std::int64_t offset, std::int64_t size,
            const std::filesystem::path& dir);

// Removes every entry of the folder; the number removed. A folder that is
// missing, cannot be listed or is a link counts 0 and is left alone, and so
// is one where slices are in flight.
int sweep(const std::filesystem::path& dir);

// Slices of this process in flight in a folder, from before one is made
// until it is removed: another copy of the application sharing the folder
// does not sweep it meanwhile. A folder that cannot be made or opened is
// simply not guarded.
class InFlight {
 public:
  explicit InFlight(const std::filesystem::path& dir);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace PartSlice

}  // namespace quorbel
