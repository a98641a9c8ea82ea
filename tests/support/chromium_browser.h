#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorbel::test {

// A real Chromium on the current display with a throwaway profile, its
// renderers exposed on the accessibility bus, a fake microphone that the
// listed origins may use without asking. Stopped with its whole process
// group when the object goes away.
class ChromiumBrowser {
 public:
  // `micOrigins`: "http://host:port" origins granted the microphone ahead.
  ChromiumBrowser(const std::vector<std::string>& urls, const std::vector<std::string>& micOrigins);
  ~ChromiumBrowser();
  ChromiumBrowser(const ChromiumBrowser&) = delete;
  ChromiumBrowser& operator=(const ChromiumBrowser&) = delete;

  // The browser's main process: the one that owns its windows.
  pid_t pid() const { return pid_; }
  bool running() const;

 private:
  TempDir profile_;
  pid_t pid_ = -1;
};

}  // namespace quorbel::test
