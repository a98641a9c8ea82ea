// Another process chooses its own command name, and /proc shows it inside
// the stat line we read its parent and start time from; the memory figures, its uid and
// its namespace pids come from the status file. Any bytes must read without crashing, and a stat line whose
// name holds anything at all (parentheses, spaces, line breaks) must still
// give the parent it names.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/process/proc_process_info.h"
#include "platform/process/process_memory.h"

using quorbel::platform::ProcProcessInfo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto parent = in.ConsumeIntegralInRange<std::int32_t>(0, 4'194'304);
  const char state = in.PickValueInArray({'R', 'S', 'D', 'Z', 'T', 'I'});
  const std::string name = in.ConsumeRandomLengthString(64);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  const std::string stat = "4242 (" + name + ") " + state + " " + std::to_string(parent) + " 4242 4242 0 -1";
  if (ProcProcessInfo::parseParent(stat) != parent) std::abort();
  // The start time, 22nd field, after the same name.
  std::string started = "4242 (" + name + ") " + state;
  for (int field = 4; field <= 21; ++field) started += " " + std::to_string(field);
  started += " " + std::to_string(parent) + " 23";
  if (ProcProcessInfo::parseStartTime(started) != static_cast<std::uint64_t>(parent)) std::abort();
  (void)ProcProcessInfo::parseParent(rest);
  (void)ProcProcessInfo::parseStartTime(rest);
  (void)quorbel::platform::ProcessMemory::parseStatus(rest);
  (void)ProcProcessInfo::parseStatus(rest);
  return 0;
}
