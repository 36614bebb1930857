// The exported interface of libbrisktick.so: two timer engines (TIM_*, 50 ms
// passes; TMM_*, 1 ms passes) firing periodic callbacks on their own timer
// thread, and two classes whose virtual onTimer is called when their timer
// fires. Valid C++11 and later.
#ifndef VL_TIMER_TIMER_API_H_
#define VL_TIMER_TIMER_API_H_

/* the timer callback's calling convention: __stdcall (CALLBACK) on Windows, the default elsewhere */
#if defined(_WIN32)
#define TIMER_CALLCONV __stdcall
#else
#define TIMER_CALLCONV
#endif

/* the multimedia-timer callback shape: id, message, user, two reserved */
typedef void (TIMER_CALLCONV *TIMER_CALLBACK)(unsigned int id, unsigned int msg,
                               unsigned long user, unsigned long reserved1,
                               unsigned long reserved2);

#ifdef __cplusplus
extern "C" {
#endif
int TIM_Init(int slotCount);
int TIM_UnInit(void);
int TIM_SetTimer(unsigned int period, TIMER_CALLBACK callback, unsigned long user);
int TIM_KillTimer(unsigned int id);
int TIM_SetMinPeriod(int milliseconds);
int TIM_SetPriority(int priority);
int TMM_Init(int slotCount);
int TMM_UnInit(void);
int TMM_SetTimer(unsigned int period, TIMER_CALLBACK callback, unsigned long user);
int TMM_KillTimer(unsigned int id);
#ifdef __cplusplus
}

// Registers its timers with the TMM engine (1 ms passes). The host calls
// TMM_Init first, kills every timer of an object before destroying it, and
// overrides onTimer, which runs on the engine's timer thread.
class CMMTimer {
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

// The same shape on the TIM engine (50 ms passes unless changed).
class CBrisktick {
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
