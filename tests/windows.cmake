# The tests of the Windows build, run under wine: GoogleTest built from
# Debian's sources with the cross compiler, one binary per folder as on
# Linux. A file that is about Linux alone (uids, /dev/shm, futex_waitv,
# signals, fork) stays out of the list.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(tests ${CMAKE_CURRENT_LIST_DIR})
add_library(vl_test_support STATIC ${tests}/support/child_common.cpp ${tests}/support/win32/child.cpp
                                    ${tests}/support/win32/main.cpp ${tests}/support/win32/paths.cpp
                                    ${tests}/support/win32/process_probe.cpp)
target_include_directories(vl_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vl_test_support PUBLIC gtest vl_os)

# Every test runs in one private wine prefix under the build folder; the
# wine test phase of scripts/test.sh starts and stops its wineserver.
set(VL_WINE_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" "WINEDEBUG=-all")

# vl_wine_tests(NAME FILES files... LIBS libs... [SKIP tests...]): SKIP names
# the shared tests where Windows answers otherwise than the Linux layer, each
# with its reason beside it.
function(vl_wine_tests name)
  cmake_parse_arguments(ARG "" "" "FILES;LIBS;SKIP" ${ARGN})
  list(TRANSFORM ARG_FILES PREPEND ${tests}/)
  add_executable(${name} ${ARG_FILES})
  target_link_libraries(${name} PRIVATE vl_test_support ${ARG_LIBS})
  set(filter "")
  if(ARG_SKIP)
    string(JOIN ":" skipped ${ARG_SKIP})
    set(filter "--gtest_filter=-${skipped}")
  endif()
  add_test(NAME ${name} COMMAND wine $<TARGET_FILE:${name}> --gtest_brief=1 ${filter})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${VL_WINE_ENV}" TIMEOUT 600)
  # A crash ends the run half-way, and wine's crash handler may still leave
  # exit code 0: its report fails the test.
  set_tests_properties(${name} PROPERTIES FAIL_REGULAR_EXPRESSION "wine: Unhandled|Unhandled exception")
endfunction()

# The folder suites: the files that are not about Linux alone.
vl_wine_tests(os_tests FILES os/critical_section_test.cpp os/handle_test.cpp os/event_test.cpp
              os/mutex_test.cpp os/mapping_test.cpp os/thread_test.cpp os/ui_test.cpp
              os/named_object_test.cpp os/security_test.cpp os/file_test.cpp os/clock_test.cpp
              os/event_kind_test.cpp
              LIBS vl_os
              SKIP
              # Windows checks less: it waits on INVALID_HANDLE_VALUE (the
              # process itself), accepts a mutex in WaitForMultipleObjects,
              # refuses a wait on a mapping with ERROR_ACCESS_DENIED and
              # reuses a closed handle's value at once, so a stale handle
              # reaches the new object.
              HandleTest.BadHandlesAreRefusedByEveryCall
              HandleTest.HandlesOfAnotherKindAreRefused
              HandleTest.AStaleHandleNeverReachesTheObjectNowInItsSlot
              # Threads closing handles that others still use: Windows hands
              # a closed value out again at once, so a stale close may end
              # any handle of the process (a thread's, the runtime's) and the
              # run hangs; using a closed handle is the caller's fault there.
              Threads/ConcurrentHandleTest.UseAndCloseIsSafe/4Threads
              Threads/ConcurrentHandleTest.UseAndCloseIsSafe/32Threads
              # Windows waits for all the objects (bWaitAll), which the Linux
              # layer refuses with ERROR_NOT_SUPPORTED.
              Cases/WaitArgumentsTest.AreRefused/waitAll
              # A view's size is whole pages on Windows (4096 for 64 bytes),
              # and a view may reach to the end of the mapping's last page.
              HandleTest.EveryCallHonoursAnInjectedFailure
              MappingTest.LastHolderKilledLeavesNothingThatBlocksOrFools
              MappingTest.UnnamedMappingIsShared
              MappingTest.ExistingNameKeepsItsCreatorsSize
              # View offsets must be multiples of 64 KB on Windows.
              MappingTest.ViewAtAnOffsetSeesTheSameBytes
              # wine drops a mapping's name with its last handle although a
              # view still holds the object.
              MappingTest.ViewKeepsTheMappingAfterCloseHandle
              # Windows makes a read-only page-file mapping, takes a null
              # file as the page file, and answers a size beyond the page
              # file with its own code.
              Cases/MappingBadCreateTest.IsRefused/readonly
              Cases/MappingBadCreateTest.IsRefused/nullfile
              Cases/MappingBadCreateTest.IsRefused/hugeSize
              # Windows refuses a second writer that the first one's share
              # mode leaves out (ERROR_SHARING_VIOLATION), which the Linux
              # layer's appending writers are there to make up for.
              FileTest.WritersThatWentToTheEndStayThere
              Access/AppendAcrossProcessesTest.EveryLineArrivesWhole/write_at_end
              # wine appends for FILE_APPEND_DATA by moving to the end before
              # each write, which two processes interleave; Windows appends
              # every write whole.
              Access/AppendAcrossProcessesTest.EveryLineArrivesWhole/append
              # INVALID_HANDLE_VALUE is the process itself to Windows, and a
              # closed handle's value is handed out again at once.
              FileTest.BadHandlesAreRefused
              # A null path is a missing path to Windows (ERROR_PATH_NOT_FOUND).
              FileTest.NullPathIsRefused
              # Windows names a file used as a folder in a pattern
              # ERROR_INVALID_NAME.
              EntriesTest.FindInAFileIsAMissingPath
              # A find handle is a block of memory to wine, which FindClose
              # does not check: a second FindClose succeeds.
              EntriesTest.ClosedFindHandlesAreRefused)
vl_wine_tests(base_tests FILES base/crit_sec_test.cpp base/event_test.cpp base/mutex_test.cpp
              base/thread_test.cpp base/worker_thread_test.cpp base/path_resolve_test.cpp base/ptr_array_test.cpp
              base/ptr_vector_test.cpp base/string_buf_test.cpp base/format_test.cpp base/log_file_test.cpp
              base/object_acl_test.cpp
              LIBS vl_base vl_os
              SKIP
              # Windows hands a closed handle's value out again at once.
              ThreadTest.StartAfterTheFlagWasClearedReplacesAnEndedThread
              # A log file is shared for reading only: Windows refuses the
              # other processes' opens (the first writer keeps the file),
              # where Linux lets every writer append whole lines.
              LogFileTest.TwoProcessesAppendWholeLinesToOneFile)
# The log file tests want a zone other than UTC; Windows (wine) reads it
# from TZ when a process starts.
set_property(TEST base_tests APPEND PROPERTY ENVIRONMENT TZ=CST-8)
vl_wine_tests(shm_tests FILES shm/shm_channel_test.cpp shm/duplex_channel_test.cpp shm/cmd_data_link_test.cpp
              shm/duplex_link_test.cpp shm/ring_buffer_test.cpp shm/shm_channel_wake_test.cpp
              LIBS vl_shm vl_base vl_os
              SKIP
              # A view is whole pages on Windows: the mapping of a 1000-byte
              # channel is 4096 bytes long to its ends, which therefore
              # accept a header that claims up to the page's end.
              ShmChannelOpen.CreatedMappingHoldsTheHeader
              DuplexOpen.CreateLaysOutTheHeaderAndMakesTheNamedObjects
              DuplexOpen.AttachChecksTheHeaderAndNeedsTheMutex)
vl_wine_tests(util_tests FILES util/byte_order_test.cpp util/classify_test.cpp util/clipboard_test.cpp
              util/convert_test.cpp util/crc_test.cpp util/date_time_test.cpp util/folder_test.cpp
              util/gb_letter_test.cpp util/path_test.cpp util/split_test.cpp util/text_test.cpp util/url_test.cpp
              LIBS vl_util vl_base vl_os)
vl_wine_tests(pipe_tests FILES pipe/pipe_server_test.cpp
              pipe/record_format_test.cpp pipe/record_read_test.cpp pipe/key_value_record_test.cpp
              pipe/line_queue_test.cpp
              pipe/string_funcs_test.cpp pipe/string_list_test.cpp pipe/nothrow_alloc.cpp
              LIBS vl_pipe vl_shm vl_util vl_base vl_os)
# The publisher's API and the subscriber between real processes, in binaries
# of their own so that they run beside the other suites.
vl_wine_tests(pipe_api_tests FILES pipe/pipe_api_test.cpp pipe/concurrent_append_test.cpp pipe/nothrow_alloc.cpp
              pipe/pipe_ext_test.cpp
              LIBS vl_pipe vl_shm vl_util vl_base vl_os)
vl_wine_tests(pipe_client_tests FILES pipe/pipe_client_test.cpp pipe/pipe_client_hostile_test.cpp
              pipe/pipe_client_soak_test.cpp
              LIBS vl_pipe vl_shm vl_util vl_base vl_os)
vl_wine_tests(timer_tests FILES timer/timer_api_test.cpp timer/timer_engine_test.cpp timer/hash_map_test.cpp
              timer/int_queue_test.cpp timer/timer_classes_test.cpp timer/alloc_fail.cpp
              LIBS vl_timer vl_base vl_os
              SKIP
              # They count passes or firings within a wall-clock span; every
              # wait goes through wine's server, so on a loaded machine a
              # pass takes milliseconds and the counts fall short.
              RunningEngineTest.IntervalZeroRunsPassesBackToBack
              RunningEngineTest.ConcurrentRegistrationAndKillingStayConsistent)

# Hosts of the DLLs as built: they load them with LoadLibrary from beside the
# test binary (bin/).
vl_wine_tests(dll_host_tests FILES windows/dll_host_test.cpp)
add_dependencies(dll_host_tests vesperlink brisktick)

# The export tables of the DLLs against their module-definition files.
foreach(lib vesperlink:pipe brisktick:timer)
  string(REPLACE ":" ";" parts ${lib})
  list(GET parts 0 dll)
  list(GET parts 1 folder)
  add_test(NAME ${dll}_exports
           COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:${dll}> -DDEF=${CMAKE_SOURCE_DIR}/${folder}/${dll}.def
                   -DOBJDUMP=${VL_MINGW_OBJDUMP} -DCXXFILT=${VL_MINGW_CXXFILT}
                   -P ${tests}/windows/check_exports.cmake)
endforeach()

# vlmon.exe and vlpub.exe run as a user runs them, one publishing records of
# every kind and the other printing them as JSON.
if(TARGET vlmon AND TARGET vlpub)
  add_test(NAME windows_tools COMMAND bash ${tests}/windows/tools_test.sh $<TARGET_FILE_DIR:vlmon>)
  set_tests_properties(windows_tools PROPERTIES ENVIRONMENT "${VL_WINE_ENV}" TIMEOUT 120)
endif()

# The tools stopped by a real console control event: ctrl_event.exe starts
# one in a console of its own and sends it Ctrl-C (and Ctrl-Break where the
# system sends that).
if(TARGET vlmon AND TARGET vlpub)
  add_executable(ctrl_event ${tests}/windows/ctrl_event.cpp)
  target_include_directories(ctrl_event PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME windows_tools_ctrl_event
           COMMAND bash ${tests}/windows/ctrl_event_test.sh $<TARGET_FILE_DIR:vlmon>)
  set_tests_properties(windows_tools_ctrl_event PROPERTIES ENVIRONMENT "${VL_WINE_ENV}" TIMEOUT 120)
endif()

# cmake --install of the Windows build into a temporary prefix: exactly the
# files a user gets, and hosts built against that copy alone.
if(TARGET vlmon AND TARGET vlpub)
  add_test(NAME windows_install
           COMMAND bash ${tests}/windows/install_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_C_COMPILER}
                   ${CMAKE_CXX_COMPILER} ${tests}/tools/host)
  set_tests_properties(windows_install PROPERTIES ENVIRONMENT "${VL_WINE_ENV}" TIMEOUT 120)
endif()
