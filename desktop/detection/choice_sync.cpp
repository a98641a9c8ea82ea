#include "desktop/detection/choice_sync.h"

#include <chrono>
#include <utility>

#include "desktop/detection/app_choice_store.h"
#include "desktop/detection/choice_stamp.h"
#include "desktop/services/account.h"
#include "desktop/services/api_error.h"
#include "desktop/services/telemetry.h"
#include "platform/defaults/user_defaults.h"

namespace quorbel {

namespace {

constexpr double kDebounce = 2.0;
constexpr double kInterval = 900.0;

class AccountAdapter final : public ChoiceSync::AccountPort {
 public:
  explicit AccountAdapter(Account& account) : account_(account) {}
  Published<bool>& isLoggedIn() override { return account_.isLoggedIn; }
  void accessToken(std::function<void(Outcome<std::string>)> done) override {
    account_.accessToken(std::move(done));
  }
  std::optional<std::string> accountID() const override { return account_.accountID(); }

 private:
  Account& account_;
};

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::unique_ptr<ChoiceSync::AccountPort> ChoiceSync::portOf(Account& account) {
  return std::make_unique<AccountAdapter>(account);
}

ChoiceSync::ChoiceSync(Services services) : services_(std::move(services)) {}

ChoiceSync::~ChoiceSync() {
  *alive_ = false;
  debounce_.cancel();
  timer_.cancel();
  if (localSubscription_ != 0) services_.store.localChanged.unsubscribe(localSubscription_);
  if (loginSubscription_ != 0) services_.account.isLoggedIn().unsubscribe(loginSubscription_);
}

void ChoiceSync::start() {
  if (started_) return;
  started_ = true;
  // A burst of choices gives one run, 2 s after the last of them.
  localSubscription_ = services_.store.localChanged.subscribe([this] {
    debounce_.cancel();
    debounce_ = services_.main.after(kDebounce, [this, alive = alive_] {
      if (*alive) kick();
    });
  });
  // The current state first, then each change; only a sign-in starts a run.
  auto& loggedIn = services_.account.isLoggedIn();
  lastLoggedIn_ = loggedIn.get();
  if (lastLoggedIn_) {
    services_.main.post([this, alive = alive_] {
      if (*alive) kick();
    });
  }
  loginSubscription_ = loggedIn.subscribe([this](const bool& value) {
    if (value == lastLoggedIn_) return;
    lastLoggedIn_ = value;
    if (!value) return;
    services_.main.post([this, alive = alive_] {
      if (*alive) kick();
    });
  });
  timer_ = services_.main.repeating(kInterval, [this, alive = alive_] {
    if (*alive) kick();
  });
}

void ChoiceSync::kick() {
  if (!services_.account.isLoggedIn().get()) return;
  if (running_) {
    again_ = true;
    return;
  }
  running_ = true;
  runOnce([this] {
    running_ = false;
    if (again_) {
      again_ = false;
      kick();
    }
  });
}

void ChoiceSync::runOnce(std::function<void()> done) {
  services_.account.accessToken([this, alive = alive_, done = std::move(done)](Outcome<std::string> token) {
    if (!*alive) return;
    if (!token.ok()) {
      failed(token.error());
      done();
      return;
    }
    // The run belongs to the account of its own token, whatever the session
    // says by now: an account switched during the token fetch must not get
    // this account's list.
    const auto owner = Account::accountIDFromToken(token.get());
    if (!owner) {
      Telemetry::warn("номер аккаунта не извлёкся из токена, решения не сверяются",
                      "settings.choices_sync_failed", std::string("choices-no-owner"));
      done();
      return;
    }
    // Signed in as someone else by now: this machine's choices are that
    // account's and must not go to the old one.
    if (const auto now = services_.account.accountID(); now && *now != *owner) {
      Telemetry::crumb("токен прежнего аккаунта, решения не сверяются", "settings");
      done();
      return;
    }
    send(token.get(), *owner, std::move(done));
  });
}

void ChoiceSync::send(const std::string& token, const std::string& owner, std::function<void()> done) {
  services_.store.claim(owner);
  auto sent = services_.store.syncRecords();
  std::vector<ChoiceWire> wires;
  wires.reserve(sent.size());
  for (const auto& record : sent) wires.push_back(toWire(record));

  services_.worker.post([api = services_.api, wires = std::move(wires), token, owner, sent = std::move(sent),
                         &main = services_.main, this, alive = alive_, done = std::move(done)]() mutable {
    auto reply = Outcome<ApiClient::ChoicesReply>::capture([&] { return api.syncCaptureChoices(wires, token); });
    main.post([this, alive, owner, sent = std::move(sent), reply = std::move(reply), done = std::move(done)] {
      if (!*alive) return;
      finish(owner, sent, reply);
      done();
    });
  });
}

void ChoiceSync::finish(const std::string& owner, const std::vector<ChoiceRecord>& sent,
                        const Outcome<ApiClient::ChoicesReply>& reply) {
  // Another account signed in while the request was under way: the answer
  // is not its list. Neither a failure nor a success.
  if (const auto now = services_.account.accountID(); now && *now != owner) {
    Telemetry::crumb("ответ про решения пришёл для прежнего аккаунта, отброшен", "settings");
    return;
  }
  if (!reply.ok()) {
    failed(reply.error());
    return;
  }
  const auto& answer = reply.get();
  if (answer.serverDate) {
    // In seconds before subtracting: two times three centuries apart do not
    // fit one clock duration.
    const auto seconds = [](platform::Clock::WallTime time) {
      return std::chrono::duration<double>(time.time_since_epoch()).count();
    };
    const double offset = seconds(*answer.serverDate) - seconds(services_.clock.now());
    services_.defaults.setDouble(AppChoiceStore::kClockOffset, offset);
  }
  std::vector<ChoiceRecord> records;
  int refused = 0;
  for (const auto& wire : answer.choices) {
    if (auto record = fromWire(wire)) {
      records.push_back(std::move(*record));
    } else {
      ++refused;
    }
  }
  const int taken = services_.store.applyServer(records, sent);
  failures_ = 0;
  rejectionReported_ = false;
  Telemetry::crumb("решения сверены с аккаунтом", "settings", Telemetry::Level::info,
                   {{"строк", answer.choices.size()}, {"принято", taken}, {"отброшено", refused}});
}

void ChoiceSync::failed(const std::exception_ptr& error) {
  ++failures_;
  bool report = failures_ == 3;
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    if (e.status() >= 400 && e.status() <= 499 && e.status() != 401) {
      report = !rejectionReported_;
      rejectionReported_ = true;
    }
  } catch (...) {
  }
  if (!report) return;
  Telemetry::warn("решения «что писать» не сверились с аккаунтом, работаем по своим",
                  "settings.choices_sync_failed", std::nullopt,
                  {{"ошибка", prefixScalars(describe(error), 200)}, {"подряд", failures_}});
}

std::optional<ChoiceRecord> ChoiceSync::fromWire(const ChoiceWire& wire) {
  const auto kind = ChoiceRecord::kindFromRaw(wire.kind);
  const auto choice = capture::appChoiceFromRaw(wire.choice);
  if (!kind || !choice || wire.key.empty()) return std::nullopt;
  const auto time = ChoiceStamp::read(wire.updatedAt);
  if (!time) return std::nullopt;
  return ChoiceRecord{*kind, wire.key, *choice, *time};
}

ChoiceWire ChoiceSync::toWire(const ChoiceRecord& record) {
  return {std::string(ChoiceRecord::rawValue(record.kind)), record.key,
          std::string(capture::rawValue(record.choice)), ChoiceStamp::write(record.time)};
}

}  // namespace quorbel
