#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/notifications/user_notifications.h"
#include "platform/runloop/scheduler.h"

namespace quorbel::platform {

// Notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus).
//
// A server on the bus counts as authorised with alerts on; without one
// nothing is posted and authorisation is refused. Categories live here: a
// request's actions go to the server as its action list, and only an action
// the current owner of the server's name reports, for a notification this
// object posted, with a key it sent, becomes a response. The user info never
// leaves the process.
//
// Every bus call is asynchronous. Create it on the thread that runs the Qt
// event loop (a QCoreApplication must exist); results reach `main`.
// `appIcon` names the application's icon in the desktop's icon theme;
// `appIconFile`, when that file exists, is given too, for servers that look
// names up only in the system's themes.
//
// A question (a category with `customDismissAction`) is posted to stay until
// answered; an answered notification is closed from here.
std::unique_ptr<UserNotifications> makeFreedesktopNotifications(
    MainLoop& main, const std::string& appName = "Quorbel", const std::string& appIcon = "quorbel",
    const std::filesystem::path& appIconFile = {});

}  // namespace quorbel::platform
