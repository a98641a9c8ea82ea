#pragma once

#include <dbus/dbus.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quorbel::fuzz {

// Reads the input as the bus connection reads its socket: whole wire
// messages one after another, each handed to `take` and released after it.
// A message libdbus refuses is skipped; a length that runs past the input
// ends the stream.
template <class Take>
void forEachWireMessage(const std::uint8_t* data, std::size_t size, Take take) {
  const char* bytes = reinterpret_cast<const char*>(data);
  std::size_t offset = 0;
  while (offset < size) {
    const int left = static_cast<int>(std::min<std::size_t>(size - offset, 1 << 20));
    const int needed = dbus_message_demarshal_bytes_needed(bytes + offset, left);
    if (needed <= 0 || needed > left) break;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* message = dbus_message_demarshal(bytes + offset, needed, &error);
    dbus_error_free(&error);
    offset += static_cast<std::size_t>(needed);
    if (message == nullptr) continue;
    take(message);
    dbus_message_unref(message);
  }
}

}  // namespace quorbel::fuzz
