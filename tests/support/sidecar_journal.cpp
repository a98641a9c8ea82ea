#include "tests/support/sidecar_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quorbel::test {

namespace fs = std::filesystem;
using upload::JournalRead;
using upload::UploadJournalRecord;

namespace {

std::optional<nlohmann::json> readSidecar(const fs::path& sidecar, bool& exists) {
  std::ifstream in(sidecar, std::ios::binary);
  exists = static_cast<bool>(in);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

bool writeAtomically(const fs::path& sidecar, const std::string& text) {
  const fs::path temp = sidecar.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) return false;
  return ::rename(temp.c_str(), sidecar.c_str()) == 0;
}

}  // namespace

upload::UploadJournalStore sidecarJournalStore(const fs::path& sidecar) {
  auto load = [sidecar]() -> JournalRead {
    bool exists = false;
    const auto json = readSidecar(sidecar, exists);
    if (!exists) return JournalRead::absent();
    if (!json) return JournalRead::unreadable();
    const auto it = json->find("upload");
    if (it == json->end()) return JournalRead::absent();
    auto record = UploadJournalRecord::fromJson(*it);
    return record ? JournalRead::found(std::move(*record)) : JournalRead::absent();
  };
  auto save = [sidecar](const UploadJournalRecord& record) {
    bool exists = false;
    auto json = readSidecar(sidecar, exists).value_or(nlohmann::json::object());
    json["upload"] = record.toJson();
    return writeAtomically(sidecar, json.dump(2));
  };
  return upload::UploadJournalStore(load, save, fs::absolute(sidecar).string());
}

}  // namespace quorbel::test
