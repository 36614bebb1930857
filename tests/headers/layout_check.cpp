// Compiled, never run: the caller-visible records keep their sizes and
// offsets in every build the headers serve (64-bit, and 32-bit with -m32).
#include <stddef.h>

#include "pipe/pipe_api.h"
#include "pipe/pipe_ext.h"
#include "timer/timer_api.h"

static_assert(sizeof(PIPE_EVENT_RECORD) == 624, "event record is 624 bytes");
static_assert(offsetof(PIPE_EVENT_RECORD, et) == 8, "et at 8");
static_assert(offsetof(PIPE_EVENT_RECORD, eh) == 12, "eh at 12");
static_assert(offsetof(PIPE_EVENT_RECORD, rt) == 16, "rt at 16");
static_assert(offsetof(PIPE_EVENT_RECORD, pm) == 20, "pm at 20");
static_assert(offsetof(PIPE_EVENT_RECORD, dt) == 24, "dt at 24");
static_assert(sizeof(PIPE_RATE_RECORD) == 16, "rate record is 16 bytes");
static_assert(offsetof(PIPE_RATE_RECORD, s) == 4, "s at 4");
static_assert(offsetof(PIPE_DATA_RECORD, dt) == sizeof(void*), "dt follows tp, pointer-aligned");
static_assert(sizeof(PIPE_DATA_RECORD) == 2 * sizeof(void*), "tp and a pointer");
static_assert(sizeof(PIPE_SET_INFO) == 256 + 12, "a set's name, then three ints");
static_assert(offsetof(PIPE_SET_INFO, global) == 256, "global after the name");
// The user values carry an object's address on every ABI.
static_assert(sizeof(intptr_t) == sizeof(void*), "callback user value holds a pointer");
static_assert(sizeof(unsigned long) == sizeof(void*), "timer user value holds a pointer");
#if defined(__i386__)
static_assert(sizeof(PIPE_DATA_RECORD) == 8, "32-bit data record is 8 bytes");
#endif
