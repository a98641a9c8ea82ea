#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// Small file-system helpers of the recordings store.
namespace quorbel::store_files {

// Entries of a folder (hidden ones included, subfolders left out) whose last
// extension is exactly `extension`; empty when the folder cannot be listed.
std::vector<std::filesystem::path> entriesWithExtension(const std::filesystem::path& folder,
                                                        const std::string& extension);
bool hasExtension(const std::filesystem::path& file, const std::string& extension);
std::optional<std::int64_t> fileSize(const std::filesystem::path& file);
// The content-modification time, absent when it cannot be read.
std::optional<std::chrono::system_clock::time_point> modified(const std::filesystem::path& file);
// Sets the modification time; false when it cannot.
bool setModified(const std::filesystem::path& file, std::chrono::system_clock::time_point time);
// Removes a file that may not exist; errors are ignored.
void removeQuietly(const std::filesystem::path& file);
// Renames; the error, if any.
std::error_code move(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorbel::store_files
