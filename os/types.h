// Win32-shaped types, constants and error codes used by the code above the
// platform layer. Only what the libraries call is here; every value is the
// one the Win32 documentation gives, because results and error codes travel
// unchanged into the libraries' own results and log texts.
#ifndef VL_OS_TYPES_H_
#define VL_OS_TYPES_H_

#include <cstddef>
#include <cstdint>

namespace os {

typedef void* HANDLE;
typedef std::uint32_t DWORD;
typedef int BOOL;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::int32_t LONG;
typedef std::uint32_t UINT;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;
typedef std::size_t SIZE_T;

inline constexpr BOOL TRUE_ = 1;   // TRUE/FALSE are macros in too many headers
inline constexpr BOOL FALSE_ = 0;

// A handle value that is neither null nor any handle the layer hands out.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Wait results.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_ABANDONED = 0x00000080u;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080u;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102u;  // 258
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Access rights.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
inline constexpr DWORD DELETE_ = 0x00010000u;
inline constexpr DWORD READ_CONTROL = 0x00020000u;
inline constexpr DWORD WRITE_DAC = 0x00040000u;
inline constexpr DWORD WRITE_OWNER = 0x00080000u;
inline constexpr DWORD SYNCHRONIZE = 0x00100000u;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000u;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
inline constexpr DWORD EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3u;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001u;
inline constexpr DWORD MUTEX_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1u;
inline constexpr DWORD FILE_MAP_COPY = 0x0001u;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002u;
inline constexpr DWORD FILE_MAP_READ = 0x0004u;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x001Fu;

// Page protection of CreateFileMappingA.
inline constexpr DWORD PAGE_READONLY = 0x02u;
inline constexpr DWORD PAGE_READWRITE = 0x04u;

// Thread creation and priorities.
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004u;
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;  // GetThreadPriority of a bad handle
inline constexpr DWORD STILL_ACTIVE = 259;

// Message boxes.
inline constexpr UINT MB_OK = 0x00000000u;
inline constexpr UINT MB_ICONWARNING = 0x00000030u;
inline constexpr UINT MB_ICONERROR = 0x00000010u;
inline constexpr int IDOK = 1;

// Win32 error codes returned by GetLastError. The layer maps errno onto these
// in one table (os/linux/error.cpp).
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_FILE_INVALID = 1006;  // the object's file was altered under us (cut short)

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1..12
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

}  // namespace os

#endif  // VL_OS_TYPES_H_
