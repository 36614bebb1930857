# Reads the export table of a DLL (DLL) with the cross toolchain's objdump
# (OBJDUMP) and holds it against its module-definition file (DEF): every
# listed C name and Microsoft decorated name at its ordinal; every listed
# GCC C++ member (demangled with CXXFILT) at its ordinal in its primary
# form, its other ABI variants after the last listed ordinal; nothing else.
# For brisktick.dll also the table hosts rely on, whatever the file says:
# the Microsoft names at 12..33, nothing at 34..99, GCC's names from 104 up.
cmake_minimum_required(VERSION 3.24)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REGEX MATCH "Ordinal Base ([0-9]+)" _ "${dump}")
set(base ${CMAKE_MATCH_1})
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([^\n]+\n)*)" _ "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${CMAKE_MATCH_1}")
set(exported "")
set(gcc_ordinals "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "\\[ *([0-9]+)\\] ([^\n]+)" _ "${row}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  set(name "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "@[0-9]+$" "" plain "${name}")
  if(plain MATCHES "^_Z")
    execute_process(COMMAND ${CXXFILT} "_${plain}" OUTPUT_VARIABLE demangled OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(name "${demangled}")
    list(APPEND gcc_ordinals ${ordinal})
  endif()
  list(APPEND exported "${ordinal}=${name}")
endforeach()

file(STRINGS ${DEF} lines)
set(expected "")
set(cxx "")
set(last_listed 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^(LIBRARY|EXPORTS)")
    continue()
  endif()
  if(line MATCHES "^\"([^\"]+)\"[ \t]+@([0-9]+)")
    list(APPEND expected "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
    list(APPEND cxx "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^(\\?[^ \t=]+)[ \t]*=[ \t]*[^ \t]+[ \t]+@([0-9]+)")
    list(APPEND expected "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)")
    list(APPEND expected "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}")
  else()
    continue()
  endif()
  if(CMAKE_MATCH_2 GREATER last_listed)
    set(last_listed ${CMAKE_MATCH_2})
  endif()
endforeach()

set(errors "")
foreach(e IN LISTS expected)
  if(NOT e IN_LIST exported)
    string(APPEND errors "missing or at another ordinal: ${e}\n")
  endif()
endforeach()
foreach(x IN LISTS exported)
  if(x IN_LIST expected)
    continue()
  endif()
  # A further ABI variant of a listed member: same demangled name, after the
  # last listed ordinal.
  string(REGEX MATCH "^([0-9]+)=(.*)$" _ "${x}")
  if(CMAKE_MATCH_1 GREATER last_listed AND "${CMAKE_MATCH_2}" IN_LIST cxx)
    continue()
  endif()
  string(APPEND errors "exported but not listed: ${x}\n")
endforeach()

if(DLL MATCHES "brisktick\\.dll$")
  set(table
      "10=TIM_Init" "11=TIM_UnInit"
      "12=??0CMMTimer@@QAE@ABV0@@Z" "13=??0CMMTimer@@QAE@XZ"
      "14=??0CBrisktick@@QAE@ABV0@@Z" "15=??0CBrisktick@@QAE@XZ"
      "16=??1CMMTimer@@UAE@XZ" "17=??1CBrisktick@@UAE@XZ"
      "18=??4CMMTimer@@QAEAAV0@ABV0@@Z" "19=??4CBrisktick@@QAEAAV0@ABV0@@Z"
      "20=TIM_SetTimer" "21=TIM_KillTimer"
      "22=??_7CMMTimer@@6B@" "23=??_7CBrisktick@@6B@"
      "24=?KillTimer@CMMTimer@@QAEHAAI@Z" "25=?KillTimer@CBrisktick@@QAEHAAI@Z"
      "26=?SetTimer@CMMTimer@@QAEHI@Z" "27=?SetTimer@CBrisktick@@QAEHI@Z"
      "28=?funcTimer@CMMTimer@@CGXIIKKK@Z" "29=?funcTimer@CBrisktick@@CGXIIKKK@Z"
      "30=TIM_SetMinPeriod" "31=TIM_SetPriority"
      "32=?onTimer@CMMTimer@@UAEII@Z" "33=?onTimer@CBrisktick@@UAEII@Z"
      "100=TMM_Init" "101=TMM_UnInit" "102=TMM_SetTimer" "103=TMM_KillTimer")
  foreach(t IN LISTS table)
    if(NOT t IN_LIST exported)
      string(APPEND errors "not at its ordinal: ${t}\n")
    endif()
  endforeach()
  foreach(x IN LISTS exported)
    string(REGEX MATCH "^([0-9]+)=" _ "${x}")
    if(CMAKE_MATCH_1 LESS 104 AND NOT x IN_LIST table)
      string(APPEND errors "below 104 but not in the table: ${x}\n")
    endif()
  endforeach()
  list(LENGTH gcc_ordinals gcc_count)
  foreach(o IN LISTS gcc_ordinals)
    if(o LESS 104)
      string(APPEND errors "a GCC name below ordinal 104: ${o}\n")
    endif()
  endforeach()
  # Every GCC symbol of the classes: two constructors with two variants,
  # three destructor variants, the assignment, the table, four members and
  # the type information, twice.
  if(NOT gcc_count EQUAL 30)
    string(APPEND errors "${gcc_count} GCC names instead of 30\n")
  endif()
endif()

list(LENGTH exported count)
if(NOT errors STREQUAL "")
  message(FATAL_ERROR "${DLL}:\n${errors}")
endif()
message(STATUS "${DLL}: ${count} exports, all at their ordinals")
