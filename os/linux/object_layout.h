// The first page of every named object's shared-memory file: what the
// processes that share the object agree on.
//
// Thread safety: the words that change after creation (state, the event
// words) are only accessed through std::atomic_ref; the rest is written once
// by the creator before the object is published under its name.
#ifndef VL_OS_LINUX_OBJECT_LAYOUT_H_
#define VL_OS_LINUX_OBJECT_LAYOUT_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace os::detail {

inline constexpr std::uint32_t kObjectMagic = 0x424F4C56u;  // "VLOB" in file order
inline constexpr std::uint16_t kObjectVersion = 1;
// The header has a page of its own, so that a mapping's data starts on a
// page boundary of the file and the header is never part of a view.
inline constexpr std::size_t kHeaderPageBytes = 4096;

enum ObjectState : std::uint32_t {
    kStateInitialising = 0,  // being built by its creator; never seen under the final name
    kStateReady = 1,
    kStateDead = 2,  // its last holder is removing it
};

// An event's words (also the "ended" words of a thread, in process memory).
// `signalled` is the futex word: 0 or 1. `waiters` counts threads that may
// be about to sleep on it, so that SetEvent makes no system call when it is 0.
struct EventWords {
    std::uint32_t signalled;
    std::uint32_t waiters;
    std::uint32_t manualReset;
    std::uint32_t reserved;
};
static_assert(sizeof(EventWords) == 16);
static_assert(offsetof(EventWords, signalled) == 0);
static_assert(offsetof(EventWords, waiters) == 4);
static_assert(offsetof(EventWords, manualReset) == 8);

struct ObjectHeader {
    std::uint32_t magic;        // kObjectMagic
    std::uint16_t version;      // kObjectVersion
    std::uint8_t kind;          // os::detail::Kind of the object
    std::uint8_t pointerBits;   // word size of the creator: a pthread mutex is only shared within one ABI
    std::uint32_t state;        // ObjectState
    std::uint32_t creatorUid;   // informational
    std::uint64_t dataBytes;    // a mapping's size as its creator asked for it
    std::uint8_t reserved[40];
    union {
        EventWords event;
        pthread_mutex_t mutex;  // robust, recursive, process-shared
        std::uint8_t bytes[128];
    } u;
};
static_assert(offsetof(ObjectHeader, magic) == 0);
static_assert(offsetof(ObjectHeader, version) == 4);
static_assert(offsetof(ObjectHeader, kind) == 6);
static_assert(offsetof(ObjectHeader, pointerBits) == 7);
static_assert(offsetof(ObjectHeader, state) == 8);
static_assert(offsetof(ObjectHeader, creatorUid) == 12);
static_assert(offsetof(ObjectHeader, dataBytes) == 16);
static_assert(offsetof(ObjectHeader, u) == 64);
static_assert(sizeof(pthread_mutex_t) <= 128);
static_assert(sizeof(ObjectHeader) == 192);
static_assert(sizeof(ObjectHeader) <= kHeaderPageBytes);

}  // namespace os::detail

#endif  // VL_OS_LINUX_OBJECT_LAYOUT_H_
