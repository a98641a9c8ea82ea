#include "desktop/diagnostics/diagnostic_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <ostream>
#include <system_error>

namespace quorbel::diagnostics {

namespace fs = std::filesystem;

void DiagnosticContext::sleep(double seconds) const {
  if (!(seconds > 0)) return;
  constexpr double longest = 86400.0;
  sleeper(std::min(seconds, longest));
}

void DiagnosticContext::waitMicAccess() const {
  if (!micAuthorization) return;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  micAuthorization->request([answered](bool) { answered->store(true); });
  // Slices, so a real wait ends soon after the answer; virtual time
  // advances the same slices.
  constexpr double slice = 0.05;
  for (double waited = 0; waited < 2.0 && !answered->load(); waited += slice) sleep(slice);
}

void DiagnosticContext::verdict(const std::string& line) const {
  *out << line << '\n';
  out->flush();
  if (!writeFileAtomically(verdictFile(), line)) {
    *err << "не записал " << verdictFile().string() << '\n';
  }
}

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[512];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc{}) return "?";
  return std::string(buffer, result.ptr);
}

bool writeFileAtomically(const fs::path& path, std::string_view bytes) {
  if (path.filename().empty()) return false;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return false;
  fs::path temp = path;
  temp += ".XXXXXX";
  std::string pattern = temp.string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  bool ok = true;
  std::string_view rest = bytes;
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(pattern.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(pattern.c_str());
  return ok;
}

}  // namespace quorbel::diagnostics
