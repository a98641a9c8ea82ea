#include "desktop/shell/mode_table.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace quorbel {

const std::array<ModeRow, 28>& modeTable() {
  static const std::array<ModeRow, 28> rows{{
      {"ffitest", 2, 0, 0},
      {"axcheck", 3, 0, 0},
      {"axclick", 5, 0, 0},
      {"axprobe", 4, 0, 0},
      {"permshot", 3, 0, 0},
      {"axguideshot", 3, 0, 0},
      {"axdump", 3, 0, 0},
      {"axattrs", 5, 0, 0},
      {"axwatch", 5, 3, 20},
      {"sitetest", 4, 2, 15},
      {"mictest", 2, 0, 0},
      {"devices", 2, 0, 0},
      {"switchtest", 2, 0, 0},
      {"silencetest", 2, 0, 0},
      {"holdtest", 2, 0, 0},
      {"ratetest", 2, 0, 0},
      {"writertest", 2, 0, 0},
      {"switchdeep", 2, 0, 0},
      {"switchrate", 2, 0, 0},
      {"pausetest", 2, 0, 0},
      {"mutetest", 2, 2, 4},
      {"storerec", 2, 2, 6},
      {"iconcheck", 2, 0, 0},
      {"diskgate", 2, 0, 0},
      {"settingscheck", 2, 0, 0},
      {"telemetrytest", 2, 0, 0},
      {"selftest", 2, 2, 8},
      {"singlecheck", 2, 0, 0},
  }};
  return rows;
}

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtod skips leading white space; the rule does not.
  const unsigned char first = static_cast<unsigned char>(text.front());
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  // The POSIX locale, whatever the process's locale says about the point.
  static const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, posix);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // "inf", "nan" and overflowing texts are no number of seconds.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

Road chooseRoad(const std::vector<std::string>& argv) {
  Road road;
  const int count = static_cast<int>(argv.size());
  const auto& rows = modeTable();
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const ModeRow& row = rows[static_cast<std::size_t>(i)];
    if (count < row.minCount || count < 2 || argv[1] != row.word) continue;
    road.kind = Road::Kind::mode;
    road.row = i;
    road.args.args.assign(argv.begin() + 2, argv.end());
    road.args.seconds = row.secondsDefault;
    if (row.secondsArg > 0 && row.secondsArg < count) {
      if (auto seconds = parseSeconds(argv[static_cast<std::size_t>(row.secondsArg)])) {
        road.args.seconds = *seconds;
      }
    }
    return road;
  }
  // What every program answers, and nothing more: no lock, no file, no
  // second application beside a running one.
  if (count >= 2 && (argv[1] == "--help" || argv[1] == "-h")) {
    road.kind = Road::Kind::help;
    return road;
  }
  if (count >= 2 && argv[1] == "--version") {
    road.kind = Road::Kind::version;
    return road;
  }
  // The desktop entry's actions, offered on the program's icon.
  if (count == 2 && argv[1] == "--toggle-recording") {
    road.kind = Road::Kind::action;
    road.action = "record";
    return road;
  }
  // An option it does not take would otherwise start a second application
  // beside the running one, its icon, windows and keys twice.
  for (int i = 1; i < count; ++i) {
    if (argv[static_cast<std::size_t>(i)].starts_with("-")) {
      road.kind = Road::Kind::usage;
      road.option = argv[static_cast<std::size_t>(i)];
      return road;
    }
  }
  // A sign-in's return address: the desktop's scheme handler starts us
  // with it as the one argument.
  if (count == 2 && argv[1].rfind("quorbel:", 0) == 0) {
    road.kind = Road::Kind::callback;
    road.callback = argv[1];
    return road;
  }
  road.kind = count == 1 ? Road::Kind::app : Road::Kind::appUnlocked;
  return road;
}

ModeHandlers& ModeHandlers::shared() {
  static ModeHandlers handlers;
  return handlers;
}

void ModeHandlers::set(std::string_view word, ModeHandler handler) {
  for (auto& [name, existing] : handlers_) {
    if (name == word) {
      existing = std::move(handler);
      return;
    }
  }
  handlers_.emplace_back(std::string(word), std::move(handler));
}

const ModeHandler* ModeHandlers::find(std::string_view word) const {
  for (const auto& [name, handler] : handlers_) {
    if (name == word && handler) return &handler;
  }
  return nullptr;
}

int ModeHandlers::dispatch(std::string_view word, const ModeArgs& args, const Frame& frame,
                           std::FILE* err) const {
  const ModeHandler* handler = find(word);
  if (handler == nullptr) {
    std::fprintf(err, "quorbel: режим «%.*s» в этой сборке не собран\n", static_cast<int>(word.size()),
                 word.data());
    return kModeMissingStatus;
  }
  return frame ? frame(*handler, args) : (*handler)(args);
}

}  // namespace quorbel
