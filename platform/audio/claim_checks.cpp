#include "platform/audio/claim_checks.h"

#include "platform/process/process_claim.h"

namespace quorbel::platform {

std::optional<std::int32_t> ClaimChecks::proven(const pw::ProcessClaim& claim,
                                                std::vector<std::string>* refused) {
  auto [it, fresh] = checks_.try_emplace(claim.clientSerial);
  if (fresh) it->second.process = reportedProcessOnHost(claim.pid, claim.binary);
  if (!it->second.process && refused != nullptr && !it->second.refusalLogged) {
    it->second.refusalLogged = true;
    refused->push_back("звук: PulseAudio-клиент назвался процессом " + std::to_string(claim.pid) +
                       " «" + claim.binary +
                       "», но такого процесса у этого пользователя нет; его звук в запись не идёт");
  }
  return it->second.process;
}

}  // namespace quorbel::platform
