// timer_api.h -- the interface of libbrisktick.so (version 1.0.0)
//
// Periodic timers. Two independent timer engines, one per family of
// functions: TIM_* (a pass every 50 ms unless changed) and TMM_* (a pass
// every 1 ms). Each engine has one timer thread that wakes once per pass,
// reads the millisecond tick counter once and calls every timer that has
// come due. Two classes, CBrisktick (on TIM_*) and CMMTimer (on TMM_*), turn
// a firing into a virtual call. The functions are valid C (C99) and C++; the
// classes C++11 and later. Link with -lbrisktick (on Windows: brisktick.lib
// for a Microsoft-ABI host, libbrisktick.dll.a for a mingw-w64 host).
//
// Schedule. Every timer is periodic; there is no one-shot timer (a callback
// that wants one shot kills its own timer). A timer of `period` ms set at
// tick t is due at t + period, t + 2 period, ... (a fixed rate: lateness does
// not shift later firings) and fires on the first pass at or after each due
// time, so up to one pass interval late. It fires at most once per pass: a
// period shorter than the pass interval (0 included) fires once per pass,
// and a timer that fell k periods behind (a slow callback, a busy machine)
// fires on each of the next k passes until it has caught up; no firing is
// dropped. Within one pass, due timers fire newest first.
//
// Threads. All callbacks of an engine run on its timer thread, one after
// another (a slow callback delays every timer of its engine), at the
// time-critical priority unless changed. Init and UnInit of a family must
// not overlap with any other call of that family (the host serialises
// them); every other call may come from any thread, callbacks included: a
// callback may set and kill timers of either family. UnInit must not be
// called from a callback of its own family (it waits for that thread).
//
// Results are int; no call throws.
#ifndef VL_TIMER_TIMER_API_H_
#define VL_TIMER_TIMER_API_H_

/* the timer callback's calling convention: __stdcall (CALLBACK) on Windows, the default elsewhere */
#if defined(_WIN32)
#define TIMER_CALLCONV __stdcall
#else
#define TIMER_CALLCONV
#endif

/* A Windows host imports the classes from brisktick.dll, which exports them
   twice: in the Microsoft C++ ABI (__thiscall, the Microsoft names and
   virtual-table layout, with run-time type information) for hosts of a
   Microsoft compiler or of clang's *-windows-msvc targets, and in GCC's for
   mingw-w64 hosts. The library's own build defines VL_BRISKTICK_BUILD.
   Nothing on Linux. */
#if defined(_WIN32) && !defined(VL_BRISKTICK_BUILD)
#define BRISKTICK_CLASS __declspec(dllimport)
#else
#define BRISKTICK_CLASS
#endif

/* the multimedia-timer callback shape: id, message, user, two reserved */
typedef void (TIMER_CALLCONV *TIMER_CALLBACK)(unsigned int id, unsigned int msg,
                               unsigned long user, unsigned long reserved1,
                               unsigned long reserved2);

// The timer callback: called on the engine's timer thread as
// callback(id, 0, user, 0, 0) each time the timer `id` fires, `user` being
// the value given to SetTimer (pointer-sized: an object's address fits).
// The same function may serve many timers; `id` tells them apart.

#ifdef __cplusplus
extern "C" {
#endif

// Creates the TIM engine and starts its timer thread (pass interval 50 ms,
// time-critical priority; the first pass runs at once). `slotCount` is the
// number of timers that can live at once; 0 means 256; a negative count
// gives an engine without slots, on which every TIM_SetTimer returns -1.
// Returns 1; 0 when the TIM engine exists already (nothing changes, not its
// slots nor its settings); -2 when its storage, -3 when its thread cannot be
// had (the family then stays uninitialised and Init may be tried again).
int TIM_Init(int slotCount);

// Stops the TIM timer thread (waiting at most 3000 ms for a callback in
// progress; one still running after that completes safely, and nothing
// fires after it) and destroys the engine with all its timers. A later
// TIM_Init starts a fresh engine whose identifiers start again at 1.
// Returns 1; 0 when there is no TIM engine.
int TIM_UnInit(void);

// Sets a periodic timer of `period` ms (see Schedule), first due one period
// from now, calling `callback` with `user`. Returns the timer's identifier,
// 1 to 0x7FFFFFFF (counting up from the last one handed out, wrapping to 1,
// skipping identifiers still in use); -1 when there is no TIM engine or all
// its slots are taken (a killed timer's slot is free again only after the
// next pass). A null callback gives an identifier whose timer never fires and
// is removed by the next pass.
int TIM_SetTimer(unsigned int period, TIMER_CALLBACK callback, unsigned long user);

// Kills the timer `id`: it fires no more, though a firing already under way
// on the timer thread may complete after this returns (KillTimer does not
// wait for it; from the timer's own callback it is final). The identifier
// stays taken until the next pass. Returns 1 (also for a second kill before
// that pass); 0 for 0 and for an identifier the engine does not hold; -1 when
// there is no TIM engine. Identifiers of the TMM family mean nothing here.
int TIM_KillTimer(unsigned int id);

// Sets the TIM pass interval in ms, used from the thread's next wait: the
// resolution of every TIM timer. 0 runs passes back to back (a busy thread);
// -1 waits until the engine is stopped, and a later change does not wake
// the thread. Returns 1; -1 when there is no TIM engine.
int TIM_SetMinPeriod(int milliseconds);

// Sets the TIM timer thread's priority, a Win32 level: -15 idle, -2 to 2
// lowest to highest, 15 time-critical (the default). On Linux the level
// becomes a nice value of the thread (time-critical: the lowest the process
// may set), never a real-time policy; a level the process may not set is
// ignored. Returns 1; -1 when there is no TIM engine.
int TIM_SetPriority(int priority);

// The TMM family: as the TIM functions of the same name, on the TMM engine,
// which passes every 1 ms at the time-critical priority and hands out
// identifiers from 0x40000001 up, apart from the TIM family's. It has no
// functions for the pass interval or the priority.
int TMM_Init(int slotCount);
int TMM_UnInit(void);
int TMM_SetTimer(unsigned int period, TIMER_CALLBACK callback, unsigned long user);
int TMM_KillTimer(unsigned int id);

#ifdef __cplusplus
}

// A timer object on the TMM engine (1 ms passes). Derive from it and
// override onTimer. The object holds nothing: each SetTimer sets one more
// timer whose user value is the object's address, and the host keeps the
// identifiers.
//   SetTimer(period): TMM_SetTimer(period, ...) for this object; returns the
//     identifier, or -1 when TMM_Init was not called or no slot is free.
//   KillTimer(id): 0 when id is 0 (nothing done); otherwise kills the timer
//     (TMM_KillTimer, its result ignored), sets id to 0 and returns 1.
//   onTimer(id): called on the TMM timer thread each time one of the
//     object's timers fires, with its identifier; the result is ignored.
//     The default does nothing and returns 0.
// Call TMM_Init before the first SetTimer. Kill every timer of an object
// before destroying it: the destructor does not, and a timer left alive
// would call a destroyed object. A copy owns no timers (the original's keep
// calling the original).
// Windows: `delete` of an object whose dynamic type is CMMTimer itself (not a
// host's derived class) runs the DLL's deleting destructor, which frees it
// with the DLL's operator delete, that is msvcrt.dll's free(): such objects
// must come from msvcrt.dll's heap (a host of that runtime, or its malloc).
class BRISKTICK_CLASS CMMTimer {
public:
    CMMTimer();
    CMMTimer(const CMMTimer&);
    CMMTimer& operator=(const CMMTimer&);
    virtual ~CMMTimer();
    int SetTimer(unsigned int period);
    int KillTimer(unsigned int& id);
    virtual unsigned int onTimer(unsigned int id);
private:
    static void TIMER_CALLCONV funcTimer(unsigned int id, unsigned int msg, unsigned long user,
                          unsigned long reserved1, unsigned long reserved2);
};

// The same as CMMTimer, on the TIM engine (50 ms passes unless changed):
// SetTimer calls TIM_SetTimer, KillTimer TIM_KillTimer; call TIM_Init first.
class BRISKTICK_CLASS CBrisktick {
public:
    CBrisktick();
    CBrisktick(const CBrisktick&);
    CBrisktick& operator=(const CBrisktick&);
    virtual ~CBrisktick();
    int SetTimer(unsigned int period);
    int KillTimer(unsigned int& id);
    virtual unsigned int onTimer(unsigned int id);
private:
    static void TIMER_CALLCONV funcTimer(unsigned int id, unsigned int msg, unsigned long user,
                          unsigned long reserved1, unsigned long reserved2);
};
#endif

#endif  // VL_TIMER_TIMER_API_H_
