#include "desktop/diagnostics/mic_test.h"

#include <ostream>

#include "desktop/detection/audio_processes.h"
#include "desktop/detection/mic_monitor.h"

namespace quorbel::diagnostics {

namespace p = platform;

namespace {

std::uint32_t flag(const p::AudioHal& hal, p::AudioObjectID object, std::uint32_t selector) {
  return audioUInt32Property(hal, object, selector, p::scope::global).value_or(0);
}

const char* roleLabel(std::int32_t raw) {
  switch (raw) {
    case 1: return "конференция";
    case 2: return "ЗАПРЕЩЁН";
    case 3: return "мессенджер";
    default: return "неизвестный";
  }
}

}  // namespace

int runMicTest(const DiagnosticContext& ctx, const DesktopFacts& facts, std::int32_t ownPid) {
  auto& out = *ctx.out;
  const p::AudioHal& hal = facts.audio();
  MicMonitor monitor;
  monitor.facts = facts;
  monitor.choices = [](const std::string&) { return capture::AppChoice::unasked; };
  out << "mictest: процессы с аудио-активностью (in=вход/мик, out=выход):\n";
  for (const auto& proc : listAudioProcesses(hal)) {
    const std::uint32_t running = flag(hal, proc.id, p::selector::processIsRunning);
    if (running != 1 && flag(hal, proc.id, p::selector::processIsRunningInput) != 1 &&
        flag(hal, proc.id, p::selector::processIsRunningOutput) != 1) {
      continue;
    }
    const int in = flag(hal, proc.id, p::selector::processIsRunningInput) == 1 ? 1 : 0;
    const int outFlag = flag(hal, proc.id, p::selector::processIsRunningOutput) == 1 ? 1 : 0;
    const std::string name = monitor.holderName(proc);
    out << "  in=" << in << " out=" << outFlag << " run=" << running << "  " << name << "  ["
        << roleLabel(MicMonitor::rawRole(name, capture::AppChoice::unasked)) << "]\n";
  }
  const auto holders = monitor.currentMicHolders(ownPid);
  if (holders.candidate) {
    out << "→ держит микрофон: " << holders.candidate->name << '\n';
  } else if (holders.denied) {
    out << "→ микрофон занят запрещённым " << holders.denied->name << ", для записи свободен\n";
  } else {
    out << "→ микрофон свободен\n";
  }
  return 0;
}

}  // namespace quorbel::diagnostics
