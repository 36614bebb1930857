# What the 32-bit Windows build (cmake/mingw-w64-i686.cmake;
# scripts/build-windows.sh) does its own way; the folders, the libraries'
# contents, the tools and the tests are CMakeLists.txt's, for both systems.
# Here: the two DLLs with their import libraries for both kinds of host
# (lib/NAME.lib in the Microsoft format, lib/libNAME.dll.a in mingw-w64's),
# and their install rules.
#
# Every binary links the C and C++ runtimes and winpthread statically, so a
# DLL or an .exe imports only Windows' own DLLs and can be dropped beside its
# host.
add_link_options(-static -static-libgcc -static-libstdc++)

set(VL_MINGW_NM ${VL_MINGW_PREFIX}-nm)
set(VL_MINGW_CXXFILT ${VL_MINGW_PREFIX}-c++filt)
set(VL_MINGW_OBJDUMP ${VL_MINGW_PREFIX}-objdump)
# The Microsoft-format import libraries come from LLVM's dlltool.
find_program(VL_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool REQUIRED)

# vl_shared_library(NAME DEF WHOLE libs... [PART libs...]): NAME.dll; the
# exports come from DEF through def_to_mingw.cmake and are the only ones (a
# .def file turns off ld's export of every symbol).
function(vl_shared_library name def)
  cmake_parse_arguments(ARG "" "" "WHOLE;PART" ${ARGN})
  add_library(${name} SHARED ${CMAKE_SOURCE_DIR}/os/win32/dll/dll_main.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} INTERFACE ${CMAKE_SOURCE_DIR})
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

# cmake --install: the DLLs in bin/ (beside the tools, where Windows finds
# them), their import libraries in lib/, the public headers under include/
# as hosts spell them ("pipe/pipe_api.h", "timer/timer_api.h"; they include
# only the C library's own headers).
function(vl_install_libraries)
  install(TARGETS vesperlink brisktick RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
  install(FILES ${CMAKE_SOURCE_DIR}/pipe/pipe_api.h ${CMAKE_SOURCE_DIR}/pipe/pipe_ext.h DESTINATION include/pipe)
  install(FILES ${CMAKE_SOURCE_DIR}/timer/timer_api.h DESTINATION include/timer)
endfunction()
