#include "desktop/diagnostics/telemetry_check.h"

#include <ostream>

#include "desktop/services/telemetry.h"
#include "platform/defaults/user_defaults.h"

namespace quorbel::diagnostics {

namespace {

using Extra = Telemetry::Extra;

// Test tokens shaped like signed web tokens (they start as every one does).
constexpr const char* kErrorToken =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0ZXN0In0.c2lnbmF0dXJlLXRlc3QMw";
constexpr const char* kHeaderToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dX";

std::string stringAt(const Extra& object, const std::string& key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

int runTelemetryTest(const DiagnosticContext& ctx, const TelemetryCheckInputs& inputs) {
  auto& out = *ctx.out;
  Telemetry::start();
  if (!Telemetry::enabled()) {
    const auto stored = inputs.defaults ? inputs.defaults->boolFor("telemetryEnabled") : std::nullopt;
    if (stored == false) {
      out << "telemetrytest: ВЫКЛЮЧЕНА — человек снял галочку отправки отчётов\n";
    } else {
      out << "telemetrytest: ВЫКЛЮЧЕНА — в бандле нет ключа GlitchTipDSN\n";
    }
    return 1;
  }
  if (inputs.identify) inputs.identify();

  const Extra errorBody = {{"error", "expired"}, {"refresh_token", kErrorToken}};
  Extra sample = Extra::object();
  sample["refresh_token"] = "секрет";
  sample["status_code"] = 502;
  sample["error_text"] = "HTTP 401: " + errorBody.dump();
  sample["заголовок"] = Extra{{"Authorization", std::string("Bearer ") + kHeaderToken}};
  sample["путь"] = inputs.home + "/Library/Application Support/quorbel/recordings/rec-1.m4a";
  sample["recording_id"] = "9E1C4F2A-1111-2222-3333-444455556666";
  const Extra r = Telemetry::redact(sample);

  const auto header = r.contains("заголовок") ? r["заголовок"] : Extra::object();
  const std::string path = stringAt(r, "путь");
  const auto secret = r.find("refresh_token");
  const auto code = r.find("status_code");
  const auto id = r.find("recording_id");
  const struct {
    bool ok;
    const char* label;
  } checks[] = {
      {secret != r.end() && secret->is_string() && secret->get<std::string>() == "[скрыто]",
       "секрет по имени ключа"},
      {stringAt(r, "error_text").find("eyJ") == std::string::npos, "токен внутри текста ошибки"},
      {stringAt(header, "Authorization").find("eyJ") == std::string::npos,
       "токен внутри вложенного словаря"},
      {(inputs.home.empty() || path.find(inputs.home) == std::string::npos) &&
           path.rfind("~", 0) == 0,
       "домашний каталог убран"},
      {code != r.end() && code->is_number_integer() && code->get<std::int64_t>() == 502,
       "код ответа НЕ съеден"},
      {id != r.end() && id->is_string() && id->get<std::string>().rfind("9E1C", 0) == 0,
       "id записи сохранён"},
  };
  bool allOk = true;
  for (const auto& c : checks) {
    out << "telemetrytest: " << (c.ok ? "ок " : "СЛОМАНО ") << c.label << '\n';
    allOk = allOk && c.ok;
  }
  const int passed = Telemetry::throttleSelfCheck(5);
  out << "telemetrytest: " << (passed == 1 ? "ок " : "СЛОМАНО ")
      << "глушитель повторов (из 5 одинаковых прошло " << passed << ")\n";
  if (!allOk || passed != 1) return 2;

  Telemetry::crumb("шаг перед контрольным событием", "selftest");
  Telemetry::event("контрольное событие телеметрии", "selftest.ping", std::nullopt,
                   Extra{{"запущено_из", "терминала"}});
  if (!Telemetry::flush(10)) *ctx.err << "telemetrytest: отчёты не ушли за 10 с\n";
  out << "telemetrytest: событие сдано в отправку, среда="
      << Telemetry::infoString("QuorbelEnvironment").value_or("?")
      << ", версия=" << Telemetry::infoString("CFBundleShortVersionString").value_or("0") << '\n';
  out << "telemetrytest: проверь проект quorbel-desktop в GlitchTip — событие должно появиться за минуту\n";
  return 0;
}

}  // namespace quorbel::diagnostics
