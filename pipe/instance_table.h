// The per-process table of live instances behind the exported handles: two
// publisher slots (CPipeServer) and two subscriber slots (CPipeClient). A
// handle is the slot index plus one, so the only handles are 1 and 2, and
// the two families count their handles apart.
//
// A slot is free, reserved, or live. Creation reserves a free slot, builds
// the instance outside the table's lock, and then fills the slot (or frees
// it again); destruction takes the instance out of view, ends it outside the
// lock and then frees the slot. So slow work (opening channels, stopping a
// reader thread) never holds the lock, a slot is not handed out twice, and a
// reserved slot is neither free nor valid: lookups do not find it, and a
// slot being destroyed is not reused before its instance is gone.
//
// When the library is unloaded or the process ends normally, every instance
// still live is ended (Close, then destroyed), slot by slot in ascending
// order, the publisher of a slot index before its subscriber.
//
// Calls on a live instance go through a lane of its slot: Enter takes the
// lane's lock and only then looks the instance up, Leave drops the lock. A
// lane serialises the calls that share it (one lane per record kind, so
// each channel's compose-and-write runs alone), and a destruction waits for
// every lane after taking the instance out of view (WaitForCalls): a call
// that entered before it finishes on an instance that is still whole, a call
// that enters after it finds nothing. The file lane is shared instead: its
// calls only count themselves in and out, since the log file serialises its
// own writers, and a destruction waits until the count is back to zero.
// Publishers and subscribers end alike: Take, WaitForCalls, then Close and
// destruction outside the table. The locks and counts live in the table,
// which is never freed, so a lane can be entered whatever happens to the
// instance.
//
// Thread safety: every function may be called from any thread. Reserve,
// Fill, Take, Release and FindHandle serialise on the table's lock; Find
// takes no lock (one atomic load), so a caller of Find must not use an
// instance while another thread destroys it, as with any handle; Enter
// makes that safe.
#ifndef VL_PIPE_INSTANCE_TABLE_H_
#define VL_PIPE_INSTANCE_TABLE_H_

#include <atomic>
#include <cstdint>

class CPipeServer;
class CPipeClient;

namespace pipes {

inline constexpr std::int32_t kSlotCount = 2;

// The lanes of a slot: calls that must not overlap on one instance share a
// lane; calls on different lanes may run at once. Calls on the file lane
// may overlap each other.
enum Lane : int { kLaneLog = 0, kLaneRate, kLaneEvent, kLaneData, kLaneSettings, kLaneFile, kLaneCount };
inline constexpr int kLockedLanes = kLaneFile;

// The slots of one family.
template <class T>
class CInstanceSlots {
public:
    constexpr CInstanceSlots() = default;

    // Reserves the first free slot in ascending order and returns its
    // handle; -1 when no slot is free.
    std::int32_t Reserve();

    // Ends the reservation of `handle`: with an instance the slot becomes
    // live; with null it is free again.
    void Fill(std::int32_t handle, T* instance);

    // The live instance of `handle`, or null when the handle is not 1 or 2
    // or its slot is not live.
    T* Find(std::int32_t handle) const {
        if (handle < 1 || handle > kSlotCount) return nullptr;
        return m_live[handle - 1].load(std::memory_order_acquire);
    }

    // Takes `lane` of the slot of `handle` and returns its live instance;
    // null (and the lane is not held) when the handle is not 1 or 2 or its
    // slot is not live. A non-null result must be followed by Leave. Inline:
    // every exported call of a publisher starts here.
    T* Enter(std::int32_t handle, Lane lane) {
        if (handle < 1 || handle > kSlotCount) return nullptr;
        if (lane == kLaneFile) return EnterFile(handle);
        LaneLock& lock = m_lanes[handle - 1][lane];
        lock.lock();
        // Looked up under the lane: a destruction that took the instance out
        // of view before this lock was taken waits for nothing, and is seen
        // here.
        T* instance = m_live[handle - 1].load(std::memory_order_acquire);
        if (instance == nullptr) lock.unlock();
        return instance;
    }
    void Leave(std::int32_t handle, Lane lane) {
        if (lane == kLaneFile) {
            LeaveFile(handle);
        } else {
            m_lanes[handle - 1][lane].unlock();
        }
    }

    // Waits until no call that entered the slot of `handle` before its
    // instance was taken out of view is still inside a lane. It sleeps
    // (nothing polls) and is woken by the last such call's Leave.
    void WaitForCalls(std::int32_t handle);

    // True while a thread sleeps until `lane` of `handle` is left (a call
    // or WaitForCalls): what a test waits for before it lets a lane go.
    bool HasSleeper(std::int32_t handle, Lane lane) const;

    // Takes the live instance of `handle` out of view and returns it; its
    // slot stays reserved until Release. Null (nothing changes) when the
    // slot is not live.
    T* Take(std::int32_t handle);

    // Frees a slot reserved by Take.
    void Release(std::int32_t handle) { Fill(handle, nullptr); }

    // The handle of the first live instance for which match(instance,
    // context) is non-zero, in ascending order; -1 when there is none. The
    // instances cannot be destroyed while match runs.
    std::int32_t FindHandle(std::int32_t (*match)(const T* instance, const void* context),
                            const void* context) const;

    // Takes every live instance out of view into `out` (null where a slot
    // was not live); as with Take, their slots stay reserved. Used at
    // unload.
    void TakeAll(T* out[kSlotCount]);

private:
    // A lane's lock: free, taken, or taken with a sleeper to wake. Taking a
    // free one is one compare-and-exchange, giving it back one exchange, and
    // only a release that finds a sleeper wakes one (std::atomic wait and
    // notify, a futex on Linux). It is held for one call that never waits
    // inside (a ring write, or a log file line), so a thread that finds it
    // taken first spins briefly on it, then yields its processor (to a
    // holder that lost its own), and only then sleeps. Both steps pay: 8
    // threads appending log lines to one publisher on 2 CPUs (spdlog_bench,
    // taskset -c 2,3, medians of three runs) made 1.9-2.2 M lines/s when
    // they slept at once, 3.5-4.1 when they spun first, and 5.1-7.0 with
    // the yields too (1 thread: 5.1-6.6). A line of its own per lock, so
    // that threads on different lanes do not take each other's cache line
    // on every call.
    class alignas(64) LaneLock {
    public:
        void lock() {
            std::uint32_t expected = kFree;
            if (m_state.compare_exchange_strong(expected, kTaken, std::memory_order_acquire,
                                                std::memory_order_relaxed))
                return;
            LockContended();
        }
        void unlock() {
            if (m_state.exchange(kFree, std::memory_order_release) == kSleeper) m_state.notify_one();
        }
        bool HasSleeper() const { return m_state.load(std::memory_order_relaxed) == kSleeper; }

    private:
        static constexpr std::uint32_t kFree = 0;
        static constexpr std::uint32_t kTaken = 1;
        static constexpr std::uint32_t kSleeper = 2;
        void LockContended();
        std::atomic<std::uint32_t> m_state{kFree};
    };

    // The calls inside a slot's file lane, and whether a WaitForCalls
    // sleeps until they are done.
    struct alignas(64) CallCount {
        std::atomic<std::int32_t> count{0};
        std::atomic<bool> sleeper{false};
    };

    T* EnterFile(std::int32_t handle);
    void LeaveFile(std::int32_t handle);

    std::atomic<T*> m_live[kSlotCount] = {};
    bool m_reserved[kSlotCount] = {};
    LaneLock m_lanes[kSlotCount][kLockedLanes];
    CallCount m_fileCalls[kSlotCount];
};

// A call inside a lane for the length of a scope: the instance (null when
// there is none) and the lane, left at the end of the scope.
template <class T>
class CEntered {
public:
    CEntered(CInstanceSlots<T>& slots, std::int32_t handle, Lane lane)
        : m_slots(slots), m_handle(handle), m_lane(lane), m_instance(slots.Enter(handle, lane)) {}
    ~CEntered() {
        if (m_instance != nullptr) m_slots.Leave(m_handle, m_lane);
    }
    CEntered(const CEntered&) = delete;
    CEntered& operator=(const CEntered&) = delete;

    T* get() const { return m_instance; }
    T* operator->() const { return m_instance; }
    explicit operator bool() const { return m_instance != nullptr; }

private:
    CInstanceSlots<T>& m_slots;
    std::int32_t m_handle;
    Lane m_lane;
    T* m_instance;
};

extern template class CInstanceSlots<CPipeServer>;
extern template class CInstanceSlots<CPipeClient>;

// The two families' slots, constant-initialised and without a destructor
// of their own, so that they are intact whenever code runs, during unload
// too. Defined here rather than behind a call: every exported call starts
// with its family's table.
namespace detail {
inline constinit CInstanceSlots<CPipeServer> g_servers;
inline constinit CInstanceSlots<CPipeClient> g_clients;
}  // namespace detail

inline CInstanceSlots<CPipeServer>& Servers() { return detail::g_servers; }
inline CInstanceSlots<CPipeClient>& Clients() { return detail::g_clients; }

// How a subscriber is ended at unload: its Close, then its destruction. The
// subscriber unit installs it before it fills its first slot; this unit
// knows CPipeClient only by name. Without it, live subscribers are left as
// they are at unload.
typedef void (*ClientEnder)(CPipeClient* client);
void SetClientEnder(ClientEnder ender);

}  // namespace pipes

#endif  // VL_PIPE_INSTANCE_TABLE_H_
