#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quorbel::test {

struct ChromiumOptions {
  // A fake microphone inside the browser, which never reaches the audio
  // server; else the desktop's default source through the audio server.
  bool fakeMicrophone = true;
  std::vector<std::string> extraArgs;
};

// A real Chromium on the current display with a throwaway profile, started
// as a user starts it: no accessibility flag, so its windows are readable
// only when the desktop's assistive-technologies switch was on before it
// started (see a11y_switch.h) and a reader asks for them. The listed
// origins may use the microphone without asking. Stopped with its whole
// process group when the object goes away.
class ChromiumBrowser {
 public:
  // `micOrigins`: "http://host:port" (or "https://host:443") origins
  // granted the microphone ahead.
  ChromiumBrowser(const std::vector<std::string>& urls, const std::vector<std::string>& micOrigins,
                  const ChromiumOptions& options = {});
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
