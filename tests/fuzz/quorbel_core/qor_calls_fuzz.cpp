// Drives a watcher and a talk meter through random sequences of C interface
// calls, with random bytes as holder names, sites and tab texts. Nothing may
// crash, every answer must keep the interface's promises, and every string
// handed out is released (LeakSanitizer checks the last part).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "quorbel/qor.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Releases a core string after making sure it is a readable C string.
void release(char* s) {
  if (s != nullptr) check(std::strlen(s) < (1u << 20));
  qor_string_free(s);
}

const char* const kNames[] = {"us.zoom.xos",          "us.zoom.xos.helper",   "com.google.Chrome",
                              "ru.keepcoder.Telegram", "com.apple.VoiceMemos", "com.example.notes",
                              "com.microsoft.teams2", "pid:4242"};
const char* const kSites[] = {"meet.google.com", "web.telegram.org", "chatgpt.com", "example.org"};

std::string name(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
  return in.ConsumeRandomLengthString(64);
}

std::string site(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return kSites[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSites) - 1)];
  return in.ConsumeRandomLengthString(64);
}

double time(FuzzedDataProvider& in, double& now) {
  // Mostly forward in poll-sized steps; sometimes any value at all.
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return in.ConsumeFloatingPoint<double>();
  now += in.ConsumeFloatingPointInRange<double>(0.0, 40.0);
  return now;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  QorWatcher* watcher = qor_watcher_new();
  QorTalkMeter* meter = qor_talk_new();
  double now = 0.0;
  std::uint64_t token = 0;

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 16)) {
      case 0: {
        const bool nobody = in.ConsumeIntegralInRange<int>(0, 3) == 0;
        const std::string holder = name(in);
        const QorEvent e = qor_watcher_observe(watcher, nobody ? nullptr : holder.c_str(), in.ConsumeBool(),
                                               time(in, now));
        check(e.kind >= 0 && e.kind <= 5);
        check((e.kind == 1) == (e.app != nullptr));
        check(e.kind == 2 || e.duration_secs == 0.0);
        release(e.app);
        break;
      }
      case 1: {
        const QorMeta m = qor_watcher_meta(watcher);
        check(m.judge >= -1 && m.judge <= 2);
        check(m.site_kind >= -1 && m.site_kind <= 3);
        check(m.source >= -1 && m.source <= 2);
        check((m.site != nullptr) == (m.site_kind != -1));
        release(m.site);
        break;
      }
      case 2:
        qor_watcher_set_choice(watcher, name(in).c_str(), in.ConsumeIntegral<std::int32_t>());
        break;
      case 3:
        qor_watcher_set_once_choice(watcher, name(in).c_str(), in.ConsumeIntegral<std::int32_t>());
        break;
      case 4:
        qor_watcher_set_site_choice(watcher, site(in).c_str(), in.ConsumeIntegral<std::int32_t>());
        break;
      case 5:
        qor_watcher_set_once_site_choice(watcher, site(in).c_str(), in.ConsumeIntegral<std::int32_t>());
        break;
      case 6:
        qor_watcher_set_context_supported(watcher, in.ConsumeBool());
        break;
      case 7:
        if (const std::uint64_t t = qor_watcher_take_context_request(watcher, time(in, now)); t != 0) token = t;
        break;
      case 8: {
        std::string tabs = in.ConsumeRandomLengthString(256);
        if (in.ConsumeBool()) tabs += " - Microphone recording";
        const std::string address = in.ConsumeBool() ? "https://" + site(in) + "/x" : in.ConsumeRandomLengthString(64);
        const std::uint64_t t = in.ConsumeBool() ? token : in.ConsumeIntegral<std::uint64_t>();
        qor_watcher_set_context(watcher, t, in.ConsumeBool(), in.ConsumeBool() ? tabs.c_str() : nullptr,
                                in.ConsumeIntegralInRange<std::int32_t>(-2, 4),
                                in.ConsumeBool() ? address.c_str() : nullptr, in.ConsumeBool(), time(in, now));
        break;
      }
      case 9: {
        const QorSiteState s = qor_watcher_site_state(watcher);
        check((s.site != nullptr) == (s.state != -1));
        release(s.site);
        break;
      }
      case 10:
        qor_watcher_reset_session(watcher);
        break;
      case 11:
        qor_talk_push(meter, in.ConsumeFloatingPoint<float>(), in.ConsumeFloatingPoint<float>());
        break;
      case 12:
        qor_talk_pause(meter);
        break;
      case 13: {
        const QorVerdict v = qor_decide_session(in.ConsumeIntegral<std::int32_t>(), in.ConsumeBool(), in.ConsumeBool(),
                                                in.ConsumeBool() ? meter : nullptr, in.ConsumeFloatingPoint<double>());
        check(v.verdict >= 0 && v.verdict <= 3);
        check(!std::isnan(v.mic_speech_secs) && !std::isnan(v.sys_speech_secs));
        break;
      }
      case 14: {
        const std::string n = name(in);
        check(qor_app_kind(n.c_str()) >= 0 && qor_app_kind(n.c_str()) <= 3);
        check(qor_app_kind_with_choice(n.c_str(), in.ConsumeIntegral<std::int32_t>()) <= 3);
        check(qor_is_browser(n.c_str()) == (qor_browser_family(n.c_str()) != QOR_BROWSER_NONE));
        (void)qor_should_ask_app(n.c_str(), in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>(),
                                 in.ConsumeBool(), in.ConsumeFloatingPoint<double>());
        break;
      }
      case 15: {
        const std::string s = in.ConsumeRandomLengthString(128);
        release(qor_normalize_site(s.c_str()));
        release(qor_site_for_telemetry(s.c_str()));
        release(qor_site_service_name(s.c_str()));
        release(qor_site_fingerprint(s.c_str(), "salt"));
        (void)qor_should_ask_site(s.c_str(), in.ConsumeIntegral<std::int32_t>(), in.ConsumeIntegral<std::int32_t>(),
                                  in.ConsumeBool(), in.ConsumeBool(), in.ConsumeFloatingPoint<double>(),
                                  in.ConsumeFloatingPoint<double>());
        break;
      }
      default: {
        // A fresh watcher keeps every run's state bounded.
        qor_watcher_free(watcher);
        watcher = qor_watcher_new();
        break;
      }
    }
  }
  qor_talk_free(meter);
  qor_watcher_free(watcher);
  return 0;
}
