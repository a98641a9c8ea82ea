// The reporter's transport at the end of the application: a report in
// flight is cut short at once, whatever holds it (a tracker that never
// answers, a name that never resolves), and the flushes of a quit share one
// deadline.
#include "desktop/services/envelope_transport.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "desktop/services/error_reporter.h"
#include "tests/support/fake_error_tracker.h"
#include "tests/support/stalling_lookup.h"

namespace quorbel::test {
namespace {

using namespace std::chrono_literals;

// The bound of every wait below: it only turns a transport that waits for
// what holds it into a failure instead of a hang.
constexpr auto kHang = 30s;

const std::string kEnvelope = "{}\n{\"type\":\"event\",\"length\":2}\n{}\n";

TEST(EnvelopeTransportStop, ADestroyedTransportCutsItsReportShortWhateverHoldsIt) {
  FakeErrorTracker tracker;
  tracker.server().hold("POST", "/api/*");
  struct Case {
    const char* name;
    std::string dsn;
    std::function<bool()> held;
  };
  const Case cases[] = {
      {"a tracker that never answers", tracker.dsn(), [&] { return tracker.server().waitForHeld(1, kHang); }},
      {"a name that never resolves", "https://" + tracker.publicKey() + "@tracker.stall.test/42",
       [] { return quorbel_wait_for_stalled_lookups(1, 30000) != 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dsn = SentryDsn::parse(c.dsn);
    ASSERT_TRUE(dsn);
    auto transport = std::make_unique<EnvelopeTransport>(*dsn, "test/1");
    std::promise<bool> told;
    transport->send(kEnvelope, [&told](bool accepted) { told.set_value(accepted); });
    ASSERT_TRUE(c.held());
    EXPECT_FALSE(transport->flush(0ms));
    auto gone = std::async(std::launch::async, [&transport] { transport.reset(); });
    EXPECT_EQ(gone.wait_for(kHang), std::future_status::ready) << "the transport waited for what holds it";
    EXPECT_FALSE(told.get_future().get()) << "a report cut short is not taken";
  }
  quorbel_release_stalled_lookups();
  tracker.server().releaseHeld();
}

TEST(EnvelopeTransportStop, TheFlushesOfAQuitShareOneDeadline) {
  FakeErrorTracker tracker;
  tracker.server().hold("POST", "/api/*");
  auto reporter = ErrorReporter::start({.dsn = tracker.dsn()});
  ASSERT_TRUE(reporter);
  reporter->captureMessage("error", "перед выходом", {});
  ASSERT_TRUE(tracker.server().waitForHeld(1, kHang));

  // The quit's budget is spent: a flush asked for an hour, and the close at
  // exit, end at once, the report still held by the tracker.
  reporter->flushNoLaterThan(std::chrono::steady_clock::now());
  auto flushed = std::async(std::launch::async, [&reporter] { return reporter->flush(1h); });
  ASSERT_EQ(flushed.wait_for(kHang), std::future_status::ready);
  EXPECT_FALSE(flushed.get());
  auto closed = std::async(std::launch::async, [&reporter] { reporter.reset(); });
  EXPECT_EQ(closed.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(tracker.server().waitForHeld(1, 0ms)) << "the tracker never answered";
  tracker.server().releaseHeld();
}

}  // namespace
}  // namespace quorbel::test
