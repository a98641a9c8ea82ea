// An application on an accessibility bus that stopped answering, as a
// browser whose process is stopped or swapping does once its listing is
// out: it owns the registry's name and lists itself as the desktop's one
// application, answers the listing of its own children with ELEMENTS
// elements, and takes every other question without ever answering it.
// With a program after them, runs it as its child (a browser's audio
// process), ended with it.
//   frozen_atspi_app BUS_ADDRESS ELEMENTS [PROGRAM ARGS...]
// Prints "ready" once it is on the bus, and "windows listed" each time its
// windows are listed; runs until SIGTERM or SIGINT.
#include <dbus/dbus.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

// A reply carrying a list of objects, a(so), all of this connection.
void answerObjects(DBusConnection* bus, DBusMessage* call, const std::vector<std::string>& paths) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  const char* self = dbus_bus_get_unique_name(bus);
  DBusMessageIter iter;
  DBusMessageIter list;
  dbus_message_iter_init_append(reply, &iter);
  dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "(so)", &list);
  for (const std::string& path : paths) {
    DBusMessageIter item;
    const char* p = path.c_str();
    dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &item);
    dbus_message_iter_append_basic(&item, DBUS_TYPE_STRING, &self);
    dbus_message_iter_append_basic(&item, DBUS_TYPE_OBJECT_PATH, &p);
    dbus_message_iter_close_container(&list, &item);
  }
  dbus_message_iter_close_container(&iter, &list);
  dbus_connection_send(bus, reply, nullptr);
  dbus_message_unref(reply);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: frozen_atspi_app BUS_ADDRESS ELEMENTS [PROGRAM ARGS...]\n");
    return 2;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::signal(SIGPIPE, SIG_IGN);  // whoever read "ready" may have stopped listening
  const int elements = std::atoi(argv[2]);
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(argv[1], &error);
  if (bus == nullptr || dbus_bus_register(bus, &error) == FALSE) {
    std::fprintf(stderr, "frozen_atspi_app: %s\n", error.message != nullptr ? error.message : "no bus");
    return 1;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  if (dbus_bus_request_name(bus, "org.a11y.atspi.Registry", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "frozen_atspi_app: the registry's name is taken\n");
    return 1;
  }
  std::vector<std::string> children;
  for (int i = 0; i < elements; ++i) children.push_back("/org/a11y/atspi/accessible/" + std::to_string(i + 1));
  pid_t child = -1;
  if (argc > 3 && posix_spawn(&child, argv[3], nullptr, nullptr, argv + 3, environ) != 0) {
    std::fprintf(stderr, "frozen_atspi_app: cannot start %s\n", argv[3]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  while (stopping == 0 && dbus_connection_read_write(bus, 100) != FALSE) {
    while (DBusMessage* message = dbus_connection_pop_message(bus)) {
      const char* path = dbus_message_get_path(message);
      const bool root = path != nullptr && std::strcmp(path, kRoot) == 0;
      if (root && dbus_message_is_method_call(message, "org.a11y.atspi.Accessible", "GetChildren")) {
        answerObjects(bus, message, {kRoot});  // the desktop's applications: itself
        dbus_message_unref(message);
      } else if (root && dbus_message_is_method_call(message, "org.a11y.atspi.Collection", "GetMatches")) {
        answerObjects(bus, message, children);  // its windows' listing
        dbus_message_unref(message);
        std::printf("windows listed\n");
        std::fflush(stdout);
      } else {
        dbus_message_unref(message);  // never answered
      }
    }
  }
  if (child > 0) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return 0;
}
