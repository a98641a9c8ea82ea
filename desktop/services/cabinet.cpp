#include "desktop/services/cabinet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <syslog.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/services/account_tasks.h"
#include "desktop/services/telemetry.h"
#include "desktop/services/url_text.h"

namespace quorbel {

namespace {

bool isIpAddress(const std::string& host) {
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, bare.c_str(), &v4) == 1 || inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

// The last two dot-separated labels, empty labels skipped; a host of one
// label is that label.
std::string lastTwoLabels(const std::string& host) {
  std::vector<std::string> labels;
  std::size_t from = 0;
  while (from <= host.size()) {
    const std::size_t dot = std::min(host.find('.', from), host.size());
    if (dot > from) labels.push_back(host.substr(from, dot - from));
    from = dot + 1;
  }
  if (labels.empty()) return {};
  if (labels.size() == 1) return labels[0];
  return labels[labels.size() - 2] + "." + labels.back();
}

}  // namespace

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
  if (isIpAddress(base->host)) {
    // A local server by address: its last two "labels" are no domain.
    return parts->host == base->host ? std::optional<std::string>(address) : std::nullopt;
  }
  // The web base's domain (its last two labels) or any host under it: the
  // hand-off page may live on the auth or app host of the same site.
  const std::string domain = lastTwoLabels(base->host);
  const std::string& host = parts->host;
  if (host == domain ||
      (host.size() > domain.size() + 1 && host.ends_with("." + domain))) {
    return address;
  }
  return std::nullopt;
}

void Cabinet::report(CabinetTarget target, const std::string& reason, int status) {
  const std::string brief = prefixCharacters(reason, 120);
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
