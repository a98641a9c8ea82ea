#include "desktop/diagnostics/install_modes.h"

#include <iostream>
#include <optional>

#include "desktop/diagnostics/diagnostic_modes.h"
#include "desktop/diagnostics/diagnostic_world.h"
#include "desktop/shell/mode_table.h"
#include "platform/accessibility/accessibility.h"

namespace quorbel::diagnostics {

void installDiagnosticModes() {
  ModeHandlers& handlers = ModeHandlers::shared();
  forEachDiagnosticMode([&](std::string_view word, ModeEntry entry) {
    handlers.set(word, [entry = std::move(entry)](const ModeArgs& args) {
      return entry(args.args, args.seconds);
    });
  });
  handlers.isProcessTrusted = [] {
    // The world's accessibility service, not the empty one of a bare start.
    std::optional<DiagnosticWorld> world;
    try {
      world.emplace(std::cout, std::cerr);
    } catch (const std::exception& error) {
      std::cerr << "quorbel: " << error.what() << '\n';
    }
    return platform::Accessibility::current().isProcessTrusted();
  };
}

}  // namespace quorbel::diagnostics
