# Reads the import tables of the class hosts (BIN/class_host_*.exe) with
# llvm-readobj (READOBJ) and checks how each imports from our DLLs:
#   class_host_msvc.exe           by name, the classes by their Microsoft names;
#   class_host_msvc_ordinals.exe  by ordinal alone, the class members at 12..33;
#   class_host_mingw.exe          by name, the classes by GCC's names.
cmake_minimum_required(VERSION 3.24)
set(errors "")

# imports(EXE OUT): OUT becomes the list "dll:name" (or "dll:#ordinal" for an
# import by ordinal) of EXE's imports from brisktick.dll and vesperlink.dll.
function(imports exe out)
  execute_process(COMMAND ${READOBJ} --coff-imports ${BIN}/${exe} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READOBJ} --coff-imports ${exe} failed")
  endif()
  string(REPLACE "\n" ";" lines "${dump}")
  set(dll "")
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "Name: ([A-Za-z0-9_.]+)")
      string(TOLOWER "${CMAKE_MATCH_1}" dll)
    elseif(dll MATCHES "^(brisktick|vesperlink)\\.dll$" AND line MATCHES "Symbol: (.*) \\(([0-9]+)\\)$")
      if(CMAKE_MATCH_1 STREQUAL "")
        list(APPEND found "${dll}:#${CMAKE_MATCH_2}")
      else()
        list(APPEND found "${dll}:${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Each host imports from both DLLs, and the class members of both classes.
imports(class_host_msvc.exe by_name)
foreach(wanted "brisktick.dll:??0CMMTimer@@QAE@XZ" "brisktick.dll:??0CBrisktick@@QAE@ABV0@@Z"
               "brisktick.dll:?SetTimer@CMMTimer@@QAEHI@Z" "brisktick.dll:?KillTimer@CBrisktick@@QAEHAAI@Z"
               "brisktick.dll:TMM_Init" "vesperlink.dll:PIPES_Create")
  if(NOT wanted IN_LIST by_name)
    string(APPEND errors "class_host_msvc.exe does not import ${wanted}\n")
  endif()
endforeach()
foreach(i IN LISTS by_name)
  if(i MATCHES ":#|:_Z")
    string(APPEND errors "class_host_msvc.exe imports ${i}\n")
  endif()
endforeach()

imports(class_host_msvc_ordinals.exe by_ordinal)
list(LENGTH by_name named_count)
list(LENGTH by_ordinal ordinal_count)
if(NOT named_count EQUAL ordinal_count)
  string(APPEND errors "the hosts import ${named_count} and ${ordinal_count} entries\n")
endif()
foreach(i IN LISTS by_ordinal)
  if(NOT i MATCHES ":#[0-9]+$")
    string(APPEND errors "class_host_msvc_ordinals.exe imports by name: ${i}\n")
  endif()
endforeach()
foreach(wanted "brisktick.dll:#13" "brisktick.dll:#14" "brisktick.dll:#26" "brisktick.dll:#25" "brisktick.dll:#100")
  if(NOT wanted IN_LIST by_ordinal)
    string(APPEND errors "class_host_msvc_ordinals.exe does not import ${wanted}\n")
  endif()
endforeach()

imports(class_host_mingw.exe mingw)
foreach(wanted "brisktick.dll:_ZN8CMMTimerC1Ev" "brisktick.dll:_ZN10CBrisktick8SetTimerEj")
  if(NOT wanted IN_LIST mingw)
    string(APPEND errors "class_host_mingw.exe does not import ${wanted}\n")
  endif()
endforeach()

if(NOT errors STREQUAL "")
  message(FATAL_ERROR "${errors}")
endif()
message(STATUS "the hosts import by Microsoft names (${named_count}), by ordinal alone and by GCC's names")
