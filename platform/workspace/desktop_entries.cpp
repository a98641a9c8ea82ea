#include "platform/workspace/desktop_entries.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace quorbel::platform {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> splitPaths(const char* value) {
  std::vector<fs::path> out;
  if (value == nullptr) return out;
  std::stringstream in(value);
  std::string part;
  while (std::getline(in, part, ':')) {
    if (!part.empty()) out.emplace_back(part);
  }
  return out;
}

// The program an Exec line starts: its first word (quotes honoured), past an
// "env" with its assignments.
std::string execProgram(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (c == '\\' && quoted && i + 1 < exec.size()) {
      word += exec[++i];
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any || !word.empty()) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.empty()) words.push_back(word);
  std::size_t i = 0;
  if (i < words.size() && fs::path(words[i]).filename() == "env") {
    ++i;
    while (i < words.size() && (words[i].find('=') != std::string::npos || words[i].starts_with("-"))) ++i;
  }
  return i < words.size() ? words[i] : std::string();
}

std::optional<fs::path> resolveProgram(const std::string& program,
                                       const std::vector<fs::path>& searchPath) {
  if (program.empty()) return std::nullopt;
  std::error_code ec;
  if (program.find('/') != std::string::npos) {
    fs::path p(program);
    return fs::exists(p, ec) ? std::optional(p) : std::nullopt;
  }
  for (const auto& dir : searchPath) {
    fs::path p = dir / program;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::string canonicalText(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.lexically_normal().string() : c.string();
}

bool isScript(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

// The programs a wrapper script hands over to with "exec /path/to/binary".
std::vector<std::string> execTargets(const fs::path& script) {
  std::vector<std::string> out;
  std::ifstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream words(line);
    std::string word;
    if (!(words >> word) || word != "exec") continue;
    while (words >> word) {
      if (word.starts_with("-") || word.find('=') != std::string::npos) continue;
      if (word.size() > 1 && word.front() == '"' && word.back() == '"') {
        word = word.substr(1, word.size() - 2);
      }
      if (word.starts_with("/")) out.push_back(word);
      break;
    }
  }
  return out;
}

struct Parsed {
  bool application = false;
  bool hidden = false;
  std::string name;
  std::map<std::string, std::string> names;  // locale -> Name[locale]
  std::string exec;
  std::string tryExec;
};

std::optional<Parsed> parseEntry(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Parsed out;
  std::string line;
  bool inMain = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Type") {
      out.application = value == "Application";
    } else if (key == "Hidden") {
      out.hidden = value == "true";
    } else if (key == "Name") {
      out.name = value;
    } else if (key.starts_with("Name[") && key.back() == ']') {
      out.names[key.substr(5, key.size() - 6)] = value;
    } else if (key == "Exec") {
      out.exec = value;
    } else if (key == "TryExec") {
      out.tryExec = value;
    }
  }
  return out;
}

}  // namespace

DesktopEntryPlaces DesktopEntryPlaces::fromEnvironment() {
  DesktopEntryPlaces places;
  if (const char* home = std::getenv("XDG_DATA_HOME"); home != nullptr && *home != '\0') {
    places.dataDirs.emplace_back(home);
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    places.dataDirs.push_back(fs::path(h) / ".local/share");
  }
  auto dirs = splitPaths(std::getenv("XDG_DATA_DIRS"));
  if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
  places.dataDirs.insert(places.dataDirs.end(), dirs.begin(), dirs.end());
  places.searchPath = splitPaths(std::getenv("PATH"));
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string locale(v);
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX") break;
    places.languages.push_back(locale);
    if (auto us = locale.find('_'); us != std::string::npos) {
      places.languages.push_back(locale.substr(0, us));
    }
    break;
  }
  return places;
}

DesktopEntries DesktopEntries::scan(const DesktopEntryPlaces& places) {
  DesktopEntries out;
  for (const auto& dataDir : places.dataDirs) {
    const fs::path root = dataDir / "applications";
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& file = it->path();
      if (file.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      std::string id = file.lexically_relative(root).string();
      for (char& c : id) {
        if (c == '/') c = '-';
      }
      // An id found in a more important folder hides the later ones.
      if (out.byId_.count(id) != 0) continue;
      auto parsed = parseEntry(file);
      if (!parsed || !parsed->application) continue;
      if (parsed->hidden) {
        out.byId_.emplace(id, SIZE_MAX);
        continue;
      }
      DesktopEntry entry{id, file, parsed->name};
      for (const auto& language : places.languages) {
        if (auto n = parsed->names.find(language); n != parsed->names.end()) {
          entry.localizedName = n->second;
          break;
        }
      }
      const std::size_t index = out.entries_.size();
      out.entries_.push_back(std::move(entry));
      out.byId_.emplace(id, index);
      out.byFile_.emplace(canonicalText(file), index);
      for (const auto& command : {parsed->tryExec, execProgram(parsed->exec)}) {
        auto program = resolveProgram(execProgram(command), places.searchPath);
        if (!program) continue;
        out.byProgram_.emplace(canonicalText(*program), index);
        if (isScript(*program)) {
          out.byScriptName_.emplace(program->filename().string(), index);
          for (const auto& target : execTargets(*program)) {
            out.byProgram_.emplace(canonicalText(target), index);
          }
        }
      }
    }
  }
  return out;
}

const DesktopEntry* DesktopEntries::byId(const std::string& id) const {
  auto it = byId_.find(id);
  return it == byId_.end() || it->second == SIZE_MAX ? nullptr : &entries_[it->second];
}

const DesktopEntry* DesktopEntries::byFile(const fs::path& file) const {
  auto it = byFile_.find(canonicalText(file));
  return it == byFile_.end() ? nullptr : &entries_[it->second];
}

const DesktopEntry* DesktopEntries::byExecutable(const fs::path& executable) const {
  if (executable.empty()) return nullptr;
  if (auto it = byProgram_.find(canonicalText(executable)); it != byProgram_.end()) {
    return &entries_[it->second];
  }
  if (auto it = byScriptName_.find(executable.filename().string()); it != byScriptName_.end()) {
    return &entries_[it->second];
  }
  return nullptr;
}

}  // namespace quorbel::platform
