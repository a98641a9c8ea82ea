#include "platform/audio/claim_checks.h"

#include "platform/audio/server_socket.h"
#include "platform/process/process_claim.h"

namespace quorbel::platform {

namespace {

// Why a claim names no process, for the log.
std::string refusal(const audio_graph::ProcessClaim& claim, const ClaimFinding& found) {
  const std::string said = "звук: PulseAudio-клиент назвался процессом " +
                           std::to_string(claim.pid) + " «" + claim.binary + "»";
  const std::string dropped = "; его звук в запись не идёт";
  const std::string several = ", но таких процессов у этого пользователя " +
                              std::to_string(found.candidates) + " в разных песочницах";
  switch (found.verdict) {
    case ClaimVerdict::severalConnected:
      return said + several + ", и к звуковому серверу подключены " +
             std::to_string(found.connected) + " из них: кто из них говорит, не понять" + dropped;
    case ClaimVerdict::noneConnected:
      return said + several + ", и ни один из них не подключён к звуковому серверу" + dropped;
    case ClaimVerdict::unprovable:
      return said + several + ", и ядро не показывает, который из них подключён к звуковому серверу" +
             dropped;
    case ClaimVerdict::noSuchProcess:
    case ClaimVerdict::taken:
      break;
  }
  return said + ", но такого процесса у этого пользователя нет" + dropped;
}

}  // namespace

std::optional<std::int32_t> ClaimChecks::proven(const audio_graph::ProcessClaim& claim,
                                                std::vector<std::string>* refused) {
  auto [it, fresh] = checks_.try_emplace(claim.clientSerial);
  if (fresh) {
    // PulseAudio, or PipeWire's stand-in for it, took the connection there.
    const ClaimFinding found = findReportedProcess(claim.pid, claim.binary, pulseSocketPath());
    it->second.process = found.process;
    if (!found.process) it->second.refusal = refusal(claim, found);
  }
  if (!it->second.process && refused != nullptr && !it->second.refusalLogged) {
    it->second.refusalLogged = true;
    refused->push_back(it->second.refusal);
  }
  return it->second.process;
}

}  // namespace quorbel::platform
