# Install rules of the two shared libraries: the library with its version and
# soname links, its public header, a pkg-config file and a CMake package, so
# that a host builds against an installed copy:
#   cc host.c $(pkg-config --cflags --libs vesperlink)
#   find_package(vesperlink) ... target_link_libraries(host vesperlink::vesperlink)
# Both the pkg-config files and the CMake packages find the prefix from their
# own location, so `cmake --install build --prefix P` works for any P.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# vl_install_library(TARGET HEADER DESCRIPTION)
function(vl_install_library lib header description)
  get_filename_component(header_dir ${header} DIRECTORY)
  target_include_directories(${lib} INTERFACE
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${lib} EXPORT ${lib}Targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${header_dir})

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${lib})
  install(EXPORT ${lib}Targets NAMESPACE ${lib}:: DESTINATION ${cmake_dir})
  set(VL_PACKAGE ${lib})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package_config.cmake.in
    ${CMAKE_BINARY_DIR}/package/${lib}Config.cmake
    INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/${lib}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/package/${lib}Config.cmake
                ${CMAKE_BINARY_DIR}/package/${lib}ConfigVersion.cmake
          DESTINATION ${cmake_dir})

  file(RELATIVE_PATH VL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" VL_PC_TO_PREFIX "${VL_PC_TO_PREFIX}")
  set(VL_PC_NAME ${lib})
  set(VL_PC_DESCRIPTION "${description}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_BINARY_DIR}/package/${lib}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${lib}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

vl_install_library(vesperlink pipe/pipe_api.h
  "Named shared-memory channels between processes and hourly log files")
# The monitors' extension of the interface, beside it.
install(FILES ${CMAKE_SOURCE_DIR}/pipe/pipe_ext.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pipe)
vl_install_library(brisktick timer/timer_api.h
  "Timer service with 50 ms and 1 ms timer engines")

# The libraries' manual pages (man/man3): an overview per header and a page,
# or a ".so" link to one, per exported function.
file(GLOB library_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/man3/*.3)
install(FILES ${library_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
