#include "desktop/shell/calendar_link.h"

#include "desktop/capture/recording_meta.h"
#include "desktop/capture/recordings_store.h"
#include "desktop/capture/sidecar_file.h"
#include "desktop/services/loc.h"
#include "platform/ids/uuid_text.h"

namespace quorbel::CalendarLink {

namespace {

platform::NotificationAction notThis() {
  return {kNotThis, Loc::string("cal.notThisMeeting"), 0};
}

void notify(const std::string& body, const std::string& category, const std::filesystem::path& url,
            const Ports& ports) {
  if (!ports.post) return;
  platform::NotificationRequest request;
  request.identifier = platform::newUuidText();
  request.content.title = Loc::string("cal.recordingTitle");
  request.content.body = body;
  request.content.categoryIdentifier = category;
  request.content.userInfo = {{"file", url.filename().string()}};
  ports.post(std::move(request));
}

}  // namespace

void noteStart(const std::filesystem::path& url, const std::string& kind, const std::string& app,
               std::chrono::system_clock::time_point startedAt) {
  updateMeta(url, [&](RecordingMeta& meta) {
    meta.startedAt = metaDate(startedAt);
    meta.sourceKind = kind;
    meta.sourceApp = app;
  });
}

MeetingOutcome decide(const std::filesystem::path& url, const std::optional<MeetingMatch>& match) {
  if (!match) return {};
  const std::vector<MeetingCandidate> candidates = match->candidates.value_or(std::vector<MeetingCandidate>{});
  if (match->askUser.value_or(false) && candidates.size() >= 2) {
    return {MeetingOutcome::Kind::choose, candidates, {}};
  }
  if (!match->pick || match->pick->empty() || candidates.empty()) return {};
  const MeetingCandidate* chosen = &candidates.front();
  for (const auto& candidate : candidates) {
    if (candidate.eventID == *match->pick) {
      chosen = &candidate;
      break;
    }
  }
  updateMeta(url, [chosen](RecordingMeta& meta) {
    meta.name = chosen->title;
    meta.eventID = chosen->eventID;
  });
  return {MeetingOutcome::Kind::linked, {}, chosen->title};
}

platform::NotificationCategory choiceCategory(const std::vector<MeetingCandidate>& candidates,
                                              const std::filesystem::path& url) {
  platform::NotificationCategory category;
  category.identifier = std::string(kCategory) + "." + url.stem().string();
  for (std::size_t i = 0; i < candidates.size() && i < 2; ++i) {
    category.actions.push_back({kPickPrefix + candidates[i].eventID, candidates[i].title, 0});
  }
  category.actions.push_back(notThis());
  return category;
}

void resolve(const std::filesystem::path& url, const std::string& kind, const std::string& app,
             std::chrono::system_clock::time_point startedAt, const Ports& ports) {
  noteStart(url, kind, app, startedAt);
  if (!ports.ask) return;
  ports.ask(kind, app, startedAt, [url, ports](std::optional<MeetingMatch> match) {
    const MeetingOutcome outcome = decide(url, match);
    switch (outcome.kind) {
      case MeetingOutcome::Kind::choose: {
        auto category = choiceCategory(outcome.candidates, url);
        const std::string identifier = category.identifier;
        if (ports.registerCategory) ports.registerCategory(std::move(category));
        notify(Loc::string("cal.whichMeeting"), identifier, url, ports);
        break;
      }
      case MeetingOutcome::Kind::linked:
        notify(outcome.title, kCategory, url, ports);
        break;
      case MeetingOutcome::Kind::unlinked:
        break;
    }
  });
}

void applyChoice(const std::string& actionID, const std::string& fileName,
                 const RecordingsStore& store) {
  // The name comes back from outside the process: a plain file name only.
  if (fileName.empty() || fileName == "." || fileName == ".." ||
      fileName.find('/') != std::string::npos || fileName.find('\0') != std::string::npos) {
    return;
  }
  const std::filesystem::path url = store.directory() / fileName;
  // A recording that is gone (sent, set aside, discarded) gets no new sidecar.
  if (!readMeta(url)) return;
  const std::string pick = kPickPrefix;
  updateMeta(url, [&](RecordingMeta& meta) {
    if (actionID == kNotThis) {
      meta.name.clear();
      meta.eventID.clear();
    } else if (actionID.rfind(pick, 0) == 0) {
      meta.eventID = actionID.substr(pick.size());
    }
  });
}

}  // namespace quorbel::CalendarLink
