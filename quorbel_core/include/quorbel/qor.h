/*
 * The decision core's C interface.
 *
 * Handles are opaque and made and destroyed by their own new/free pair.
 * Strings passed in are NUL-terminated and read as UTF-8; invalid sequences
 * read as U+FFFD and the core keeps no pointer of the caller's. Every string
 * handed out belongs to the caller and is released with qor_string_free and
 * nothing else. A string that would contain a NUL byte is handed out as null
 * (the app of a QorEvent as the empty string instead). Null handles and null
 * strings give neutral results; nothing reports an error. A fault inside the
 * core runs the panic handler and aborts the process.
 *
 * Every call on one watcher comes from one thread; different handles are
 * independent. The panic handler and the self-test switch are process-wide
 * and set once, at start.
 */
#ifndef QUORBEL_QOR_H
#define QUORBEL_QOR_H

#include <stdint.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QorWatcher QorWatcher;
typedef struct QorTalkMeter QorTalkMeter;

/* Event kinds of qor_watcher_observe. */
enum {
  QOR_EVENT_NONE = 0,
  QOR_EVENT_STARTED = 1,
  QOR_EVENT_ENDED = 2,
  QOR_EVENT_HOLDER_LEFT = 3,
  QOR_EVENT_RELEASE_DEVICE = 4,
  QOR_EVENT_RESUMED = 5
};

/* Verdicts of qor_decide_session and qor_decide. */
enum { QOR_VERDICT_KEEP = 0, QOR_VERDICT_TOO_SHORT = 1, QOR_VERDICT_SILENT = 2, QOR_VERDICT_NOT_CALL = 3 };

/* Choices: any value other than these two means none. */
enum { QOR_CHOICE_NONE = 0, QOR_CHOICE_RECORD = 1, QOR_CHOICE_NEVER = 2 };

/* Application kinds of qor_app_kind and roles of qor_app_kind_with_choice. */
enum { QOR_APP_OTHER = 0, QOR_APP_CALL = 1, QOR_APP_NOT_CALL = 2, QOR_APP_MESSENGER = 3 };

/* Browser families of qor_browser_family: how a browser's window is read. */
enum { QOR_BROWSER_NONE = 0, QOR_BROWSER_CHROMIUM = 1, QOR_BROWSER_FIREFOX = 2, QOR_BROWSER_SAFARI = 3 };

/* Site kinds of QorMeta.site_kind and QorSiteState.state; -1 is none. */
enum { QOR_SITE_UNKNOWN = 0, QOR_SITE_CALL = 1, QOR_SITE_NOT_CALL = 2, QOR_SITE_MESSENGER = 3 };

/* Judges of a session: any value other than these two is the plain rule. */
enum { QOR_JUDGE_PLAIN = 0, QOR_JUDGE_TALK = 1, QOR_JUDGE_NOT_CALL = 2 };

typedef struct QorEvent {
  int32_t kind;         /* QOR_EVENT_* */
  char* app;            /* kind 1: the holder's name (caller frees); null otherwise */
  double duration_secs; /* kind 2: the session's length; 0 otherwise */
} QorEvent;

typedef struct QorMeta {
  int32_t judge;     /* QOR_JUDGE_*; -1 without a session */
  int32_t site_kind; /* QOR_SITE_*; -1 without a site */
  int32_t source;    /* 0 marker, 1 title, 2 active tab; -1 none */
  char* site;        /* caller frees; null when none */
} QorMeta;

typedef struct QorVerdict {
  int32_t verdict; /* QOR_VERDICT_* */
  bool fell_back;  /* the talk rule lacked frames and the plain rule decided */
  double mic_speech_secs;
  double sys_speech_secs;
  uint32_t turns;
  bool echo;
  uint64_t frames; /* 50 ms windows the meter received */
} QorVerdict;

typedef struct QorSiteState {
  int32_t state; /* QOR_SITE_* of the marker site; -1 when there is none */
  char* site;    /* caller frees; null when none */
} QorSiteState;

typedef void (*QorPanicHandler)(const char* text);

/* The session watcher. */
QorWatcher* qor_watcher_new(void);
void qor_watcher_free(QorWatcher* watcher);
QorEvent qor_watcher_observe(QorWatcher* watcher, const char* holder, bool raw_output, double now);
QorMeta qor_watcher_meta(const QorWatcher* watcher);
/* True when nothing the watcher knows changes with time alone (no session, no
   holder, no choice for this time only waiting to lapse): observing nobody
   again may wait until something else changes. False for a null watcher. */
bool qor_watcher_at_rest(const QorWatcher* watcher);
void qor_watcher_reset_session(QorWatcher* watcher);
void qor_watcher_set_choice(QorWatcher* watcher, const char* app, int32_t choice);
void qor_watcher_set_once_choice(QorWatcher* watcher, const char* app, int32_t choice);
void qor_watcher_set_site_choice(QorWatcher* watcher, const char* site, int32_t choice);
void qor_watcher_set_once_site_choice(QorWatcher* watcher, const char* site, int32_t choice);
void qor_watcher_set_context_supported(QorWatcher* watcher, bool supported);
uint64_t qor_watcher_take_context_request(QorWatcher* watcher, double now);
void qor_watcher_set_context(QorWatcher* watcher, uint64_t token, bool read, const char* tabs, int32_t selected,
                             const char* address, bool address_focused, double now);
QorSiteState qor_watcher_site_state(const QorWatcher* watcher);

/* The talk meter of one recording. */
QorTalkMeter* qor_talk_new(void);
void qor_talk_free(QorTalkMeter* meter);
void qor_talk_push(QorTalkMeter* meter, float mic_level, float sys_level);
void qor_talk_pause(QorTalkMeter* meter);

/* Verdicts. */
QorVerdict qor_decide_session(int32_t judge, bool mic_heard, bool sys_heard, QorTalkMeter* meter, double secs);
int32_t qor_decide(bool mic_heard, bool sys_heard, double secs);

/* Applications. */
int32_t qor_app_kind(const char* name);
int32_t qor_app_kind_with_choice(const char* name, int32_t choice);
bool qor_is_browser(const char* name);
int32_t qor_browser_family(const char* name);
bool qor_should_ask_app(const char* app, int32_t choice, int32_t asked, bool semi, double recorded_secs);

/* Sites. */
char* qor_normalize_site(const char* text);
bool qor_should_ask_site(const char* site, int32_t choice, int32_t asks, bool semi, bool suppress,
                         double recorded_secs, double since_last_secs);
char* qor_site_fingerprint(const char* site, const char* salt);
char* qor_site_for_telemetry(const char* site);
char* qor_site_service_name(const char* site);
char* qor_catalog_not_call(void);
void qor_enable_selftest_sites(bool on);

/* Process-wide. */
void qor_set_panic_handler(QorPanicHandler handler);
void qor_string_free(char* s);

#ifdef __cplusplus
}
#endif

#endif /* QUORBEL_QOR_H */
