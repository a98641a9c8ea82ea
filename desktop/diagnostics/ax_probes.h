#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/detection/desktop_facts.h"
#include "desktop/diagnostics/diagnostic_context.h"

// Probes of other applications' accessibility trees, each written as one
// JSON report. They only read, press the one button asked for, and put back
// any setting they had to switch on.
namespace quorbel::diagnostics {

struct AxProbeContext {
  const DiagnosticContext* ctx = nullptr;
  DesktopFacts facts;
  std::int32_t ownPid = 0;
};

int runAxClick(const AxProbeContext& p, const std::string& bundle, const std::string& title,
               const std::filesystem::path& out);
int runAxProbe(const AxProbeContext& p, const std::string& bundle, const std::filesystem::path& out);
int runAxAttrs(const AxProbeContext& p, const std::string& bundle, const std::string& needle,
               const std::filesystem::path& out);

// The first `limit` user-perceived characters of `text`; invalid UTF-8 is
// replaced, never passed on.
std::string cutGraphemes(const std::string& text, std::size_t limit);

// Writes `report` with sorted keys and no added blanks (temporary file
// beside, then rename). When it cannot, an older file at the path is
// removed and the failure told on err.
void writeReport(const DiagnosticContext& ctx, const std::filesystem::path& path,
                 const nlohmann::json& report);

}  // namespace quorbel::diagnostics
