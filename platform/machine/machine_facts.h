#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorbel::platform {

// Facts about the machine and system the process runs on, read fresh on each
// call. None fails: what cannot be read comes back empty or 0.
namespace MachineFacts {

// "<major>.<minor>.<patch>" of the distribution (os-release VERSION_ID), or
// of the kernel when the distribution names no version.
std::string osVersion();
// Turns a version text such as "22.04" or "6.1.0-18-amd64" into "22.4.0" /
// "6.1.0"; empty when it starts with no number.
std::string normaliseVersion(std::string_view text);
// VERSION_ID of an os-release text, unquoted; empty when absent.
std::string osReleaseVersion(std::string_view osRelease);

// The hardware model from DMI ("<vendor> <product>"), empty when unknown.
std::string hardwareModel();
int processorCount();
std::uint64_t physicalMemoryBytes();
// The architecture the executable was built for: "x86_64", "arm64", ...
std::string architecture();
// Seconds since boot.
double uptimeSeconds();
// The current locale identifier, such as "de_DE"; empty when none is set.
std::string localeIdentifier();

// The free and total bytes of the volume holding `path`; false when the
// volume cannot be asked.
bool volumeSpace(const std::filesystem::path& path, std::int64_t& freeBytes,
                 std::int64_t& totalBytes);

}  // namespace MachineFacts

}  // namespace quorbel::platform
