#include "platform/webauth/scheme_handler.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace quorbel::platform {
namespace {

std::optional<std::filesystem::path> envFolder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// An Exec argument: quoted, with the characters the desktop-entry rules
// reserve inside quotes escaped, then escaped once more as a string value.
std::string execArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

bool writeAtomically(const std::filesystem::path& file, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return false;
  const auto temporary = file.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::filesystem::remove(temporary, error);
      return false;
    }
  }
  std::filesystem::rename(temporary, file, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

std::string withDefaultHandler(const std::string& existing, const std::string& mime,
                               const std::string& entry) {
  std::vector<std::string> lines;
  std::istringstream in(existing);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const std::string section = "[Default Applications]";
  const std::string assignment = mime + "=" + entry;
  bool inSection = false;
  bool sectionSeen = false;
  bool written = false;
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (!line.empty() && line.front() == '[') {
      if (inSection && !written) out.push_back(assignment), written = true;
      inSection = line == section;
      sectionSeen = sectionSeen || inSection;
    } else if (inSection && line.rfind(mime + "=", 0) == 0) {
      if (!written) out.push_back(assignment), written = true;
      continue;
    }
    out.push_back(line);
  }
  if (inSection && !written) out.push_back(assignment), written = true;
  if (!sectionSeen) {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.push_back(section);
    out.push_back(assignment);
  }
  std::string text;
  for (const auto& line : out) text += line + "\n";
  return text;
}

}  // namespace

std::optional<XdgFolders> XdgFolders::fromEnvironment() {
  const auto home = envFolder("HOME");
  auto data = envFolder("XDG_DATA_HOME");
  auto config = envFolder("XDG_CONFIG_HOME");
  if (!data && home) data = *home / ".local" / "share";
  if (!config && home) config = *home / ".config";
  if (!data || !config) return std::nullopt;
  return XdgFolders{*data, *config};
}

std::optional<std::string> schemeHandlerEntry(const std::string& executable,
                                              const std::string& scheme) {
  if (executable.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorbel\n"
         "Comment=Finishes signing in to Quorbel\n"
         "Icon=quorbel\n"
         "Exec=" + execArgument(executable) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/" + scheme + ";\n";
}

bool installSchemeHandler(const std::string& executable, const std::string& scheme,
                          const XdgFolders& folders) {
  const auto entry = schemeHandlerEntry(executable, scheme);
  if (!entry) return false;
  if (!writeAtomically(folders.dataHome / "applications" / kSchemeHandlerEntry, *entry)) {
    return false;
  }
  const auto mimeapps = folders.configHome / "mimeapps.list";
  std::string existing;
  {
    std::ifstream in(mimeapps, std::ios::binary);
    if (in) existing.assign(std::istreambuf_iterator<char>(in), {});
  }
  return writeAtomically(mimeapps, withDefaultHandler(existing, "x-scheme-handler/" + scheme,
                                                      kSchemeHandlerEntry));
}

}  // namespace quorbel::platform
