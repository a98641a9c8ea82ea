#include <gtest/gtest.h>

#include <optional>

#include "platform/notify_center/notification_center.h"

namespace quorbel::platform {
namespace {

TEST(NotificationCenter, DeliversByNameUntilTheObservationEnds) {
  NotificationCenter center;
  int queue = 0, other = 0;
  auto a = center.addObserver("quorbel.queueChanged", [&](const std::string&) { ++queue; });
  auto b = center.addObserver("other", [&](const std::string&) { ++other; });
  center.post("quorbel.queueChanged");
  center.post("quorbel.queueChanged");
  EXPECT_EQ(queue, 2);
  EXPECT_EQ(other, 0);
  a.reset();
  center.post("quorbel.queueChanged");
  EXPECT_EQ(queue, 2);
}

TEST(NotificationCenter, ObserversMayRemoveThemselvesAndOthersWhileCalled) {
  NotificationCenter center;
  int first = 0, second = 0;
  NotificationCenter::Observation secondObservation;
  auto firstObservation = center.addObserver("n", [&](const std::string&) {
    ++first;
    secondObservation.reset();
  });
  secondObservation = center.addObserver("n", [&](const std::string&) { ++second; });
  center.post("n");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "removed before its turn";

  std::optional<NotificationCenter::Observation> self;
  int selfCalls = 0;
  self = center.addObserver("s", [&](const std::string&) {
    ++selfCalls;
    self.reset();
  });
  center.post("s");
  center.post("s");
  EXPECT_EQ(selfCalls, 1);
}

TEST(NotificationCenter, AnObservationMayOutliveItsCentre) {
  NotificationCenter::Observation kept;
  {
    NotificationCenter center;
    kept = center.addObserver("n", [](const std::string&) {});
  }
  kept.reset();  // must not touch the gone centre
}

}  // namespace
}  // namespace quorbel::platform
