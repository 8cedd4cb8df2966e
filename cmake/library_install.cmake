# The library for other programs: headers, static (and shared) library, a
# CMake package (find_package(quillan CONFIG), target quillan::quillan) and
# a pkg-config file, in the component "devel" (not in the Debian package).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(quillan_lib_targets quillan_static)
if(TARGET quillan_shared)
  list(APPEND quillan_lib_targets quillan_shared)
endif()
install(TARGETS ${quillan_lib_targets} EXPORT quillanTargets COMPONENT devel
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/quillan DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)
install(EXPORT quillanTargets NAMESPACE quillan:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quillan COMPONENT devel)

configure_package_config_file(cmake/quillanConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/quillanConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quillan)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quillanConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillanConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/quillanConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quillan COMPONENT devel)

if(WIN32)
  set(QUILLAN_PC_LIBS_PRIVATE "-lwinmm -lsetupapi -ladvapi32")
else()
  set(QUILLAN_PC_LIBS_PRIVATE "")
endif()
# The prefix as seen from the installed .pc file, so that any --prefix works.
file(RELATIVE_PATH QUILLAN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUILLAN_PC_TO_PREFIX "${QUILLAN_PC_TO_PREFIX}")
configure_file(cmake/quillan.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quillan.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillan.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)
