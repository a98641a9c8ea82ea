#include "desktop/detection/desktop_facts.h"

#include "platform/audio/audio_system.h"

namespace quorbel {

const platform::AudioHal& DesktopFacts::audio() const {
  return hal != nullptr ? *hal : platform::AudioSystem::current().hal;
}

const platform::ProcessInfo& DesktopFacts::processes() const {
  return process != nullptr ? *process : platform::ProcessInfo::current();
}

const platform::RunningApplications& DesktopFacts::applications() const {
  return apps != nullptr ? *apps : platform::RunningApplications::current();
}

platform::Accessibility& DesktopFacts::ax() const {
  return accessibility != nullptr ? *accessibility : platform::Accessibility::current();
}

const platform::Clock& DesktopFacts::time() const {
  return clock != nullptr ? *clock : platform::SystemClock::shared();
}

}  // namespace quorbel
