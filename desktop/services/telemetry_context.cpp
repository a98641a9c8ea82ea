#include <algorithm>
#include <chrono>
#include <cmath>

#include "desktop/services/auto_mode.h"
#include "desktop/services/recordings_store_view.h"
#include "desktop/services/telemetry.h"
#include "desktop/services/telemetry_state.h"
#include "platform/defaults/user_defaults.h"
#include "platform/machine/machine_facts.h"
#include "platform/runloop/clock.h"

namespace quorbel {

using namespace telemetry_detail;

namespace {

constexpr double kQueueCacheSeconds = 10;
constexpr double kGiB = 1073741824.0;

const char* const kCounterKeys[] = {
    "тиков_детекта",   "созвонов_замечено", "записей_оставлено",  "записей_выброшено",
    "отправлено",      "не_отправилось",    "диктовок_отсечено",  "не_созвон",
    "контекст_не_прочитан", "вопросов_про_сайт"};

double wallSeconds() {
  return std::chrono::duration<double>(environment()->clock->now().time_since_epoch()).count();
}

double roundTo(double x, double scale) { return std::round(x * scale) / scale; }

nlohmann::json permissionsSection(const Telemetry::Environment& env) {
  nlohmann::json all = nlohmann::json::object();
  if (env.permissions) {
    for (const auto& [k, v] : env.permissions()) all[k] = v;
  }
  std::string microphone = env.microphoneAuthorization ? env.microphoneAuthorization() : "unknown";
  if (microphone != "not_determined" && microphone != "restricted" && microphone != "denied" &&
      microphone != "authorized") {
    microphone = "unknown";
  }
  return {{"microphone", microphone},
          {"system_audio_last_seen", env.defaults->boolFor("lastSysAudioSeen").value_or(false)},
          {"all", std::move(all)}};
}

nlohmann::json settingsSection(const Telemetry::Environment& env) {
  const auto& d = *env.defaults;
  const std::string language = d.stringFor("language").value_or("");
  return {{"auto_mode", autoModeName(storedAutoMode(d))},
          {"delete_after_upload", d.boolFor("deleteAfterUpload").value_or(false)},
          {"launch_at_login", d.boolFor("launchAtLogin").value_or(true)},
          {"menubar_icon", d.boolFor("showMenubarIcon").value_or(true)},
          {"language", language.empty() ? "system" : language}};
}

nlohmann::json buildQueueSection(RecordingsStoreView* store) {
  RecordingsStoreView::CanRecord can;
  RecordingsStoreView::DiskSpace space;
  std::size_t count = 0;
  std::int64_t bytes = 0;
  if (store) {
    can = store->canRecord();
    space = store->diskSpace();
    count = store->list().size();
    bytes = store->bytes(store->list());
  }
  const bool known = space.totalBytes > 0;
  nlohmann::json section = {
      {"pending_count", count},
      {"pending_bytes", bytes},
      {"free_fraction",
       known ? roundTo(static_cast<double>(space.freeBytes) / static_cast<double>(space.totalBytes),
                       1000)
             : 1.0},
      {"required_free_gb",
       roundTo(static_cast<double>(RecordingsStoreView::requiredFreeBytes(space.totalBytes)) / kGiB,
               10)},
      {"can_record", can.ok},
      {"block_reason", can.reason}};
  if (known) {
    section["free_gb"] = roundTo(static_cast<double>(space.freeBytes) / kGiB, 10);
  } else {
    section["free_gb"] = -1;
  }
  return section;
}

nlohmann::json queueSection(const Telemetry::Environment& env) {
  // Ten seconds of the machine's life, sleep included: after a suspend the
  // queue and the disk have moved on.
  const double now = env.clock->sinceBoot();
  auto cached = state().queueCache.get();
  if (cached && now - cached->builtAt < kQueueCacheSeconds) return cached->section;
  nlohmann::json section = buildQueueSection(env.store);
  state().queueCache.set(QueueCache{now, section});
  return section;
}

nlohmann::json machineSection() {
  using namespace platform::MachineFacts;
  return {{"model", hardwareModel()},
          {"cores", processorCount()},
          {"ram_gb", physicalMemoryBytes() >> 30},
          {"macos", Telemetry::osVersion()},
          {"arch", architecture()},
          {"translated", false},
          {"uptime_hours", static_cast<std::int64_t>(uptimeSeconds() / 3600)},
          {"locale", localeIdentifier()}};
}

StatsValues& ensureStats(std::optional<StatsValues>& box, double now) {
  if (!box) {
    box.emplace();
    box->startedAt = now;
  }
  return *box;
}

std::string stringAt(const nlohmann::json& sections, const char* section, const char* key,
                     const std::string& fallback) {
  auto s = sections.find(section);
  if (s == sections.end() || !s->is_object()) return fallback;
  auto v = s->find(key);
  if (v == s->end() || !v->is_string()) return fallback;
  return v->get<std::string>();
}

}  // namespace

std::string Telemetry::osVersion() { return platform::MachineFacts::osVersion(); }

Telemetry::Extra Telemetry::contextSnapshot() {
  try {
    const auto env = environment();
    return {{"permissions", permissionsSection(*env)},
            {"quorbel_settings", settingsSection(*env)},
            {"queue", queueSection(*env)},
            {"machine", machineSection()},
            {"browser_ctx", BrowserCtx::snapshot()}};
  } catch (...) {
    return Extra::object();
  }
}

std::map<std::string, std::string> Telemetry::contextTags(const Extra& sections) {
  bool canRecord = false;
  if (auto q = sections.find("queue"); q != sections.end() && q->is_object()) {
    if (auto v = q->find("can_record"); v != q->end() && v->is_boolean()) canRecord = v->get<bool>();
  }
  return {{"mic_permission", stringAt(sections, "permissions", "microphone", "unknown")},
          {"auto_mode", stringAt(sections, "quorbel_settings", "auto_mode", "unknown")},
          {"can_record", canRecord ? "yes" : "no"},
          {"site_kind", stringAt(sections, "browser_ctx", "site_kind", "none")},
          {"ctx_source", stringAt(sections, "browser_ctx", "source", "none")},
          {"ax_permission", stringAt(sections, "browser_ctx", "ax_permission", "unknown")}};
}

void Telemetry::heartbeat() {
  if (!enabled()) return;
  try {
    const auto env = environment();
    Extra extra = Stats::snapshot();
    extra["автозапись"] = storedAutoMode(*env->defaults) != AutoMode::off;
    extra["отложено_не_созвон"] = env->store ? env->store->notCallFiles().size() : 0;
    event("пульс клиента", "heartbeat", std::nullopt, extra);
  } catch (...) {
  }
}

void Telemetry::Stats::bump(Counter counter) {
  try {
    const double now = wallSeconds();
    state().stats.with([&](std::optional<StatsValues>& box) {
      ++ensureStats(box, now).counts[static_cast<int>(counter)];
    });
  } catch (...) {
  }
}

Telemetry::Extra Telemetry::Stats::snapshot() {
  try {
    const double now = wallSeconds();
    const StatsValues values = state().stats.with(
        [&](std::optional<StatsValues>& box) { return ensureStats(box, now); });
    Extra out = Extra::object();
    for (int i = 0; i < 10; ++i) out[kCounterKeys[i]] = values.counts[i];
    // Whole hours on the wall clock, sleep included; a clock set back below
    // the start counts none.
    out["часов_работы"] =
        static_cast<std::int64_t>(std::max(0.0, now - values.startedAt) / 3600);
    return out;
  } catch (...) {
    return Extra::object();
  }
}

void Telemetry::BrowserCtx::update(const std::function<void(Values&)>& change) {
  try {
    state().browser.with([&](Values& v) { change(v); });
  } catch (...) {
  }
}

Telemetry::Extra Telemetry::BrowserCtx::snapshot() {
  const Values v = state().browser.get();
  return {{"source", v.source},
          {"site_kind", v.siteKind},
          {"browser", v.browser},
          {"browser_version", v.version},
          {"ax_permission", v.ax},
          {"site_decisions", v.siteDecisions}};
}

}  // namespace quorbel
