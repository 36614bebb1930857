/*
 * Checksums a file block by block, carrying one 32-bit register across the reads.
 */
#include "os/file.h"
#include "os/handle.h"
#include "util/crc.h"

namespace util {
namespace {

constexpr os::DWORD kBlockSize = 4096;

}  // namespace

std::int32_t FileCrc32(const char* path) {
    if (path == nullptr || path[0] == '\0') return -1;
    os::HANDLE file = os::CreateFileA(path, os::GENERIC_READ, os::FILE_SHARE_READ, nullptr, os::OPEN_EXISTING,
                                      os::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == os::INVALID_HANDLE_VALUE) return -1;

    // Only its table is used, because CCrc::Crc32 would restart from 0 at each block.
    CCrc crc;
    std::uint32_t value = 0;
    unsigned char block[kBlockSize];
    os::DWORD got = 0;
    while (os::ReadFile(file, block, kBlockSize, &got, nullptr) && got > 0) {
        // Passing got keeps stale buffer bytes out: 5000 bytes can arrive as 4096, then 904.
        value = Crc32Update(crc.Table(), value, block, got);
    }
    os::CloseHandle(file);
    return static_cast<std::int32_t>(value);
}

}  // namespace util
