# Cross-compiles for 32-bit Windows with Debian's mingw-w64 (i686, posix
# thread model: the C++ threads library needs it).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VL_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VL_MINGW_PREFIX}-windres)
set(CMAKE_AR ${VL_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VL_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${VL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
