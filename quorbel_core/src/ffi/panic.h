#pragma once

#include <exception>
#include <optional>
#include <string_view>

namespace quorbel::core {

using PanicHandler = void (*)(const char* text);

// Replaces the process-wide hook that a panic runs before the process aborts.
void setPanicHandler(PanicHandler handler) noexcept;

// An internal fault: writes "ядро: <message> (<file>:<line>)" to standard
// error, hands the same text to the host's hook and aborts. Without a
// message the text says that the panic carried none.
[[noreturn]] void panic(std::optional<std::string_view> message, const char* file, unsigned line) noexcept;

// Runs an exported function's body so that nothing unwinds into C: an
// exception escaping the body is a panic at the exported function. Call it
// through QUORBEL_CORE_GUARDED, which supplies the location.
template <class Body>
decltype(auto) guarded(Body&& body, const char* file, unsigned line) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    panic(std::string_view(e.what()), file, line);
  } catch (...) {
    panic(std::nullopt, file, line);
  }
}

}  // namespace quorbel::core

#define QUORBEL_CORE_GUARDED(...) ::quorbel::core::guarded(__VA_ARGS__, __FILE__, __LINE__)
