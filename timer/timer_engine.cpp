#include "timer/timer_engine.h"

#include <new>

#include "os/clock.h"
#include "os/thread.h"

CTimerEngine::CTimerEngine() {
    m_freeSlots.Reserve(CIntQueue::kDefaultCapacity);
    WorkerInit(&m_thread);
}

CTimerEngine::~CTimerEngine() {
    if (!m_threadReleased) WorkerDestroy(&m_thread);
    m_freeSlots.Free();
    m_table.Free();
    delete[] m_slots;
}

int CTimerEngine::Start(int slotCount, int passInterval) {
    if (m_started) return 0;
    // Without its lock the engine would race its own timer thread. The lock
    // is set up at construction (directly: a failure there throws), so this
    // only makes sure of it.
    Lock().InitDirect();
    if (!Lock().IsInitialised()) return kNoStorage;
    if (slotCount == 0) slotCount = kDefaultSlots;

    if (slotCount > 0) {
        // Everything is sized now, so that registering, killing and firing
        // never allocate.
        CTimerSlot* slots = new (std::nothrow) CTimerSlot[static_cast<std::size_t>(slotCount)];
        if (slots == nullptr) return kNoStorage;
        m_table.SetCapacity(slotCount);
        m_table.SetBucketCount(static_cast<std::uint32_t>(slotCount));
        if (m_table.Allocate() != 1 || m_freeSlots.Reserve(slotCount) < 0) {
            m_table.Free();
            delete[] slots;
            return kNoStorage;
        }
        CAutoLock hold(&Lock());
        m_slots = slots;
        m_slotCount = slotCount;
        for (int i = 0; i < slotCount; ++i) {
            m_slots[i].slot = i;
            m_freeSlots.Push(i);  // the first timer takes slot 0, freed slots queue up behind
        }
    }

    WorkerSetRoutine(&m_thread, &CTimerEngine::Routine, this);
    m_thread.waitTimeout = passInterval;
    m_slackSet = false;
    if (WorkerStart(&m_thread) != 1) {
        CAutoLock hold(&Lock());
        FreeTablesLocked();
        m_freeSlots.Free();
        m_freeSlots.Reserve(CIntQueue::kDefaultCapacity);
        return kNoThread;
    }
    m_started = true;
    WorkerSetPriority(&m_thread, kTimeCritical);
    return 1;
}

int CTimerEngine::SetMinPeriod(int milliseconds) {
    CAutoLock hold(&Lock());
    WorkerSetWaitTimeout(&m_thread, milliseconds);
    return 1;
}

int CTimerEngine::SetPriority(int priority) {
    CAutoLock hold(&Lock());
    WorkerSetPriority(&m_thread, priority);
    return 1;
}

int CTimerEngine::SetNextId(int value) {
    CAutoLock hold(&Lock());
    m_nextId = value;
    return 1;
}

int CTimerEngine::SlotCount() {
    CAutoLock hold(&Lock());
    return m_slotCount;
}

int CTimerEngine::SlotOf(std::uint32_t id) {
    CAutoLock hold(&Lock());
    void* value = nullptr;
    if (id == 0 || m_table.Lookup(id, &value) != 1) return -1;
    return static_cast<CTimerSlot*>(value)->slot;
}

int CTimerEngine::SetTimer(std::uint32_t period, TIMER_CALLBACK callback, unsigned long user) {
    CAutoLock hold(&Lock());
    if (m_stopped || m_slots == nullptr) return -1;
    const int number = m_freeSlots.Pop();
    if (number < 0) return -1;

    // 1..0x7FFFFFFF, wrapping to 1; an identifier whose timer is still in
    // the table (live, or killed but not yet collected) is skipped. The table
    // holds fewer identifiers than there are, so this ends.
    std::uint32_t id = static_cast<std::uint32_t>(m_nextId);
    do {
        ++id;
        if (static_cast<std::int32_t>(id) <= 0) id = 1;
    } while (m_table.Find(id) != nullptr);
    m_nextId = static_cast<std::int32_t>(id);

    CTimerSlot& slot = m_slots[number];
    slot.id = id;
    slot.period = period;
    slot.callback = callback;
    slot.user = user;
    slot.due = os::GetTickCount();
    m_table.Insert(id, &slot);
    return static_cast<int>(id);
}

int CTimerEngine::KillTimer(std::uint32_t id) {
    if (id == 0) return 0;
    CAutoLock hold(&Lock());
    void* value = nullptr;
    if (m_table.Lookup(id, &value) != 1) return 0;
    static_cast<CTimerSlot*>(value)->id = 0;
    return 1;
}

int CTimerEngine::RunPass() {
    Pass();
    return 1;
}

int CTimerEngine::Pass() {
    CCritSec& lock = Lock();
    lock.LockDirect();
    if (m_stopped) {
        // A thread that was slow to see the stop: Destroy may have left the
        // engine to it (see there).
        m_threadDone = true;
        const bool orphaned = m_orphaned;
        lock.Unlock();
        if (orphaned) delete this;
        return -1;
    }
    m_passRunning = true;
    const std::uint32_t now = os::GetTickCount();
    for (CHashMap::Node* node = m_table.First(); node != nullptr;) {
        CHashMap::Node* next = CHashMap::Next(node);
        CTimerSlot* slot = static_cast<CTimerSlot*>(node->value);
        if (slot->id != 0 && slot->callback != nullptr) {
            // Unsigned difference: right across the wrap of the tick counter.
            if (now - slot->due >= slot->period) {
                const std::uint32_t id = slot->id;
                const TIMER_CALLBACK callback = slot->callback;
                const unsigned long user = slot->user;
                // Nobody but a pass frees a node or a slot, so both `slot`
                // and `next` stay valid while the lock is let go.
                lock.Unlock();
                callback(id, 0, user, 0, 0);
                lock.LockDirect();
                slot->due += slot->period;
                if (m_stopped) break;
            }
        } else {
            m_table.RemoveNode(node);
            m_freeSlots.Push(slot->slot);
        }
        node = next;
    }
    m_passRunning = false;
    m_passes.fetch_add(1, std::memory_order_release);
    if (!m_stopped) {
        lock.Unlock();
        return 1;
    }
    // Stop gave up waiting while a callback ran and left the tables to this
    // pass; nobody else uses them now.
    FreeTablesLocked();
    m_threadDone = true;
    const bool orphaned = m_orphaned;
    lock.Unlock();
    if (orphaned) delete this;
    return -1;
}

std::int32_t CTimerEngine::Routine(WorkerThreadRec* record) {
    CTimerEngine* engine = static_cast<CTimerEngine*>(record->context);
    if (!engine->m_slackSet) {
        os::SetTimerSlackMinimal();
        engine->m_slackSet = true;
    }
    return engine->Pass();
}

void CTimerEngine::FreeTablesLocked() {
    m_table.Reset();
    m_freeSlots.Clear();
    m_table.Free();
    delete[] m_slots;
    m_slots = nullptr;
    m_slotCount = 0;
}

int CTimerEngine::Stop() {
    WorkerStop(&m_thread);
    CAutoLock hold(&Lock());
    m_stopped = true;
    if (!m_passRunning) FreeTablesLocked();
    return 1;
}

void CTimerEngine::Destroy(CTimerEngine* engine) {
    if (engine == nullptr) return;
    engine->Stop();
    // The record keeps the thread's handle only while the thread has not
    // ended: it is then inside a callback that outlived the stop wait (or, in
    // theory, about to start a pass it will find stopped).
    const bool threadAlive = engine->m_thread.thread != nullptr;
    // Let go of the thread record now, from this thread: a late thread ends
    // on its own once its routine returns, without touching the record. It
    // has been waited for already.
    engine->m_thread.stopWait = 0;
    WorkerDestroy(&engine->m_thread);
    engine->m_threadReleased = true;
    bool handOver;
    {
        CAutoLock hold(&engine->Lock());
        handOver = threadAlive && !engine->m_threadDone;
        engine->m_orphaned = handOver;
    }
    // Handed over, the engine is deleted by the pass that sees it stopped.
    if (!handOver) delete engine;
}
