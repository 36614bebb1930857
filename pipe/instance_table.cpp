#include "pipe/instance_table.h"

#include <mutex>

#include "os/thread.h"
#include "pipe/pipe_server.h"

namespace instances {
namespace {

// Everything here is constant-initialised and has no destructor of its own,
// so it is intact whenever code runs, also during the unload below. (The
// mutex is too, but winpthreads spells its initialiser with a cast that is
// no constant expression, so constinit cannot say so; it is defined before
// the clean-up below and so outlives it in any case.)
std::mutex g_lock;
constinit CInstanceSlots<CPipeServer> g_servers;
constinit CInstanceSlots<CPipeClient> g_clients;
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
                servers[i]->Close();
                delete servers[i];
            }
            if (clients[i] != nullptr && endClient != nullptr) endClient(clients[i]);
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
T* CInstanceSlots<T>::Take(std::int32_t handle) {
    if (handle < 1 || handle > kSlotCount) return nullptr;
    std::lock_guard<std::mutex> hold(g_lock);
    T* instance = m_live[handle - 1].exchange(nullptr, std::memory_order_acq_rel);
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
    for (std::int32_t i = 0; i < kSlotCount; ++i) out[i] = m_live[i].exchange(nullptr, std::memory_order_acq_rel);
}

template class CInstanceSlots<CPipeServer>;
template class CInstanceSlots<CPipeClient>;

CInstanceSlots<CPipeServer>& Servers() { return g_servers; }
CInstanceSlots<CPipeClient>& Clients() { return g_clients; }

void SetClientEnder(ClientEnder ender) { g_clientEnder.store(ender, std::memory_order_release); }

}  // namespace instances
