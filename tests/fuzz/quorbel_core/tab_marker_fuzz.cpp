// Tab labels come from other programs' accessibility trees and may hold any
// text. The input is split as: selected index byte, flags byte, then the tabs
// text and the address text separated by the first NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "browsergate.h"
#include "marker_tables.h"
#include "sites.h"
#include "tabctx.h"

using namespace quorbel::core;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto selected = static_cast<int32_t>(static_cast<int8_t>(data[0]));
  const uint8_t flags = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t nul = rest.find('\0');
  const std::string_view tabs = rest.substr(0, nul);
  std::optional<std::string_view> address;
  if (nul != std::string_view::npos && (flags & 1) != 0) address = rest.substr(nul + 1);

  (void)hasMarker(rest);
  (void)labelIn(rest, captureButtonsTable());
  (void)cleanLabel(rest);

  const BrowserRead read = browserReadFromText(tabs, selected, address, (flags & 2) != 0);
  for (const auto& tab : read.tabs) check(!tab.title.empty());
  const auto obs = resolve(read);
  if (obs) {
    check(obs->site.has_value() == (obs->source == TabSource::Marker));
    if (obs->site) check(normalizeSite(*address) == obs->site);
  }

  // The gate takes the reading like the host would deliver it.
  BrowserGate gate;
  gate.setSupported(true);
  gate.observeHolder("com.google.Chrome", 0.0);
  if (const auto token = gate.takeReadRequest(0.0)) {
    gate.setRead(*token, (flags & 4) != 0 ? ReadAnswer::unreadable() : ReadAnswer::read(obs), 0.1);
  }
  (void)gate.startGate(0.2);
  if (const auto marker = gate.marker()) check(obs && obs->site == marker->site);
  return 0;
}
