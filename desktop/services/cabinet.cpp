#include "desktop/services/cabinet.h"

#include <syslog.h>

#include <nlohmann/json.hpp>

#include "desktop/services/account_tasks.h"
#include "desktop/services/telemetry.h"
#include "desktop/services/url_text.h"

namespace quorbel {

Cabinet::Cabinet(Account& account, platform::MainLoop& main, platform::Scheduler& worker,
                 ApiClient api, OpenURL open)
    : account_(account), main_(main), worker_(worker), api_(std::move(api)), open_(std::move(open)) {}

Cabinet::~Cabinet() = default;

std::string Cabinet::wireTarget(CabinetTarget target) {
  return target == CabinetTarget::dashboard ? "dashboard" : "delete_account";
}

std::string Cabinet::returnPath(CabinetTarget target) {
  return target == CabinetTarget::dashboard ? "/dashboard" : "/settings#danger-zone";
}

std::string Cabinet::fallbackURL(CabinetTarget target, const std::string& web) {
  return appendPath(web, "login") + "?return=" + percentEncode(returnPath(target));
}

std::optional<std::string> Cabinet::handoffURL(const std::string& body, const std::string& web) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto url = json.find("url");
  if (url == json.end() || !url->is_string()) return std::nullopt;
  const auto address = url->get<std::string>();
  // The scheme as written: exactly "https".
  if (address.rfind("https:", 0) != 0) return std::nullopt;
  const auto parts = parseUrl(address);
  const auto base = parseUrl(web);
  if (!parts || !base || parts->host.empty() || base->host.empty()) return std::nullopt;
  // The configured host itself: a sibling under the same domain may belong
  // to someone else.
  if (parts->host != base->host) return std::nullopt;
  return address;
}

void Cabinet::report(CabinetTarget target, const std::string& reason, int status) {
  const std::string brief = prefixScalars(reason, 120);
  syslog(LOG_WARNING, "quorbel: пропуск в кабинет не выдан (%s), открываем форму входа",
         brief.c_str());
  Telemetry::warn("пропуск в кабинет не выдан, открыли форму входа", "cabinet.handoff_failed",
                  "cabinet.handoff_failed:" + std::to_string(status),
                  {{"цель", wireTarget(target)}, {"http", status}, {"причина", brief}});
}

void Cabinet::resolve(CabinetTarget target, std::function<void(std::string)> done) {
  const std::string web = api_.servers().web;
  if (!account_.isLoggedIn.get()) {
    done(fallbackURL(target, web));
    return;
  }
  auto alive = std::weak_ptr<bool>(alive_);
  account_.accessToken([this, alive, target, web, done = std::move(done)](
                           Outcome<std::string> token) mutable {
    if (alive.expired()) return;
    if (!token.ok()) {
      withException(token.error(), [&](const std::exception& e) {
        report(target, e.what(), apiStatus(token.error()));
      });
      done(fallbackURL(target, web));
      return;
    }
    worker_.post([this, alive, target, web, token = token.get(), done = std::move(done),
                  api = api_]() mutable {
      auto reply = Outcome<std::string>::capture(
          [&] { return api.webHandoff(wireTarget(target), token); });
      main_.post([this, alive, target, web, reply = std::move(reply),
                  done = std::move(done)]() mutable {
        if (alive.expired()) return;
        if (!reply.ok()) {
          withException(reply.error(), [&](const std::exception& e) {
            report(target, e.what(), apiStatus(reply.error()));
          });
          done(fallbackURL(target, web));
          return;
        }
        if (auto url = handoffURL(reply.get(), web)) {
          done(*url);
          return;
        }
        report(target, "ответ без годного адреса", 200);
        done(fallbackURL(target, web));
      });
    });
  });
}

void Cabinet::openCabinet(CabinetTarget target) {
  Telemetry::crumb("открыл кабинет", "user", Telemetry::Level::info,
                   {{"цель", wireTarget(target)}});
  resolve(target, [open = open_](std::string url) {
    if (open) open(url);
  });
}

}  // namespace quorbel
