# vl_folder_library(NAME [SUBDIRS dir...] [DEPS target...])
# Builds every .cpp/.c of the current folder (and of the listed sub-folders)
# into a static, position-independent library named NAME. New files are picked
# up on the next build without editing any CMakeLists.
function(vl_folder_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(d ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# vl_link_archives(TARGET WHOLE libs... [PART libs...]): links the WHOLE
# folder libraries into TARGET entirely and the PART ones only for what the
# rest uses, relinking when any of them changes. Leaves the WHOLE archives'
# paths in ${TARGET}_WHOLE_ARCHIVES for the caller.
function(vl_link_archives name)
  cmake_parse_arguments(ARG "" "" "WHOLE;PART" ${ARGN})
  set(whole "")
  set(part "")
  foreach(lib ${ARG_WHOLE})
    list(APPEND whole $<TARGET_FILE:${lib}>)
    add_dependencies(${name} ${lib})
  endforeach()
  foreach(lib ${ARG_PART})
    list(APPEND part $<TARGET_FILE:${lib}>)
    add_dependencies(${name} ${lib})
  endforeach()
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive ${part})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${whole} ${part})
  set(${name}_WHOLE_ARCHIVES ${whole} PARENT_SCOPE)
endfunction()
