// CTimerEngine: a fixed array of timer slots, a table from timer identifier
// to slot, a queue of free slot numbers, and one timer thread that wakes once
// per pass interval, reads the millisecond tick counter once and fires every
// timer that has come due. Every timer is periodic, on a fixed-rate schedule:
// each period is measured from the previous due time, a timer fires at most
// once per pass, and one that has fallen behind catches up one firing per
// pass without dropping any.
//
// Thread safety. Callers' threads (SetTimer, KillTimer, the settings) and the
// timer thread (the passes and every callback) meet under one engine lock,
// the recursive lock of the free-slot queue. A pass holds it while it walks
// the table and releases it around each callback, so that a callback may
// call SetTimer and KillTimer of its own engine, and a KillTimer from another
// thread never waits for a running callback (which may therefore still
// complete after KillTimer returned). Only passes take nodes out of the
// table, and a pass takes its next node before it fires the current one, so
// releasing the lock never loses its place: a timer registered meanwhile goes
// to the front of the in-use list and is first visited by the next pass; a
// timer killed meanwhile fires no more.
//
// Start, Stop and Destroy are called by one controlling thread, never from a
// callback of the same engine (Stop waits for the timer thread to end).
#ifndef VL_TIMER_TIMER_ENGINE_H_
#define VL_TIMER_TIMER_ENGINE_H_

#include <atomic>
#include <cstdint>

#include "base/worker_thread.h"
#include "timer/hash_map.h"
#include "timer/int_queue.h"
#include "timer/timer_api.h"
#include "timer/timer_slot.h"

class CTimerSlot;

class CTimerEngine {
public:
    static constexpr int kDefaultSlots = 256;
    static constexpr int kDefaultPassInterval = 50;  // ms
    static constexpr int kTimeCritical = 15;          // Win32 level of the timer thread
    // Results of Start beside 1.
    static constexpr int kNoStorage = -2;  // the slots, the table, the queue or its lock could not be had
    static constexpr int kNoThread = -3;   // the timer thread could not be created

    // An empty table, a free-slot queue of capacity 64, the thread record
    // (no thread yet), and the last identifier 0.
    CTimerEngine();
    // Stops the thread (again: harmless after Stop) and frees everything.
    // REQUIRES: no pass is running. An engine whose callback may have
    // outlived Stop is disposed of with Destroy instead.
    virtual ~CTimerEngine();

    CTimerEngine(const CTimerEngine&) = delete;
    CTimerEngine& operator=(const CTimerEngine&) = delete;

    // Builds `slotCount` slots (0 means 256) and their table and queue, then
    // starts the timer thread at the time-critical level with the given pass
    // interval; the first pass runs at once. Returns 1; kNoStorage or
    // kNoThread when the storage or the thread cannot be had, and the engine
    // is then left as constructed; 0 when the engine was started before. A
    // negative slotCount starts the thread without slots: every SetTimer
    // gives -1.
    int Start(int slotCount, int passInterval = kDefaultPassInterval);

    // The pass interval in ms: 0 runs passes back to back, -1 waits until
    // the engine is stopped. The thread uses it from its next wait; a thread
    // already waiting forever is not woken by a change. 1.
    int SetMinPeriod(int milliseconds);

    // The timer thread's priority (Win32 levels, applied as nice values); a
    // failure is ignored. 1.
    int SetPriority(int priority);

    // The identifier handed out last; the next timer gets the one after it.
    // 1.
    int SetNextId(int value);

    // Registers a periodic timer of `period` ms, due first one period from
    // now; `callback` is called on the timer thread with (identifier, 0,
    // user, 0, 0). Returns the identifier (1..0x7FFFFFFF, after the last one
    // handed out, skipping identifiers still in the table), or -1 when no
    // slot is free or the engine is not running. A null callback gives a
    // valid identifier whose timer never fires and is collected by the next
    // pass.
    int SetTimer(std::uint32_t period, TIMER_CALLBACK callback, unsigned long user);

    // 1 when `id` is in the table: the timer is marked killed and fires no
    // more; its identifier stays taken until the next pass collects it (a
    // second kill before that also gives 1). 0 for an identifier not in the
    // table, and for 0.
    int KillTimer(std::uint32_t id);

    // One pass: fires every due timer (newest registration first, all
    // against one reading of the tick counter) and collects killed ones. 1.
    // Called by the timer thread; a test may call it instead while the
    // thread waits forever. REQUIRES: one pass at a time.
    int RunPass();

    // Stops the timer thread (waiting at most 3000 ms for it) and frees the
    // tables. When a callback still runs after that wait, the tables are left
    // to the timer thread, which frees them once the callback returns and
    // calls nothing more. 1.
    int Stop();

    // Stop, then delete. When a callback outlived the stop wait, the engine
    // is handed to its timer thread instead, which deletes it once that
    // callback returns. Null is ignored.
    static void Destroy(CTimerEngine* engine);

    // Passes completed so far (for tests and measurements).
    std::uint64_t PassCount() const { return m_passes.load(std::memory_order_acquire); }
    // Slots built by Start (0 before, and after Stop).
    int SlotCount();
    // The number of the slot holding `id` (also a killed timer not yet
    // collected), or -1 (for tests and measurements).
    int SlotOf(std::uint32_t id);

private:
    static std::int32_t Routine(WorkerThreadRec* record);
    // A pass; -1 when the engine has been stopped (the thread then ends).
    int Pass();
    // REQUIRES: the engine lock; no pass is running.
    void FreeTablesLocked();
    CCritSec& Lock() { return m_freeSlots.GetLock(); }

    CTimerSlot* m_slots = nullptr;
    CHashMap m_table;
    CIntQueue m_freeSlots;
    std::int32_t m_nextId = 0;
    WorkerThreadRec m_thread;

    int m_slotCount = 0;
    bool m_started = false;
    bool m_stopped = false;      // set by Stop; no pass fires after it
    bool m_passRunning = false;  // a pass is between its start and its end
    bool m_orphaned = false;     // Destroy left the engine to its timer thread
    bool m_threadDone = false;   // a pass found the engine stopped: the thread calls no more
    bool m_threadReleased = false;
    bool m_slackSet = false;     // timer thread only
    std::atomic<std::uint64_t> m_passes{0};
};

#endif  // VL_TIMER_TIMER_ENGINE_H_
