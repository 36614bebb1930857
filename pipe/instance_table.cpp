#include "pipe/instance_table.h"

#include <mutex>
#include <thread>

#include "os/sync.h"
#include "os/thread.h"
#include "pipe/pipe_server.h"

namespace pipes {
namespace {

// Everything here is constant-initialised and has no destructor of its own,
// so it is intact whenever code runs, also during the unload below, as the
// tables are (pipe/instance_table.h). (The mutex is too, but winpthreads
// spells its initialiser with a cast that is no constant expression, so
// constinit cannot say so; it is defined before the clean-up below and so
// outlives it in any case.)
std::mutex g_lock;
using detail::g_clients;
using detail::g_servers;
constinit std::atomic<ClientEnder> g_clientEnder{nullptr};

// Ends every live instance when the library is unloaded or the process
// exits normally: the destructor of a static object runs at both. When the
// process is ending with its threads already gone (Windows' process exit),
// their locks may be held for good: the end of the process closes the
// handles and views instead.
struct UnloadCleanup {
    ~UnloadCleanup() {
        if (os::ProcessEnding()) return;
        CPipeServer* servers[kSlotCount];
        CPipeClient* clients[kSlotCount];
        g_servers.TakeAll(servers);
        g_clients.TakeAll(clients);
        const ClientEnder endClient = g_clientEnder.load(std::memory_order_acquire);
        for (std::int32_t i = 0; i < kSlotCount; ++i) {
            if (servers[i] != nullptr) {
                g_servers.WaitForCalls(i + 1);
                servers[i]->Close();
                delete servers[i];
            }
            if (clients[i] != nullptr && endClient != nullptr) {
                g_clients.WaitForCalls(i + 1);
                endClient(clients[i]);
            }
        }
    }
};
UnloadCleanup g_unloadCleanup;

}  // namespace

template <class T>
std::int32_t CInstanceSlots<T>::Reserve() {
    std::lock_guard<std::mutex> hold(g_lock);
    for (std::int32_t i = 0; i < kSlotCount; ++i) {
        if (!m_reserved[i] && m_live[i].load(std::memory_order_relaxed) == nullptr) {
            m_reserved[i] = true;
            return i + 1;
        }
    }
    return -1;
}

template <class T>
void CInstanceSlots<T>::Fill(std::int32_t handle, T* instance) {
    if (handle < 1 || handle > kSlotCount) return;
    std::lock_guard<std::mutex> hold(g_lock);
    if (!m_reserved[handle - 1]) return;
    m_reserved[handle - 1] = false;
    m_live[handle - 1].store(instance, std::memory_order_release);
}

template <class T>
void CInstanceSlots<T>::LaneLock::LockContended() {
    constexpr int kSpins = 128;
    constexpr int kYields = 64;
    for (int i = 0; i < kSpins + kYields; ++i) {
        // Waits for it to look free before trying again: the exchange would
        // take the line from the holder on every turn.
        std::uint32_t expected = kFree;
        if (m_state.load(std::memory_order_relaxed) == kFree &&
            m_state.compare_exchange_weak(expected, kTaken, std::memory_order_acquire,
                                          std::memory_order_relaxed))
            return;
        if (i < kSpins) {
            os::SpinPause();
        } else {
            std::this_thread::yield();
        }
    }
    // Sleeps, announced by kSleeper, which the lock keeps once taken: the
    // holder cannot know whether another sleeper is still there, so its
    // release wakes one (at worst a thread that finds the lock taken again
    // and goes back to sleep).
    while (m_state.exchange(kSleeper, std::memory_order_acquire) != kFree)
        m_state.wait(kSleeper, std::memory_order_relaxed);
}

template <class T>
T* CInstanceSlots<T>::EnterFile(std::int32_t handle) {
    // Counted in before the look, both in one order with the Take and
    // WaitForCalls' look at the count: either this call sees the instance
    // gone, or the destruction sees this call.
    std::atomic<std::int32_t>& count = m_fileCalls[handle - 1].count;
    count.fetch_add(1, std::memory_order_seq_cst);
    T* instance = m_live[handle - 1].load(std::memory_order_seq_cst);
    if (instance == nullptr) LeaveFile(handle);
    return instance;
}

template <class T>
void CInstanceSlots<T>::LeaveFile(std::int32_t handle) {
    CallCount& calls = m_fileCalls[handle - 1];
    // The last call out wakes a WaitForCalls that sleeps on the count; the
    // sleeper flag is set before its look at the count, both seq_cst, so
    // either it sees this call gone or this call sees it.
    if (calls.count.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        calls.sleeper.load(std::memory_order_seq_cst))
        calls.count.notify_all();
}

template <class T>
void CInstanceSlots<T>::WaitForCalls(std::int32_t handle) {
    if (handle < 1 || handle > kSlotCount) return;
    for (LaneLock& lane : m_lanes[handle - 1]) {
        lane.lock();
        lane.unlock();
    }
    CallCount& calls = m_fileCalls[handle - 1];
    calls.sleeper.store(true, std::memory_order_seq_cst);
    for (std::int32_t inside = calls.count.load(std::memory_order_seq_cst); inside != 0;
         inside = calls.count.load(std::memory_order_seq_cst))
        calls.count.wait(inside, std::memory_order_seq_cst);
    calls.sleeper.store(false, std::memory_order_relaxed);
}

template <class T>
bool CInstanceSlots<T>::HasSleeper(std::int32_t handle, Lane lane) const {
    if (handle < 1 || handle > kSlotCount || lane < 0 || lane >= kLaneCount) return false;
    if (lane == kLaneFile) return m_fileCalls[handle - 1].sleeper.load(std::memory_order_seq_cst);
    return m_lanes[handle - 1][lane].HasSleeper();
}

template <class T>
T* CInstanceSlots<T>::Take(std::int32_t handle) {
    if (handle < 1 || handle > kSlotCount) return nullptr;
    std::lock_guard<std::mutex> hold(g_lock);
    T* instance = m_live[handle - 1].exchange(nullptr, std::memory_order_seq_cst);
    if (instance != nullptr) m_reserved[handle - 1] = true;
    return instance;
}

template <class T>
std::int32_t CInstanceSlots<T>::FindHandle(std::int32_t (*match)(const T* instance, const void* context),
                                           const void* context) const {
    std::lock_guard<std::mutex> hold(g_lock);
    for (std::int32_t i = 0; i < kSlotCount; ++i) {
        const T* instance = m_live[i].load(std::memory_order_acquire);
        if (instance != nullptr && match(instance, context) != 0) return i + 1;
    }
    return -1;
}

template <class T>
void CInstanceSlots<T>::TakeAll(T* out[kSlotCount]) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (std::int32_t i = 0; i < kSlotCount; ++i) {
        out[i] = m_live[i].exchange(nullptr, std::memory_order_seq_cst);
        if (out[i] != nullptr) m_reserved[i] = true;
    }
}

template class CInstanceSlots<CPipeServer>;
template class CInstanceSlots<CPipeClient>;

void SetClientEnder(ClientEnder ender) { g_clientEnder.store(ender, std::memory_order_release); }

}  // namespace pipes
