#include "desktop/diagnostics/store_modes.h"

#include <uuid/uuid.h>

#include <cmath>
#include <cstdlib>
#include <ostream>
#include <system_error>
#include <vector>

#include "desktop/capture/aac_writer.h"
#include "desktop/diagnostics/scratch_folder.h"

namespace quorbel::diagnostics {

namespace fs = std::filesystem;

namespace {

std::string upperUUID() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

}  // namespace

bool writerPasses(double seconds, std::int64_t bytes, bool failed) {
  return std::abs(seconds - 10) / 10 <= 0.02 && bytes > 0 && !failed;
}

int runWriterTest(const DiagnosticContext& ctx) {
  ScratchFolder folder(ctx.tempFolder, "quorbel-writertest-");
  if (folder.path().empty()) {
    *ctx.out << "writertest: файл не открылся: нет временной папки в " << ctx.tempFolder.string()
             << '\n';
    return 1;
  }
  const fs::path file = folder.path() / "quorbel-writertest.m4a";
  std::unique_ptr<AacWriter> writer;
  try {
    writer = std::make_unique<AacWriter>(file, ctx.capture.reports);
  } catch (const std::exception& error) {
    *ctx.out << "writertest: файл не открылся: " << error.what() << '\n';
    return 1;
  }
  constexpr double twoPiA = 2764.601535159018;
  constexpr double chunk = 0.03;
  double phase = 0;
  std::vector<float> buffer;
  for (const int rate : {16000, 48000}) {
    const double step = twoPiA / rate;
    for (double remaining = 5.0; remaining > 0;) {
      const double length = std::min(remaining, chunk);
      const auto frames = static_cast<std::size_t>(length * rate);
      buffer.assign(frames * 2, 0.0f);
      for (std::size_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<float>(std::sin(phase));
        buffer[2 * i] = sample;
        buffer[2 * i + 1] = sample;
        phase += step;
      }
      writer->append(buffer, rate);
      remaining -= length;
    }
  }
  writer->close();
  const bool failed = writer->failed();
  writer.reset();
  const double seconds = RecordingsStore::playableSeconds(file).value_or(0);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  const std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);
  const bool ok = writerPasses(seconds, bytes, failed);
  ctx.verdict("writertest: 16000+48000 → длительность=" + fixed(seconds, 3) +
              "с (ожидаем 10.000 ±2%) байт=" + std::to_string(bytes) + " битый=" + yesNo(failed) +
              " → " + (ok ? "WRITER OK" : "WRITER FAIL"));
  return ok ? 0 : 1;
}

int runStoreRec(const DiagnosticContext& ctx, double seconds) {
  ctx.waitMicAccess();
  RecordingsStore& store = *ctx.store;
  const auto gate = store.canRecord();
  if (!gate.ok) {
    *ctx.out << "storerec: нельзя писать: " << gate.reason << '\n';
    return 1;
  }
  const fs::path url = store.directory() / ("rec-" + upperUUID() + ".m4a");
  CaptureEnvironment env = ctx.capture;
  env.store = &store;
  CaptureEngine engine(env);
  try {
    engine.start(std::nullopt, url, true);
  } catch (const std::exception& error) {
    *ctx.out << "storerec: старт не удался: " << error.what() << '\n';
    return 1;
  }
  ctx.sleep(seconds);
  const auto r = engine.stop();
  if (!r) {
    *ctx.out << "storerec: нет результата\n";
    store.discard(url);
    return 1;
  }
  std::error_code ec;
  const auto size = fs::file_size(r->outputURL, ec);
  const std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);
  const double hourly =
      r->seconds > 0 ? static_cast<double>(bytes) / r->seconds * 3600 / 1048576 : 0;
  const auto queue = store.list();
  const double queueMB = static_cast<double>(store.bytes(queue)) / 1048576;
  ctx.verdict("storerec: файл=" + std::to_string(bytes) + " байт за " + fixed(r->seconds, 1) +
              "с (~" + fixed(hourly, 0) + " МБ/час), очередь=" + std::to_string(queue.size()) +
              " файл(ов) " + fixed(queueMB, 1) + " МБ, папка=" +
              r->outputURL.parent_path().string());
  if (r->writeFailed) *ctx.err << "storerec: файл записи битый\n";
  store.discard(r->outputURL);
  return 0;
}

}  // namespace quorbel::diagnostics
