#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/capture/recording_meta.h"

namespace quorbel {

// The sidecar of a file: its full name followed by ".meta".
std::filesystem::path sidecarPath(const std::filesystem::path& recording);

// How far a sidecar write goes before it counts as done. Both replace the
// file atomically for a process killed at any moment (a reader sees the old or
// the new one). `durable` also survives a power cut: the new bytes reach the
// disk before the rename and the rename before the write returns (the folder
// is flushed too), so the file never comes back empty or old. Without those
// flushes a file system that does not order a replacing rename after its
// data (XFS, ext4 with noauto_da_alloc) can bring the sidecar back empty.
// `replaceOnly` is for writes whose loss costs nothing that cannot be had
// again, like the upload journal's progress (the server knows which parts it
// holds), and that come often enough for a flush each to hold the upload up.
enum class SidecarWrite { durable, replaceOnly };

// The steps of a sidecar write, in their order; `tempSynced` and
// `folderSynced` only in a durable one.
enum class SidecarStep { tempWritten, tempSynced, renamed, folderSynced };
// Told of each step of every sidecar write in this process once it is done;
// for tests that stop a write between two steps. Empty clears it.
void setSidecarStepObserver(std::function<void(SidecarStep)> observer);

// Encodes and writes the sidecar atomically (a private temporary file in the
// same folder, then a rename). True on success.
bool writeMeta(const RecordingMeta& meta, const std::filesystem::path& recording,
               SidecarWrite mode = SidecarWrite::durable);
// The sidecar read and parsed; absent when it is missing, unreadable or
// neither JSON meta nor legacy text.
std::optional<RecordingMeta> readMeta(const std::filesystem::path& recording);
void removeMeta(const std::filesystem::path& recording);

// Reads the sidecar (the empty meta when it cannot be read or parsed), lets
// `change` edit it and writes it back, all under the sidecar's lock, so that
// writers on different threads never lose each other's changes. Returns the
// write's result.
bool updateMeta(const std::filesystem::path& recording,
                const std::function<void(RecordingMeta&)>& change,
                SidecarWrite mode = SidecarWrite::durable);
// Runs `work` while holding the sidecar's lock (the same lock updateMeta
// takes), for read-modify-write sequences of more than one step.
void withSidecarLock(const std::filesystem::path& recording, const std::function<void()>& work);

// Stores the display name; an empty name changes nothing.
void writeName(const std::string& name, const std::filesystem::path& recording);

// The upload journal as its loader sees it.
struct JournalRaw {
  enum class Kind { found, absent, unreadable };
  Kind kind = Kind::absent;
  nlohmann::json record;  // with `found`
};
JournalRaw loadJournalRaw(const std::filesystem::path& recording);
// Replaces the sidecar's journal record, keeping its other fields; written
// `replaceOnly` unless the record must outlive a power cut.
bool saveJournal(const std::filesystem::path& recording, const nlohmann::json& record,
                 SidecarWrite mode = SidecarWrite::replaceOnly);

}  // namespace quorbel
