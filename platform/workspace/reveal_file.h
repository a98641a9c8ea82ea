#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorbel::platform {

// Shows files and folders in the user's file manager: through the
// org.freedesktop.FileManager1 service on the session bus, else by opening
// the folder with xdg-open. Asynchronous; call on the Qt event loop's thread.
class FileReveal {
 public:
  virtual ~FileReveal() = default;
  // Opens a window on the folder, nothing selected.
  virtual void showFolder(const std::filesystem::path& folder) = 0;
  // Opens the file's folder with the file selected.
  virtual void selectFile(const std::filesystem::path& file) = 0;
};

class FreedesktopFileReveal final : public FileReveal {
 public:
  // Starts the fallback opener with one argument, the folder; false when it
  // could not be started.
  using Opener = std::function<bool(const std::string& folder)>;
  explicit FreedesktopFileReveal(Opener opener = {});

  void showFolder(const std::filesystem::path& folder) override;
  void selectFile(const std::filesystem::path& file) override;

 private:
  void call(const char* method, const std::filesystem::path& item,
            const std::filesystem::path& fallbackFolder);
  Opener opener_;
};

// Records what it was asked, for tests.
class SimFileReveal final : public FileReveal {
 public:
  std::vector<std::string> calls;  // "folder <path>" or "select <path>"
  void showFolder(const std::filesystem::path& folder) override { calls.push_back("folder " + folder.string()); }
  void selectFile(const std::filesystem::path& file) override { calls.push_back("select " + file.string()); }
};

}  // namespace quorbel::platform
