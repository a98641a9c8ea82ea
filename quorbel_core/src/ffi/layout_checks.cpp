// The records cross the C interface by value: their layout is part of it.
#include <cstddef>

#include "quorbel/qor.h"

static_assert(sizeof(bool) == 1);

static_assert(offsetof(QorEvent, kind) == 0);
static_assert(offsetof(QorEvent, app) == 8);
static_assert(offsetof(QorEvent, duration_secs) == 16);
static_assert(sizeof(QorEvent) == 24);

static_assert(offsetof(QorMeta, judge) == 0);
static_assert(offsetof(QorMeta, site_kind) == 4);
static_assert(offsetof(QorMeta, source) == 8);
static_assert(offsetof(QorMeta, site) == 16);
static_assert(sizeof(QorMeta) == 24);

static_assert(offsetof(QorVerdict, verdict) == 0);
static_assert(offsetof(QorVerdict, fell_back) == 4);
static_assert(offsetof(QorVerdict, mic_speech_secs) == 8);
static_assert(offsetof(QorVerdict, sys_speech_secs) == 16);
static_assert(offsetof(QorVerdict, turns) == 24);
static_assert(offsetof(QorVerdict, echo) == 28);
static_assert(offsetof(QorVerdict, frames) == 32);
static_assert(sizeof(QorVerdict) == 40);

static_assert(offsetof(QorSiteState, state) == 0);
static_assert(offsetof(QorSiteState, site) == 8);
static_assert(sizeof(QorSiteState) == 16);
