#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/fake_error_tracker.h"
#include "tests/support/fake_ingest.h"
#include "tests/support/loopback_server.h"

namespace quorbel::devserver {

// The application's servers on 127.0.0.1, for the demo and the end-to-end
// tests: the auth service (password sign-in, refresh, me), the API
// (recordings, capture choices, calendar match), the ingest service with
// its object storage, and the error tracker, plus a state page.
//
// One account, given at start. Tokens are random per run and checked on
// every API call; the ingest takes uploads only with a recording's upload
// token and stores what it receives under `storeDir`.
class DevServer {
 public:
  // The longest body the auth service and the API take: their requests are
  // small JSON documents.
  static constexpr std::uint64_t kMaxRequestBytes = std::uint64_t{1} << 20;

  struct Options {
    std::filesystem::path storeDir;
    std::string email = "demo@quorbel.example";
    std::string password;  // required
    std::int64_t partSize = 256 * 1024;
    std::int64_t accessLifetime = 3600;
  };

  explicit DevServer(Options options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Base addresses, as the running copy's info file names them.
  std::string authBase() const;
  std::string apiBase() const;
  std::string ingestBase() const;
  std::string trackerDSN() const;
  // Random per run: the state page and "/state.json" answer only a request
  // with "Authorization: Bearer <secret>".
  const std::string& secret() const { return secret_; }
  // The info keys that point a running copy at this server.
  nlohmann::json bundleInfo() const;

  // What arrived: every assembled object with its size and SHA-256, the
  // recordings created, and the tracker's events (type, message, op).
  nlohmann::json state() const;
  std::string statePage() const;

  test::FakeIngest& ingest() { return ingest_; }
  test::FakeErrorTracker& tracker() { return tracker_; }
  test::LoopbackServer& api() { return api_; }

 private:
  test::ScriptedResponse login(const test::RecordedRequest& request);
  test::ScriptedResponse refresh(const test::RecordedRequest& request);
  test::ScriptedResponse me(const test::RecordedRequest& request);
  test::ScriptedResponse createRecording(const test::RecordedRequest& request);
  test::ScriptedResponse choices(const test::RecordedRequest& request);
  bool authorised(const test::RecordedRequest& request) const;
  bool holdsSecret(const test::RecordedRequest& request) const;
  test::FakeIngest::Options ingestOptions();
  // With mutex_ held, so that a refresh spends its token and records the
  // successor in one step.
  nlohmann::json issueTokensLocked();

  Options options_;
  std::string secret_;
  // Before the ingest, which asks them from its own threads.
  mutable std::mutex uploadTokensMutex_;
  std::set<std::string> uploadTokens_;
  test::FakeIngest ingest_;
  test::FakeErrorTracker tracker_;

  mutable std::mutex mutex_;
  std::set<std::string> accessTokens_;
  std::set<std::string> refreshTokens_;
  // A rotated refresh token stays good until the one issued for it is first
  // used: a client that died before it kept the answer signs in again with
  // the token it still holds. Both ways, while that successor is unused.
  std::map<std::string, std::string> successorOf_;
  std::map<std::string, std::string> predecessorOf_;
  std::map<std::string, nlohmann::json> recordings_;  // by idempotency key
  nlohmann::json choices_ = nlohmann::json::array();
  // Last: its threads answer from the state above, so it stops before that goes.
  test::LoopbackServer api_;
};

}  // namespace quorbel::devserver
