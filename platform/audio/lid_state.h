#pragma once

#include <filesystem>
#include <optional>

namespace quorbel::platform {

// The laptop lid. Absent when the machine has no lid sensor.
class LidState {
 public:
  virtual ~LidState() = default;
  virtual std::optional<bool> clamshellClosed() const = 0;
};

// Reads the ACPI lid button under /proc (or under `root` in tests).
class AcpiLidState final : public LidState {
 public:
  explicit AcpiLidState(std::filesystem::path root = "/proc/acpi/button/lid");
  std::optional<bool> clamshellClosed() const override;

 private:
  std::filesystem::path root_;
};

}  // namespace quorbel::platform
