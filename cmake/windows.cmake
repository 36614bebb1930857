# The 32-bit Windows build (cmake/mingw-w64-i686.cmake; scripts/build-windows.sh):
# the same folder libraries over os/win32/, the two DLLs with their import
# libraries for both kinds of host (lib/NAME.lib in the Microsoft format,
# lib/libNAME.dll.a in mingw-w64's), the tools and the tests (run under wine).
#
# Every binary links the C and C++ runtimes and winpthread statically, so a
# DLL or an .exe imports only Windows' own DLLs and can be dropped beside its
# host.
add_link_options(-static -static-libgcc -static-libstdc++)

add_subdirectory(os)
add_subdirectory(base)
add_subdirectory(shm)
add_subdirectory(util)
add_subdirectory(pipe)
add_subdirectory(timer)

set(VL_MINGW_NM ${VL_MINGW_PREFIX}-nm)
set(VL_MINGW_CXXFILT ${VL_MINGW_PREFIX}-c++filt)
set(VL_MINGW_OBJDUMP ${VL_MINGW_PREFIX}-objdump)
# The Microsoft-format import libraries come from LLVM's dlltool.
find_program(VL_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)

# vl_windows_dll(NAME DEF WHOLE libs... [PART libs...]): like the Linux
# vl_shared_library; the exports come from DEF through def_to_mingw.cmake and
# are the only ones (a .def file turns off ld's export of every symbol).
function(vl_windows_dll name def)
  cmake_parse_arguments(ARG "" "" "WHOLE;PART" ${ARGN})
  add_library(${name} SHARED ${CMAKE_SOURCE_DIR}/os/win32/dll/dll_main.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  vl_link_archives(${name} ${ARGN})
  set(mingw_def ${CMAKE_BINARY_DIR}/${name}.def)
  string(JOIN "|" archives ${${name}_WHOLE_ARCHIVES})
  add_custom_command(
    OUTPUT ${mingw_def}
    COMMAND ${CMAKE_COMMAND} -DDEF=${def} -DOUT=${mingw_def} -DNM=${VL_MINGW_NM}
            -DCXXFILT=${VL_MINGW_CXXFILT} "-DARCHIVES=${archives}"
            -P ${CMAKE_SOURCE_DIR}/cmake/def_to_mingw.cmake
    DEPENDS ${def} ${CMAKE_SOURCE_DIR}/cmake/def_to_mingw.cmake ${ARG_WHOLE}
    COMMENT "Generating ${name}.def" VERBATIM)
  add_custom_target(${name}_def DEPENDS ${mingw_def})
  add_dependencies(${name} ${name}_def)
  target_link_libraries(${name} PRIVATE advapi32 user32 winmm imagehlp shlwapi)
  target_link_options(${name} PRIVATE ${mingw_def} -Wl,--no-undefined -Wl,--enable-stdcall-fixup)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${mingw_def})
  set_target_properties(${name} PROPERTIES PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
  # NAME.lib for Microsoft linkers, and NAME_ordinals.lib, the same entries
  # imported by ordinal alone (for the tests of hosts that import so).
  foreach(kind name ordinals)
    if(kind STREQUAL "name")
      set(lib ${CMAKE_BINARY_DIR}/lib/${name}.lib)
      set(noname OFF)
    else()
      set(lib ${CMAKE_BINARY_DIR}/lib/${name}_ordinals.lib)
      set(noname ON)
    endif()
    add_custom_command(
      OUTPUT ${lib}
      COMMAND ${CMAKE_COMMAND} -DDEF=${def} -DOUT=${lib} -DDLLTOOL=${VL_LLVM_DLLTOOL} -DNONAME=${noname}
              -P ${CMAKE_SOURCE_DIR}/cmake/def_to_ms_lib.cmake
      DEPENDS ${def} ${CMAKE_SOURCE_DIR}/cmake/def_to_ms_lib.cmake
      COMMENT "Generating ${lib}" VERBATIM)
    list(APPEND ms_libs ${lib})
  endforeach()
  add_custom_target(${name}_ms_lib ALL DEPENDS ${ms_libs})
  install(FILES ${CMAKE_BINARY_DIR}/lib/${name}.lib DESTINATION lib)
endfunction()

vl_windows_dll(vesperlink ${CMAKE_SOURCE_DIR}/pipe/vesperlink.def WHOLE vl_pipe vl_shm vl_util vl_base vl_os)
vl_windows_dll(brisktick ${CMAKE_SOURCE_DIR}/timer/brisktick.def WHOLE vl_timer PART vl_base vl_os)
foreach(lib vesperlink brisktick)
  target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
endforeach()

# cmake --install: the DLLs in bin/ (beside the tools, where Windows finds
# them), their import libraries in lib/, the public headers under include/
# as hosts spell them ("pipe/pipe_api.h", "timer/timer_api.h"; they include
# only the C library's own headers).
install(TARGETS vesperlink brisktick RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/pipe/pipe_api.h ${CMAKE_SOURCE_DIR}/pipe/pipe_ext.h DESTINATION include/pipe)
install(FILES ${CMAKE_SOURCE_DIR}/timer/timer_api.h DESTINATION include/timer)

if(EXISTS ${CMAKE_SOURCE_DIR}/tools/windows.cmake)
  include(${CMAKE_SOURCE_DIR}/tools/windows.cmake)
endif()

if(VL_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/windows.cmake)
  enable_testing()
  include(${CMAKE_SOURCE_DIR}/tests/windows.cmake)
endif()
