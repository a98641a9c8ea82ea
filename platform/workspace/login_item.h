#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quorbel::platform {

// Why a login-item change failed, in words fit for a log line.
class LoginItemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's record that the application starts when the user logs in.
class LoginItem {
 public:
  virtual ~LoginItem() = default;

  // Both throw LoginItemError when the system refuses. Registering an item
  // that is registered, or removing one that is not, succeeds.
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
  virtual bool isRegistered() const = 0;
};

// A desktop entry in the XDG autostart folder, which session managers start
// at login. The entry is written to a temporary file and renamed into place,
// so a session never reads half an entry.
// Only an installed program is started at login: a build run from its tree
// (a debug build with sanitizers, say) must not become what every login
// starts. Without an installed program, registering takes away an entry an
// earlier run left instead of writing one.
class XdgAutostartLoginItem final : public LoginItem {
 public:
  // `folder`: the autostart folder; `executable`: what the entry starts,
  // empty when no installed program is there.
  XdgAutostartLoginItem(std::filesystem::path folder, std::filesystem::path executable);

  // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when unset; the running
  // executable when it is installed, else the installed copy the desktop's
  // entries lead to, else none.
  static XdgAutostartLoginItem forCurrentUser();

  const std::filesystem::path& executable() const { return executable_; }

  void registerItem() override;
  void unregisterItem() override;
  bool isRegistered() const override;

  // Named by the application id, as the session ties an autostarted program
  // to its menu entry by it.
  std::filesystem::path entryPath() const;
  // The name earlier versions gave the entry: taken away once the entry is
  // written under its own name, and counted as registered until then, so an
  // update keeps a user's choice without starting the program twice.
  std::filesystem::path legacyEntryPath() const { return folder_ / "quorbel.desktop"; }
  // The entry's text: Exec quoted by the desktop-entry rules.
  std::string entryText() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

}  // namespace quorbel::platform
