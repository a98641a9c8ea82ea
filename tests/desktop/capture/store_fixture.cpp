#include "tests/desktop/capture/store_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "desktop/capture/aac_writer.h"
#include "desktop/capture/store_files.h"
#include "tests/desktop/capture/decoded_audio.h"

namespace quorbel::test {

StoreFixture::StoreFixture() {
  observation = center.addObserver(qorQueueChanged, [this](const std::string&) { ++queueChanges; });
  store.root = queue;
  store.env.clock = &clock;
  store.env.reports = log.reports();
  store.env.notifications = &center;
  store.env.volumeCapacity = [this](const std::filesystem::path&) { return volume; };
  store.env.sleptWhileRecording = [this] { return slept; };
  store.directory();
}

std::filesystem::path StoreFixture::makeFile(const std::filesystem::path& path, std::int64_t size) {
  std::filesystem::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot make " + path.string());
  ::close(fd);
  return path;
}

void StoreFixture::writeSidecar(const std::filesystem::path& recording, const std::string& text) {
  writeFile(sidecarPath(recording), text);
}

void StoreFixture::writeJournal(const std::filesystem::path& recording,
                                const nlohmann::json& record) {
  writeFile(sidecarPath(recording), nlohmann::json{{"upload", record}}.dump());
}

void StoreFixture::age(const std::filesystem::path& file, double days) {
  store_files::setModified(file, clock.now() - std::chrono::duration_cast<
                                                   std::chrono::system_clock::duration>(
                                                   std::chrono::duration<double>(days * 86400)));
}

void StoreFixture::writeAudio(const std::filesystem::path& file, double seconds) {
  std::filesystem::create_directories(file.parent_path());
  AacWriter writer(file, log.reports());
  const auto frames = static_cast<std::size_t>(seconds * 48000);
  writer.append(twoTones(440, 1000, 48000, frames), 48000);
  writer.close();
}

}  // namespace quorbel::test
