// `main` of the quorbel executable: the road its arguments choose, the one
// copy per user, and the tray application assembled from its services.
#include "desktop/shell/shell_main.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <stop_token>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>

#include "desktop/capture/capture_engine.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/detection/app_choice_store.h"
#include "desktop/detection/browser_names.h"
#include "desktop/detection/browser_site.h"
#include "desktop/detection/choice_sync.h"
#include "desktop/detection/mic_monitor.h"
#include "desktop/services/account.h"
#include "desktop/services/api_client.h"
#include "desktop/services/app_settings.h"
#include "desktop/services/keychain.h"
#include "desktop/services/loc.h"
#include "desktop/services/standard_defaults.h"
#include "desktop/services/telemetry.h"
#include "desktop/shell/app_delegate.h"
#include "desktop/shell/display_start.h"
#include "desktop/upload/upload_status.h"
#include "desktop/upload/uploader.h"
#include "desktop/shell/tray_host.h"
#include "desktop/diagnostics/install_modes.h"
#include "desktop/shell/mode_table.h"
#include "desktop/shell/qt_toast_presenter.h"
#include "desktop/shell/recording_alerts.h"
#include "desktop/shell/shell_answers.h"
#include "desktop/capture/codec_log.h"
#include "desktop/views/app_icon.h"
#include "desktop/views/settings_focus.h"
#include "desktop/shell/shell_log.h"
#include "desktop/shell/single_instance.h"
#include "platform/accessibility/atspi/atspi_accessibility.h"
#include "platform/accessibility/atspi/atspi_start.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/sim/sim_audio_world.h"
#include "platform/audio/sim/sim_timeline.h"
#include "platform/workspace/running_applications.h"
#include "platform/workspace/sim_world_facts.h"
#include "platform/notifications/freedesktop_notifications.h"
#include "platform/runloop/qt_main_loop.h"
#include "platform/runloop/thread_queue.h"
#include "platform/webauth/scheme_handler.h"
#include "platform/webauth/xdg_web_auth.h"
#include "platform/process/proc_process_info.h"
#include "platform/workspace/bundle_info.h"
#include "platform/workspace/system_events.h"
#include "platform/workspace/termination_signals.h"
#include "platform/workspace/theme_icon.h"

namespace quorbel {

namespace {

// What the reports of a quit may add to it, all flushes together: the quit
// itself must stay under 2 s whatever the tracker does.
constexpr double kQuitReportSeconds = 1.0;

// How long the quit waits for the notification server to take the questions
// still on the screen off it.
constexpr double kQuitWithdrawSeconds = 0.3;

// How often a copy without the lock looks whether the copy that sends the
// queue is still there.
constexpr double kSenderWatchSeconds = 2.0;

std::string info(const char* key) {
  return platform::BundleInfo::main().string(key).value_or("0");
}

std::string buildText() { return info("CFBundleShortVersionString") + "+" + info("CFBundleVersion"); }

std::filesystem::path executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

int printHelp() {
  std::printf("%s quorbel [--help | --version]\n%s\n\n  -h, --help     %s\n      --version  %s\n",
              Loc::string("cli.usage").c_str(), Loc::string("cli.about").c_str(),
              Loc::string("cli.help").c_str(), Loc::string("cli.version").c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int printUsage(const std::string& option) {
  std::fprintf(stderr, "quorbel: %s\n%s quorbel [--help | --version]\n",
               Loc::format(Loc::string("cli.unknownOption"), {option}).c_str(), Loc::string("cli.usage").c_str());
  return 2;
}

int printVersion(const char* version) {
  std::printf("quorbel %s\n", version);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// A start that could neither hand over to the copy holding the lock nor take
// the lock says why, on standard error and, where there is a screen, in an
// alert the user sees: a click on the launcher never ends in nothing.
void tellNotStarted(const std::string& body, const std::string& logLine, int argc, char** argv) {
  const std::string title = Loc::string("single.notStartedTitle");
  shellLog(logLine + ", эта копия не запускается");
  std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
  const auto display = chooseDisplayOrTell(argc, argv);
  if (!display) return;
  platform::QtMainLoop::chooseHeadlessPlatform();
  platform::QtArguments qtArguments(argc, argv, *display);
  QApplication application(qtArguments.argc(), qtArguments.argv());
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  QApplication::setWindowIcon(views::AppIcon::icon());
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Quorbel"), QString::fromStdString(title), QMessageBox::Ok);
  box.setInformativeText(QString::fromStdString(body));
  box.exec();
}

void tellNotStarted(const SingleInstance::Beside& found, int argc, char** argv) {
  const std::string pid = found.holder ? std::to_string(*found.holder) : std::string("?");
  tellNotStarted(Loc::format(Loc::string(found.quitting ? "single.stillQuitting" : "single.notAnswering"), {pid}),
                 found.quitting ? "single: копия " + pid + " уходит дольше, чем ждём"
                                : "single: метку держит копия " + pid + ", она не отвечает",
                 argc, argv);
}

// For a copy without the lock, the copy on its data folder that sends the
// queue and records calls instead of it: the lock's holder, wherever it was
// installed from; without one, the one of the other copies on this data
// folder that started first. Only one copy ever sends the queue.
std::optional<std::int32_t> copyThatSends(const std::filesystem::path& lockFile) {
  const auto self = static_cast<std::int32_t>(::getpid());
  if (const auto holder = SingleInstance::lockHolder(lockFile); holder && *holder != self) return holder;
  const auto others = RecordingsStore::copiesSharingTheFolder();
  if (others.empty()) return std::nullopt;
  const platform::ProcProcessInfo info;
  const auto mine = info.startTime(self);
  for (const std::int32_t pid : others) {
    const auto theirs = info.startTime(pid);
    // A copy whose start cannot be read might have come first.
    if (!mine || !theirs || *theirs < *mine || (*theirs == *mine && pid < self)) return pid;
  }
  return std::nullopt;
}

std::filesystem::path recordingMarkOf(const std::filesystem::path& lockFile) {
  return lockFile.parent_path() / "recording.lock";
}

// The copy on this data folder that records calls instead of this one: the
// one recording now comes first (a copy that takes the lock in the middle of
// a call leaves the rest of it to the copy that records it), then, for a
// copy without the lock, the one that sends the queue. Only one copy ever
// records a call.
std::optional<std::int32_t> copyThatRecords(const std::filesystem::path& lockFile, bool holdsLock) {
  const auto recording = SingleInstance::lockHolder(recordingMarkOf(lockFile));
  if (recording && *recording != static_cast<std::int32_t>(::getpid())) return recording;
  if (holdsLock) return std::nullopt;
  return copyThatSends(lockFile);
}

// Whether this process started before each of `others` (by start time, then
// process id); a copy whose start cannot be read might have come first.
bool startedBeforeAll(const std::vector<std::int32_t>& others) {
  const auto self = static_cast<std::int32_t>(::getpid());
  const platform::ProcProcessInfo info;
  const auto mine = info.startTime(self);
  for (const std::int32_t pid : others) {
    const auto theirs = info.startTime(pid);
    if (!mine || !theirs || *theirs < *mine || (*theirs == *mine && pid < self)) return false;
  }
  return true;
}

std::optional<std::chrono::system_clock::time_point> executableBuiltAt() {
  const auto path = executablePath();
  if (path.empty()) return std::nullopt;
  struct stat facts {};
  if (::stat(path.c_str(), &facts) != 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(facts.st_mtim.tv_sec);
}

int settingsCheck() {
  AppSettings& settings = AppSettings::shared();
  const char* modeKey = settings.autoMode() == AutoMode::off    ? "mode.off"
                        : settings.autoMode() == AutoMode::semi ? "mode.semi"
                                                                : "mode.full";
  std::printf("settings: autoMode=%s deleteAfterUpload=%s launchAtLogin=%s\n",
              Loc::string(modeKey).c_str(), settings.deleteAfterUpload() ? "true" : "false",
              settings.launchAtLogin() ? "true" : "false");
  std::printf("%s\n", settings.deleteAfterUpload() ? "note: удаление включено (сохранённое значение)"
                                                   : "OK: удаление после загрузки ВЫКЛ по умолчанию");
  return 0;
}

int axCheck(const std::string& out) {
  const auto& trusted = ModeHandlers::shared().isProcessTrusted;
  const std::string bytes = nlohmann::json{{"trusted", trusted ? trusted() : false}}.dump();
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << bytes;
  return 0;
}

int runMode(const Road& road) {
  const ModeRow& row = modeTable()[static_cast<std::size_t>(road.row)];
  const std::string word(row.word);
  Telemetry::install({.diagnosticMode = true});
  diagnostics::installDiagnosticModes();
  if (word == "axcheck") return axCheck(road.args.args.at(0));
  if (word == "settingscheck") return settingsCheck();
  if (word == "singlecheck") {
    const auto [ok, line] = SingleInstance::selfCheck();
    std::printf("%s\n", line.c_str());
    return ok ? 0 : 1;
  }
  const ModeHandlers& handlers = ModeHandlers::shared();
  if (word == "sitetest") {
    return handlers.dispatch(word, road.args, [](const ModeHandler& handler, const ModeArgs& args) {
      Telemetry::start();
      handler(args);
      // The report file is the result and the status stays 0; reports that
      // did not leave are still told.
      if (Telemetry::enabled() && !Telemetry::flush(5)) {
        std::fprintf(stderr, "sitetest: отчёты не ушли за 5 с\n");
      }
      return 0;
    });
  }
  return handlers.dispatch(word, road.args);
}

struct SimWorld {
  std::shared_ptr<platform::SimAudioWorld> world;
  std::vector<platform::SimTimelineStep> timeline;
};

// The world named by QUORBEL_SIM_WORLD; nothing when it is unset. Throws
// std::runtime_error when it cannot be read.
std::optional<SimWorld> loadSimWorld() {
  const char* file = std::getenv("QUORBEL_SIM_WORLD");
  if (file == nullptr || *file == '\0') return std::nullopt;
  std::ifstream in(file);
  if (!in) throw std::runtime_error(std::string("cannot open ") + file);
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded()) throw std::runtime_error(std::string(file) + " is not JSON");
  SimWorld sim;
  sim.world = std::make_shared<platform::SimAudioWorld>(platform::SystemClock::shared());
  sim.world->load(json, std::filesystem::path(file).parent_path());
  // Its applications, process facts and browser windows stand in for the
  // desktop's: the world's pids are not real processes.
  platform::installSimWorldFacts(json, std::filesystem::path(file).parent_path());
  sim.timeline = platform::parseSimTimeline(json);
  return sim;
}

}  // namespace

int runQuorbel(int argc, char** argv, const char* version) {
  const std::vector<std::string> args(argv, argv + argc);
  silenceCodecLog();
  if (const char* sites = std::getenv("QUORBEL_SELFTEST_SITES"); sites && std::string(sites) == "1") {
    qor_enable_selftest_sites(true);
  }
  const Road road = chooseRoad(args);
  if (road.kind == Road::Kind::help) return printHelp();
  if (road.kind == Road::Kind::version) return printVersion(version);
  if (road.kind == Road::Kind::usage) return printUsage(road.option);
  if (road.kind == Road::Kind::mode) return runMode(road);

  std::optional<SimWorld> sim;
  try {
    sim = loadSimWorld();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quorbel: QUORBEL_SIM_WORLD: %s\n", error.what());
    return 2;
  }

  std::optional<std::string> singleInstanceProblem;
  bool holdsLock = false;
  // The copy that answers later starts listens from the moment it knows it
  // is that copy, long before its loop runs.
  SingleInstance::EarlyListener early;
  const auto listenEarly = [&early] {
    // Its thread, like every later one, leaves the termination signals to
    // the loop: a quit asked for meanwhile waits for the loop, and ends this
    // copy as any quit does.
    platform::TerminationSignals::blockEarly();
    std::string why;
    if (!early.listen(SingleInstance::socketPath(), &why)) shellLog("single: сокет не поднят: " + why);
  };
  const auto lockFile = RecordingsStore::supportRoot() / "single.lock";
  const auto handOver = [&road](double seconds) {
    switch (road.kind) {
      case Road::Kind::callback: return SingleInstance::handCallbackToRunningCopy(road.callback, seconds);
      case Road::Kind::action: return SingleInstance::handActionToRunningCopy(road.action, seconds);
      default: return SingleInstance::askRunningCopyToReveal(buildText(), seconds);
    }
  };
  if (road.kind == Road::Kind::app || road.kind == Road::Kind::callback || road.kind == Road::Kind::action) {
    const auto began = std::chrono::steady_clock::now();
    auto claim = SingleInstance::claim(lockFile, 4);
    if (claim.kind == SingleInstance::Claim::Kind::busy) {
      // The running copy takes the message, or it says it is quitting and
      // this start waits for its lock, or it answers nobody (stopped, hung,
      // not listening yet): all of it, the claims above included, within
      // one limit.
      const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      SingleInstance::BesideWaits waits;
      waits.onQuitting = [](std::int32_t pid) {
        shellLog("single: работающая копия " + std::to_string(pid) + " уходит, ждём метку");
      };
      const auto found = SingleInstance::startBeside(
          lockFile, handOver, std::max(0.0, SingleInstance::kStartWaitSeconds - spent), waits);
      switch (found.kind) {
        case SingleInstance::Beside::Kind::handedOver:
          if (road.kind == Road::Kind::callback || road.kind == Road::Kind::action) return 0;
          break;  // busy: the leave below
        case SingleInstance::Beside::Kind::claimed:
          claim = found.claim;
          break;
        case SingleInstance::Beside::Kind::stuck:
          tellNotStarted(found, argc, argv);
          return 1;
      }
    }
    switch (claim.kind) {
      case SingleInstance::Claim::Kind::mine:
        holdsLock = true;
        SingleInstance::nameHolder();
        // A mark the last holder left on its way out is no longer true, and
        // must be gone before a later start can reach this copy and read it.
        SingleInstance::clearQuittingMark(lockFile);
        break;
      case SingleInstance::Claim::Kind::unavailable: {
        // Where files take no locks the running copy's socket is all that
        // tells a second start from the first: a copy that answers takes
        // the message, one on the same folder that does not keeps this
        // start from becoming a second recorder. Of copies that start
        // together, the first started runs and the others hand over to it
        // once it listens.
        const auto deadline = began + std::chrono::duration<double>(SingleInstance::kStartWaitSeconds);
        for (;;) {
          const double left =
              std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
          if (handOver(std::clamp(left, 0.2, SingleInstance::kAnswerSeconds))) {
            shellLog("single: " + claim.reason + "; работающая копия ответила через сокет, эта копия уходит");
            return 0;
          }
          const auto others = RecordingsStore::copiesSharingTheFolder();
          if (others.empty() || startedBeforeAll(others)) break;
          if (std::chrono::steady_clock::now() >= deadline) {
            const std::string pid = std::to_string(others.front());
            tellNotStarted(Loc::format(Loc::string("single.noLocks"), {pid}),
                           "single: " + claim.reason + "; рядом работает копия " + pid + ", она не отвечает", argc,
                           argv);
            return 1;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        shellLog("single: " + claim.reason + ", пускаем без метки");
        singleInstanceProblem = claim.reason;
        break;
      }
      case SingleInstance::Claim::Kind::busy:
        // The running copy took the reveal (a sign-in's address, which
        // carries a code, was handed over above and never logged).
        shellLog("повторный запуск: работающую копию попросили показать значок, эта копия уходит");
        Telemetry::install({});
        Telemetry::start();
        Telemetry::warn("вторая копия не поднялась: метку держит работающая", "app.single_instance",
                        std::nullopt, {{"моя_сборка", buildText()}, {"путь", executablePath().string()}});
        if (Telemetry::enabled()) Telemetry::flush(3);
        return 0;
    }
  }

  // Before any thread starts: the termination signals reach only the loop.
  platform::TerminationSignals::blockEarly();
  // Before this copy answers a later start: a start without a screen ends
  // here, and what was handed to it would be lost while its sender is told
  // it was taken.
  const auto display = chooseDisplayOrTell(argc, argv);
  if (!display) return 1;
  if (holdsLock || singleInstanceProblem) listenEarly();
  platform::QtMainLoop::chooseHeadlessPlatform();
  const auto desktop = platform::XdgFolders::fromEnvironment();
  const std::string entryId = desktop ? platform::applicationEntryId(*desktop) : std::string();
  platform::QtArguments qtArguments(argc, argv, *display, platform::windowClassOf(entryId));
  QApplication application(qtArguments.argc(), qtArguments.argv());
  QApplication::setQuitOnLastWindowClosed(false);
  // Every window carries the wave; the desktop finds the same icon by name
  // through the application's entry.
  QApplication::setWindowIcon(views::AppIcon::icon());
  if (!entryId.empty()) QGuiApplication::setDesktopFileName(QString::fromStdString(entryId));
  platform::QtMainLoop main;
  // Chosen off the main thread: a hung session bus takes seconds to say nothing.
  std::unique_ptr<platform::AtspiStart> accessibilityStart;
  // Told, on the main loop, when an accessibility bus that was missing is found.
  std::function<void()> accessibilityFound;
  if (sim) {
    platform::AudioSystem::install(sim->world);
    sim->world->startRealtimePump();
    shellLog("звук: простой мир " + std::string(std::getenv("QUORBEL_SIM_WORLD")));
  } else {
    shellLog("звук: " + platform::AudioSystem::chooseAtStart(shellLog));
    // Browser tabs over the desktop's accessibility bus, where one answers;
    // else no application is readable and browser calls go without a site.
    // A browser is switched on as it joins the bus, long before a call in
    // it needs its tabs.
    platform::AtspiOptions options;
    options.watchForBrowsers = [](std::int32_t pid) {
      const auto app = platform::RunningApplications::current().application(pid);
      return app && isBrowser(app->bundleID);
    };
    // A session can bring its accessibility bus up after the programs it
    // autostarts: then it is looked for until it comes.
    accessibilityStart = std::make_unique<platform::AtspiStart>(
        main, std::move(options),
        [&accessibilityFound, late = false](std::shared_ptr<platform::Accessibility> accessibility) mutable {
          if (accessibility) {
            platform::Accessibility::install(std::move(accessibility));
            shellLog(late ? "доступность: шина AT-SPI появилась, вкладки браузеров читаются" : "доступность: шина AT-SPI");
            if (late && accessibilityFound) accessibilityFound();
          } else {
            late = true;
            shellLog("доступность: шина AT-SPI не отвечает, вкладки браузеров не читаются, пока она не появится");
          }
        });
  }
  const platform::AudioSystem& audio = platform::AudioSystem::current();
  Telemetry::install({.permissions = [] { return Permissions::snapshot(); },
                      .microphoneAuthorization = [&audio] {
    switch (audio.micAuthorization.status()) {
      case platform::MicAuthorization::Status::notDetermined: return std::string("not_determined");
      case platform::MicAuthorization::Status::restricted: return std::string("restricted");
      case platform::MicAuthorization::Status::denied: return std::string("denied");
      case platform::MicAuthorization::Status::authorized: return std::string("authorized");
    }
    return std::string("unknown");
  }});

  // The account's queue is joined at exit, so its server calls (the token
  // refresh, the choice sync, the meeting lookups, the web-account link) end
  // when quitting starts: a server that does not answer must not hold the
  // quit for their timeout.
  std::stop_source quitting;
  platform::ThreadQueue worker("com.quorbel.account");
  const ApiClient api = ApiClient().endingOn(quitting.get_token());
  platform::XdgWebAuth web(main);
  // Every copy on this data folder refreshes the sign-in under one lock.
  Account account(Account::Services{main, worker, platform::SystemClock::shared(), Keychain::shared(), api, web,
                                    {}, Pkce::systemRandom(), RecordingsStore::supportRoot() / "account.lock"});
  AppChoiceStore choiceStore(standardDefaults(), platform::SystemClock::shared());

  // The icon by its installed file as well: some servers look names up only
  // in the system's themes, never in the user's.
  const auto folders = platform::XdgFolders::fromEnvironment();
  auto notifications = platform::makeFreedesktopNotifications(
      main, "Quorbel", views::AppIcon::themeName,
      folders ? platform::findThemeIcon(folders->dataSearchPath(), views::AppIcon::themeName)
                    .value_or(platform::themeIconPath(folders->dataHome, views::AppIcon::themeName))
              : std::filesystem::path());
  // Questions, toasts, notices and the answers to them. A click on the
  // missing-microphone notice opens the settings at the microphone row.
  QtToastPresenter toasts;
  TrayShellUi* settingsWindow = nullptr;
  ShellAnswers answers({main, *notifications, choiceStore, AppSettings::shared(), RecordingsStore::shared(), toasts,
                        ShellAnswers::meetingAsker(main, worker, account, api), [&settingsWindow] {
                          views::SettingsFocus::shared().target.set(views::SettingsFocus::Target::mic);
                          if (settingsWindow != nullptr) settingsWindow->openSettings();
                        },
                        [&settingsWindow] {
                          if (settingsWindow != nullptr) settingsWindow->openLogin();
                        }});
  answers.registerAtLaunch();
  SystemNotice::install([&answers](const std::string& title, const std::string& body,
                                   const std::map<std::string, std::string>& userInfo) {
    answers.postNotice(title, body, userInfo);
  });
  RecordingAlerts alerts(standardDefaults(), [](const std::string& title, const std::string& body) {
    SystemNotice::post(title, body, {});
  });
  RecordingAlerts::installShared(&alerts);
  alerts.setSignInSink([](const std::string& title, const std::string& body) {
    SystemNotice::post(title, body, {{"signIn", "1"}});
  });

  auto events = platform::makeSystemEvents(main);
  UploadStatus uploadStatus(UploadStatus::Environment{
      &platform::SystemClock::shared(),
      [](const std::string& title, const std::string& body) { SystemNotice::post(title, body, {}); },
      [] { return static_cast<int>(RecordingsStore::shared().pendingSplit().waiting.size()); },
      {},
      [&settingsWindow] { return settingsWindow != nullptr && settingsWindow->trayHostMissing(); }});
  TrayHost tray({main, worker, account, AppSettings::shared(), RecordingsStore::shared(), alerts, uploadStatus,
                 choiceStore, audio, *notifications, api, {}, info("CFBundleShortVersionString"),
                 info("CFBundleVersion"), executableBuiltAt(),
                 [&accessibilityStart] {
                   // Until the choice nothing is known to be missing.
                   return !accessibilityStart || !accessibilityStart->chosen() || accessibilityStart->found();
                 }});
  accessibilityFound = [&tray] { tray.permissions().refresh(); };
  TrayShellUi& ui = tray.ui();
  settingsWindow = &ui;
  ShellServices services{main, platform::SystemClock::shared(), ui, account, AppSettings::shared(),
                         RecordingsStore::shared(), standardDefaults(), audio.hal};
  // The accessibility guide opens only where this process may not read
  // others: asked before the service is chosen, the answer would be "no".
  services.refreshPermissions = [&tray, &accessibilityStart, argc] {
    if (accessibilityStart) {
      accessibilityStart->whenChosen([&tray, argc] { tray.refreshPermissions(argc == 1); });
    } else {
      tray.refreshPermissions(argc == 1);
    }
  };
  services.audioServerAnswers = [] { return platform::AudioSystem::serverAnswers(); };
  services.systemEvents = events.get();
  auto choiceOf = [&choiceStore](const std::string& app) {
    const auto& choices = choiceStore.choices.get();
    auto it = choices.find(app);
    return it == choices.end() ? capture::AppChoice::unasked : it->second;
  };
  MicMonitor monitor{choiceOf, DesktopFacts{}};
  BrowserSite site(DesktopFacts{}, nullptr, answers.siteQuestions(), &standardDefaults());
  services.detection.currentMicHolders = [&monitor](std::int32_t excluding) {
    const MicHolders found = monitor.currentMicHolders(excluding);
    HolderScan scan;
    if (found.candidate) scan.candidate = ShellHolder{found.candidate->proc, found.candidate->name};
    if (found.denied) scan.denied = ShellHolder{found.denied->proc, found.denied->name};
    return scan;
  };
  services.detection.role = [](const std::string& name, capture::AppChoice choice) {
    return MicMonitor::rawRole(name, choice);
  };
  services.detection.callDisplayName = [](const std::string& bundleID, std::int32_t pid,
                                          const std::optional<std::string>& where) {
    return callDisplayName(bundleID, pid, where);
  };
  services.detection.deliverBrowserContext = [&site](QorWatcher* watcher, double now, bool recording) {
    site.deliver(watcher, now, recording);
  };
  services.detection.requestBrowserContext = [&site](QorWatcher* watcher, double now,
                                                     const std::optional<ShellHolder>& holder) {
    site.request(watcher, now,
                 holder ? std::optional<MicHolder>(MicHolder{holder->proc, holder->name}) : std::nullopt);
  };
  services.detection.maybeAskSite = [&site](const QorMeta& meta, const std::optional<std::string>& where,
                                            double recordedSecs, bool semi) {
    return site.maybeAsk(CallSite{meta.site_kind, meta.source, where}, recordedSecs, semi);
  };
  services.detection.forgetAskedSite = [&site] { site.askedFor.reset(); };
  services.detection.browserTrusted = [&site] { return site.trusted(); };
  auto choicePort = ChoiceSync::portOf(account);
  ChoiceSync choiceSync(ChoiceSync::Services{main, worker, platform::SystemClock::shared(), *choicePort,
                                             choiceStore, standardDefaults(), api});
  services.choices.startSync = [&choiceSync] { choiceSync.start(); };
  services.choices.observe = [&choiceStore](std::function<void()> changed) -> std::shared_ptr<void> {
    const int apps = choiceStore.choices.subscribe([changed](const auto&) { changed(); });
    const int sites = choiceStore.siteChoices.subscribe([changed](const auto&) { changed(); });
    AppChoiceStore* store = &choiceStore;
    return std::shared_ptr<void>(nullptr, [store, apps, sites](void*) {
      store->choices.unsubscribe(apps);
      store->siteChoices.unsubscribe(sites);
    });
  };
  services.choices.appChoices = [&choiceStore] {
    return ChoiceMap(choiceStore.choices.get().begin(), choiceStore.choices.get().end());
  };
  services.choices.siteChoices = [&choiceStore] {
    return ChoiceMap(choiceStore.siteChoices.get().begin(), choiceStore.siteChoices.get().end());
  };
  services.choices.asked = [&choiceStore](const std::string& app) {
    const auto& asked = choiceStore.asked.get();
    auto it = asked.find(app);
    return it == asked.end() ? std::int32_t{0} : static_cast<std::int32_t>(it->second);
  };
  services.choices.noteAsked = [&choiceStore](const std::string& app) { choiceStore.noteAsked(app); };
  services.makeEngine = [] { return std::make_unique<CaptureEngine>(); };
  answers.fill(services);

  // The uploader: its own queue, the status notices on the main loop.
  AppDelegate* running = nullptr;
  UploaderEnvironment uploaderEnv;
  uploaderEnv.main = &main;
  uploaderEnv.queue = std::make_shared<platform::ThreadQueue>("com.quorbel.upload");
  uploaderEnv.store = &RecordingsStore::shared();
  uploaderEnv.status = &uploadStatus;
  uploaderEnv.loggedIn = [&account] { return account.isLoggedIn.get(); };
  uploaderEnv.accessToken = [&account](std::function<void(Outcome<std::string>)> done) {
    account.accessToken(std::move(done));
  };
  uploaderEnv.captureProbe = [&running] { return running != nullptr && running->capturing(); };
  uploaderEnv.wantsDelete = [] { return AppSettings::shared().deleteAfterUpload(); };
  uploaderEnv.language = [] { return AppSettings::shared().language(); };
  uploaderEnv.systemLog = [](const std::string& line) { shellLog(line); };
  if (!holdsLock) {
    uploaderEnv.sentElsewhere = [lockFile] { return copyThatSends(lockFile); };
  }
  Uploader uploader(std::move(uploaderEnv));
  services.upload.flushQueue = [&uploader] { uploader.flushQueue(); };
  tray.setFlushQueue([&uploader] { uploader.flushQueue(); });
  services.upload.startWatchingNetwork = [&uploader] { uploader.startWatchingNetwork(); };
  services.upload.holdNotCall = [&uploader](const std::filesystem::path& url) { uploader.parkNotCall(url); };
  services.micNotDetermined = [&audio] {
    return audio.micAuthorization.status() == platform::MicAuthorization::Status::notDetermined;
  };
  services.requestMicAccess = [&audio](std::function<void(bool)> done) {
    audio.micAuthorization.request(std::move(done));
  };
  services.anotherInstanceRunning = [holdsLock, lockFile] {
    // Which copies, so that a clean-up left out can be traced to them.
    const auto sharing = RecordingsStore::copiesSharingTheFolder();
    if (!sharing.empty()) {
      const platform::ProcProcessInfo info;
      std::string who;
      for (const std::int32_t pid : sharing) {
        const auto exe = info.executablePath(pid);
        who += (who.empty() ? "" : ", ") + std::to_string(pid) + " " + (exe.ok() ? exe.path : std::string("?"));
      }
      shellLog("single: папку данных делят копии: " + who);
      return true;
    }
    return !holdsLock && SingleInstance::lockHolder(lockFile).has_value();
  };
  services.copyThatRecords = [lockFile, holdsLock] { return copyThatRecords(lockFile, holdsLock); };
  services.markRecording = [lockFile] { return SingleInstance::holdNamed(recordingMarkOf(lockFile)); };
  services.ownPid = static_cast<std::int32_t>(::getpid());
  services.startedWithoutArguments = argc == 1;
  services.version = info("CFBundleShortVersionString");
  services.build = info("CFBundleVersion");
  services.builtAt = executableBuiltAt();
  services.singleInstanceProblem = singleInstanceProblem;

  AppDelegate delegate(std::move(services), alerts);
  running = &delegate;
  ui.setQuestionAnswers(&answers.attach(delegate));

  SingleInstance::Listener listener(
      [&delegate](const std::string& build) { delegate.reveal(build); },
      [&web](const std::string& address) {
        if (!web.deliverCallback(address)) shellLog("вход: адрес возврата пришёл без ожидающего входа");
      });
  // From the moment quitting starts, a new start is answered by no one: the
  // mark tells it this copy is on its way out, and it waits for the lock
  // instead of asking this copy to show its icon.
  const auto quit = [&listener, holdsLock, &lockFile] {
    Telemetry::quitWithin(kQuitReportSeconds);
    if (holdsLock) SingleInstance::markQuitting(lockFile);
    listener.close();
    QApplication::quit();
  };
  // The desktop entry's actions: from a later start, or the one this copy
  // was started with.
  const auto entryAction = [&ui](const std::string& action) {
    shellLog("действие ярлыка: " + action);
    if (action == "record") ui.toggleRecording();
  };
  listener.setActionHandler(entryAction);
  delegate.requestQuit = quit;
  if (holdsLock || singleInstanceProblem) {
    std::string why;
    if (!listener.takeOver(early, &why) && !listener.listen(SingleInstance::socketPath(), &why)) {
      shellLog("single: сокет не поднят: " + why);
    }
  }
  // Provider sign-ins come back through the desktop's scheme handler.
  if (folders && !executablePath().empty()) {
    switch (platform::installSchemeHandler(executablePath().string(), "quorbel", *folders)) {
      case platform::SchemeHandlerInstall::done:
      case platform::SchemeHandlerInstall::installed:
        break;
      case platform::SchemeHandlerInstall::listUnreadable:
        shellLog("вход: mimeapps.list не читается, оставлен как есть; обработчик адресов quorbel не установлен");
        break;
      case platform::SchemeHandlerInstall::failed:
        shellLog("вход: обработчик адресов quorbel: не установлен");
        break;
    }
    // An installed copy's icon is in the system's theme already; a copy of
    // ours in the user's would only shadow it.
    if (!platform::findThemeIcon(folders->dataDirs, views::AppIcon::themeName) &&
        !platform::installThemeIcon(folders->dataHome, views::AppIcon::themeName,
                                    views::AppIcon::svg())) {
      shellLog("значок приложения: не установлен в тему hicolor");
    }
  }
  platform::TerminationSignals termination(quit);

  // A copy without the lock sends its queue once no other copy does: the
  // one that sent it may quit at any time.
  platform::TimerHandle senderWatch;
  if (!holdsLock) {
    senderWatch = main.repeating(kSenderWatchSeconds, [&uploader, lockFile, other = copyThatSends(lockFile)]() mutable {
      const auto now = copyThatSends(lockFile);
      if (other && !now) {
        shellLog("копия, отправлявшая очередь, ушла: очередь отправляет эта");
        uploader.flushQueue();
      }
      other = now;
    });
  }
  std::vector<platform::TimerHandle> timeline;
  // An audio server that answers after the start makes recording possible:
  // the permissions section and the telemetry snapshot learn it at once.
  platform::TimerHandle serverWatch;
  if (!platform::AudioSystem::serverAnswers()) {
    serverWatch = main.repeating(1.0, [&tray, &serverWatch] {
      if (!platform::AudioSystem::serverAnswers()) return;
      serverWatch.cancel();
      tray.permissions().refresh();
    });
  }
  main.post([&] {
    delegate.applicationDidFinishLaunching();
    listener.handOnEarly();
    if (argc == 1) ui.revealProgram();
    if (sim) timeline = platform::playSimTimeline(*sim->world, sim->timeline, main);
    if (road.kind == Road::Kind::callback && !web.deliverCallback(road.callback)) {
      shellLog("вход: адрес возврата пришёл без ожидающего входа");
    }
    if (road.kind == Road::Kind::action) entryAction(road.action);
  });
  QApplication::exec();
  quitting.request_stop();
  listener.close();
  // An answer to a question left on the screen would reach nobody once this
  // copy is gone: they go with it, and count as not asked.
  notifications->withdrawAnswerable(kQuitWithdrawSeconds);

  for (auto& step : timeline) step.cancel();
  serverWatch.cancel();
  senderWatch.cancel();
  delegate.applicationWillTerminate();
  if (sim) sim->world->stopRealtimePump();
  accessibilityStart.reset();
  platform::stopAtspiWatch(platform::Accessibility::current());
  return 0;
}

}  // namespace quorbel
