#include "desktop/diagnostics/disk_gate.h"

#include <array>
#include <ostream>

namespace quorbel::diagnostics {

namespace {

struct GateCase {
  const char* label;
  std::int64_t total;
  std::int64_t free;
  bool records;
};

constexpr std::array<GateCase, 5> kCases{{
    {"большой диск, свободно 44 ГБ", 493921239040, 47244640256, true},
    {"большой диск, свободно 1 ГБ", 493921239040, 1073741824, false},
    {"маленький диск 16 ГБ, свободно 1 ГБ", 17179869184, 1073741824, false},
    {"маленький диск 16 ГБ, свободно 2 ГБ", 17179869184, 2147483648, true},
    {"размер тома неизвестен", 0, 0, true},
}};

std::string gib(std::int64_t bytes) {
  return fixed(static_cast<double>(bytes) / 1073741824.0, 1);
}

}  // namespace

int runDiskGate(const DiagnosticContext& ctx) {
  const RecordingsStore& store = *ctx.store;
  int wrong = 0;
  for (const auto& c : kCases) {
    const auto required = store.requiredFreeBytes(c.total);
    const bool answer = c.free >= required;
    if (answer != c.records) ++wrong;
    *ctx.out << "diskgate: " << c.label << " → нужно " << gib(required) << " ГБ, пишем="
             << yesNo(answer) << " (" << (answer == c.records ? "ok" : "ПРОВАЛ") << ")\n";
  }
  const DiskSpace space = store.diskSpace();
  *ctx.out << "diskgate: этот мак — свободно " << gib(space.free) << " ГБ из "
           << gib(space.total) << ", нужно " << gib(store.requiredFreeBytes(space.total))
           << " ГБ, пишем=" << yesNo(store.canRecord().ok) << '\n';
  if (wrong > 0) {
    *ctx.out << "diskgate: ПРОВАЛ в " << wrong << " случае(ях) — созвоны будут теряться молча\n";
    return 1;
  }
  *ctx.out << "OK: порог места считается в байтах, большой диск не блокирует запись\n";
  return 0;
}

}  // namespace quorbel::diagnostics
