/* Compiled as C11: the public header must be plain C. */
#include <stddef.h>

#include "quorbel/qor.h"

_Static_assert(sizeof(QorEvent) == 24 && offsetof(QorEvent, app) == 8 && offsetof(QorEvent, duration_secs) == 16,
               "QorEvent layout");
_Static_assert(sizeof(QorMeta) == 24 && offsetof(QorMeta, source) == 8 && offsetof(QorMeta, site) == 16,
               "QorMeta layout");
_Static_assert(sizeof(QorVerdict) == 40 && offsetof(QorVerdict, fell_back) == 4 && offsetof(QorVerdict, turns) == 24 &&
                   offsetof(QorVerdict, echo) == 28 && offsetof(QorVerdict, frames) == 32,
               "QorVerdict layout");
_Static_assert(sizeof(QorSiteState) == 16 && offsetof(QorSiteState, site) == 8, "QorSiteState layout");

int qor_c_header_round_trip(void);

/* One call from C: a call application starts and ends; answers 0 when every
   answer is as expected. */
int qor_c_header_round_trip(void) {
  int failures = 0;
  QorWatcher* watcher = qor_watcher_new();
  QorEvent started = qor_watcher_observe(watcher, "us.zoom.xos", false, 0.0);
  if (started.kind != QOR_EVENT_STARTED || started.app == NULL) failures++;
  qor_string_free(started.app);
  QorEvent ended = qor_watcher_observe(watcher, "com.microsoft.teams2", false, 1.0);
  if (ended.kind != QOR_EVENT_ENDED || ended.app != NULL || ended.duration_secs != 0.0) failures++;
  QorMeta meta = qor_watcher_meta(watcher);
  if (meta.judge != QOR_JUDGE_PLAIN || meta.site_kind != -1 || meta.site != NULL) failures++;
  qor_watcher_free(watcher);

  QorTalkMeter* meter = qor_talk_new();
  qor_talk_push(meter, 0.1f, 0.1f);
  QorVerdict verdict = qor_decide_session(QOR_JUDGE_TALK, true, true, meter, 20.0);
  if (verdict.verdict != QOR_VERDICT_KEEP || !verdict.fell_back || verdict.frames != 1) failures++;
  qor_talk_free(meter);
  return failures;
}
