# vlmon.exe and vlpub.exe: the Linux tools' sources over common/win32/platform.cpp.
# Like the Linux tools they are hosts of the library: they link
# vesperlink.dll through its import library and use its exported functions
# only (pipe_api.h and pipe_ext.h), never a folder library. The runtime
# is linked statically (cmake/windows.cmake), so each .exe needs only
# vesperlink.dll beside it.
set(tools_dir ${CMAKE_SOURCE_DIR}/tools)
add_library(vl_tools STATIC ${tools_dir}/common/command_line.cpp
                            ${tools_dir}/common/text_view.cpp ${tools_dir}/common/subscription.cpp
                            ${tools_dir}/common/reader_lock.cpp ${tools_dir}/common/win32/platform.cpp
                            ${tools_dir}/common/win32/reader_lock.cpp)
target_include_directories(vl_tools PUBLIC ${CMAKE_SOURCE_DIR})

foreach(tool vlmon vlpub)
  add_executable(${tool} ${tools_dir}/${tool}/${tool}.cpp)
  target_link_libraries(${tool} PRIVATE vl_tools vesperlink)
  target_compile_definitions(${tool} PRIVATE VL_VERSION="${PROJECT_VERSION}")
endforeach()

target_sources(vlmon PRIVATE ${tools_dir}/vlmon/read_event_probe.cpp ${tools_dir}/vlmon/vlmon_list.cpp)

# cmake --install: the tools in bin/ beside the DLLs, and their manual pages
# as plain text in doc/ (Windows has no man; the text is the page's, Linux
# details and all, which the README's Windows section qualifies).
install(TARGETS vlmon vlpub RUNTIME DESTINATION bin)
find_program(VL_GROFF groff REQUIRED)
set(tool_texts "")
foreach(tool vlmon vlpub)
  set(text ${CMAKE_BINARY_DIR}/doc/${tool}.txt)
  add_custom_command(
    OUTPUT ${text}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${VL_GROFF} -DPAGE=${CMAKE_SOURCE_DIR}/man/${tool}.1 -DOUT=${text}
            -P ${CMAKE_SOURCE_DIR}/cmake/man_to_text.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${tool}.1 ${CMAKE_SOURCE_DIR}/cmake/man_to_text.cmake
    COMMENT "Rendering ${tool}.txt" VERBATIM)
  list(APPEND tool_texts ${text})
endforeach()
add_custom_target(tool_texts ALL DEPENDS ${tool_texts})
install(FILES ${tool_texts} DESTINATION doc)
