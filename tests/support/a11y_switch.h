#pragma once

namespace quorbel::test {

// Turns the desktop's assistive-technologies switch (org.a11y.Status
// IsEnabled on the accessibility bus launcher) on or off, as a user does in
// the desktop's settings; a browser looks at it only when it starts. Needs
// a session bus with the accessibility bus launcher, and a private
// configuration folder: the launcher keeps the switch in the user's
// settings. Throws when the bus does not take it.
void setAccessibilitySwitch(bool on);

// Stops the session's accessibility bus as an update or a crash does (its
// launcher and the bus daemon it started, by pid), waits until they are
// gone, then asks for the bus again, which starts a new one at a new
// address. Throws when the bus cannot be found or does not come back.
void restartAccessibilityBus();

// Whether the process is a Chromium browser's (its command name, from
// /proc): the browsers a test's accessibility service watches for.
bool isChromiumProcess(int pid);

}  // namespace quorbel::test
