#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process_info.h"
#include "platform/process/tcp_sockets.h"

namespace quorbel::platform {

// What a process's status file says of who it is: its real uid, and its
// pid in each pid namespace from the one /proc belongs to down to its own
// (one entry for a process of that namespace; none on a kernel without
// `NSpid`).
struct ProcStatus {
  std::optional<uid_t> realUid;
  std::vector<std::int32_t> nsPids;
};

// Process facts from a /proc file system (a test may point it elsewhere).
// Linux keeps no responsibility relation between processes.
class ProcProcessInfo final : public ProcessInfo {
 public:
  explicit ProcProcessInfo(std::filesystem::path root = "/proc");

  ExecutablePath executablePath(std::int32_t pid) const override;
  std::optional<std::int32_t> parentPid(std::int32_t pid) const override;
  std::optional<std::int32_t> responsiblePid(std::int32_t pid) const override;
  // Every process the file system lists, by pid.
  std::vector<std::int32_t> processes() const;
  // The real uid of a process, from its status file.
  std::optional<uid_t> realUid(std::int32_t pid) const;
  // Its status file's identity fields; empty when it cannot be read.
  ProcStatus status(std::int32_t pid) const;
  // The environment a process started with, "NAME=value" each; absent when
  // it cannot be read.
  std::optional<std::vector<std::string>> environment(std::int32_t pid) const;
  // Whether the process has ended and waits only to be reaped (a zombie),
  // is on its way there, or is gone.
  bool ended(std::int32_t pid) const;
  // The inodes of the sockets among a process's open files; absent when
  // they cannot be read.
  std::optional<std::vector<std::uint64_t>> socketInodes(std::int32_t pid) const;
  // The network namespace a process lives in, by the inode that names it;
  // absent when it cannot be told.
  std::optional<std::uint64_t> netNamespace(std::int32_t pid) const;
  // The names of the unix sockets of a process's network namespace (its
  // net/unix listing; abstract names start with '@'), unnamed ones left
  // out; absent when it cannot be read.
  std::optional<std::vector<std::string>> unixSocketNames(std::int32_t pid) const;
  // The TCP sockets of a process's network namespace, IPv4 and IPv6 (a
  // kernel without IPv6 has no listing of them); absent when they cannot be
  // read.
  std::optional<std::vector<TcpSocket>> tcpSockets(std::int32_t pid) const;
  // When the process started, in clock ticks since the machine booted: the
  // earlier of two processes has the smaller number. Absent when unreadable.
  std::optional<std::uint64_t> startTime(std::int32_t pid) const;

  // The parent field of a stat line; the command name in parentheses may
  // itself hold ") 1 (", so the fields start after the last ")".
  static std::optional<std::int32_t> parseParent(std::string_view stat);
  // The state letter of a stat line, read the same way.
  static std::optional<char> parseState(std::string_view stat);
  // The start time field (the 22nd) of a stat line, read the same way.
  static std::optional<std::uint64_t> parseStartTime(std::string_view stat);
  // The identity fields of a status file's text ("Uid:\treal\teffective\t…",
  // "NSpid:\t…"); a field that is not all numbers is left out.
  static ProcStatus parseStatus(std::string_view text);
  // The names in a net/unix listing's text ("Num RefCount Protocol Flags
  // Type St Inode Path" after a heading line).
  static std::vector<std::string> parseUnixSocketNames(std::string_view text);

 private:
  std::filesystem::path root_;
};

}  // namespace quorbel::platform
