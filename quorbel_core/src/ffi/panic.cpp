#include "ffi/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorbel::core {

namespace {

std::atomic<PanicHandler> gHandler{nullptr};

}  // namespace

void setPanicHandler(PanicHandler handler) noexcept { gHandler.store(handler); }

void panic(std::optional<std::string_view> message, const char* file, unsigned line) noexcept {
  // Build the text without throwing: a failed allocation here can only abort.
  try {
    std::string text = "ядро: ";
    text += message ? *message : std::string_view("паника без текста");
    text += " (";
    text += file != nullptr ? file : "?";
    text += ':';
    text += std::to_string(line);
    text += ')';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    const PanicHandler handler = gHandler.load();
    if (handler != nullptr && text.find('\0') == std::string::npos) handler(text.c_str());
  } catch (...) {
  }
  std::abort();
}

}  // namespace quorbel::core
