# An export list is a module-definition file: one "NAME @ORDINAL" a line under
# EXPORTS. C names are plain identifiers; C++ members are written demangled
# and quoted ("CMMTimer::SetTimer(unsigned int)"), which exports every symbol
# the Itanium ABI makes for that member (complete and base constructors, the
# destructor variants). The linker version script is generated from it.
function(vl_apply_export_list target def)
  set(script ${CMAKE_BINARY_DIR}/${target}.map)
  add_custom_command(
    OUTPUT ${script}
    COMMAND ${CMAKE_COMMAND} -DDEF=${def} -DOUT=${script}
            -P ${CMAKE_SOURCE_DIR}/cmake/def_to_map.cmake
    DEPENDS ${def} ${CMAKE_SOURCE_DIR}/cmake/def_to_map.cmake
    COMMENT "Generating ${target} version script")
  add_custom_target(${target}_map DEPENDS ${script})
  add_dependencies(${target} ${target}_map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${script} -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
