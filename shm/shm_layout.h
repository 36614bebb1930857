// Layouts of the shared mappings that channels exchange between processes.
//
// These are wire formats: other processes (possibly older builds) read and
// write the same bytes, so the sizes and offsets below never change. All
// words are little-endian 32-bit, naturally aligned. Shared memory holds
// offsets and counters only, never pointers.
//
// Thread safety: the words are read and written by several processes at
// once; code touches them only through std::atomic_ref (see shm_channel.cpp).
#ifndef VL_SHM_SHM_LAYOUT_H_
#define VL_SHM_SHM_LAYOUT_H_

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace shm {

static_assert(std::endian::native == std::endian::little,
              "the shared headers are little-endian words stored natively");

// The header at the start of a one-way ring channel's mapping, followed by
// `capacity` ring bytes and one spare byte. The writing end owns the written
// total and write position, the reading end the read total and read
// position, and the reading end also the reader's wake word; every other
// word is written once by the creating end (the attach count and status
// word excepted).
struct ShmChannelHeader {
    std::uint32_t totalSize;     // capacity + 36
    std::uint32_t capacity;      // ring bytes; 0 while the creator is still initialising
    std::uint32_t attachCount;   // informational: 1 for the creator, +1 per attach, -1 per close
    std::int32_t status;         // -99 after every write; otherwise the users' own
    std::uint32_t readerWake;    // 0 at creation; see the wake word below
    std::uint32_t writtenTotal;  // bytes ever written, mod 2^32
    std::uint32_t readTotal;     // bytes ever read, mod 2^32
    std::uint32_t readPos;       // next byte to read, in [0, capacity)
    std::uint32_t writePos;      // next byte to write, in [0, capacity)
};

static_assert(sizeof(ShmChannelHeader) == 36);
static_assert(offsetof(ShmChannelHeader, totalSize) == 0);
static_assert(offsetof(ShmChannelHeader, capacity) == 4);
static_assert(offsetof(ShmChannelHeader, attachCount) == 8);
static_assert(offsetof(ShmChannelHeader, status) == 12);
static_assert(offsetof(ShmChannelHeader, readerWake) == 16);
static_assert(offsetof(ShmChannelHeader, writtenTotal) == 20);
static_assert(offsetof(ShmChannelHeader, readTotal) == 24);
static_assert(offsetof(ShmChannelHeader, readPos) == 28);
static_assert(offsetof(ShmChannelHeader, writePos) == 32);
static_assert(alignof(ShmChannelHeader) == 4);
static_assert(std::atomic_ref<std::uint32_t>::required_alignment <= alignof(ShmChannelHeader));
static_assert(std::atomic_ref<std::int32_t>::required_alignment <= alignof(ShmChannelHeader));
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free, "the words are shared between processes");

inline constexpr std::uint32_t kShmHeaderSize = sizeof(ShmChannelHeader);
// The mapping is capacity + kShmHeaderSize + kShmSpareBytes long; the total
// size word says capacity + kShmHeaderSize.
inline constexpr std::uint32_t kShmSpareBytes = 1;
inline constexpr std::int32_t kShmMinCapacity = 12;
inline constexpr std::int32_t kShmMaxCapacity = 0x1FFFFFFF;
// The status word after every write.
inline constexpr std::int32_t kShmStatusWritten = -99;

// The reader's wake word (offset 16). Ends that do not know it create it 0
// and never read or write it again, so 0 (or any value that is neither
// kShmReaderAwake nor an announcement) tells a writer that the reader may
// be asleep at any moment: it signals the read event after every write. A
// reader that knows the word says in it whether it is reading
// (kShmReaderAwake: it comes back for more by itself) or may be about to
// wait on the read event (an announcement: kShmReaderAsleepTag in the top
// byte, a count that the reader moves on with every announcement in the
// rest). A writer signals once per announcement it sees, and not at all
// while the reader is awake. A reader that closes stores 0 again.
inline constexpr std::uint32_t kShmReaderAwake = 0x41574B45u;  // "EKWA"
inline constexpr std::uint32_t kShmReaderAsleepTag = 0x53000000u;
inline constexpr std::uint32_t kShmReaderAsleepMask = 0xFF000000u;
inline constexpr bool IsReaderAsleep(std::uint32_t wake) {
    return (wake & kShmReaderAsleepMask) == kShmReaderAsleepTag;
}

// The header at the start of a duplex channel's mapping, followed by a
// linear buffer of `capacity` bytes and one spare byte. Unlike the ring
// header, every word here is read and written under the channel's named
// mutex; the waiting bytes always start right after the header.
struct DuplexChannelHeader {
    std::uint32_t totalSize;    // capacity + 36
    std::uint32_t capacity;     // buffer bytes; 0 while the creator is still initialising
    std::uint32_t attachCount;  // 1 for the creator, +1 per attach, -1 per close
    std::int32_t status;        // -99 after every write; the reader's reply after SetReply
    std::uint32_t dataLength;   // bytes waiting at the start of the buffer
    std::uint32_t unused[4];    // 0
};

static_assert(sizeof(DuplexChannelHeader) == 36);
static_assert(offsetof(DuplexChannelHeader, totalSize) == 0);
static_assert(offsetof(DuplexChannelHeader, capacity) == 4);
static_assert(offsetof(DuplexChannelHeader, attachCount) == 8);
static_assert(offsetof(DuplexChannelHeader, status) == 12);
static_assert(offsetof(DuplexChannelHeader, dataLength) == 16);
static_assert(offsetof(DuplexChannelHeader, unused) == 20);
static_assert(alignof(DuplexChannelHeader) == 4);
// Both kinds of channel size their mapping the same way and keep the
// capacity in the same word, so one attach check serves both.
static_assert(sizeof(DuplexChannelHeader) == kShmHeaderSize);
static_assert(offsetof(DuplexChannelHeader, capacity) == offsetof(ShmChannelHeader, capacity));

// The status word of a duplex channel after every write, until the reader
// stores its reply.
inline constexpr std::int32_t kDuplexStatusWritten = -99;

}  // namespace shm

#endif  // VL_SHM_SHM_LAYOUT_H_
