# The library for other programs, split as Debian splits a library: the
# shared library under its SONAME in component "lib" (package libquillan1);
# headers, the static library, the link-time name libquillan.so, a CMake
# package (find_package(quillan CONFIG), target quillan::quillan) and a
# pkg-config file in component "devel" (package libquillan-dev).
# On a multiarch system the library goes where its loader looks
# (lib/x86_64-linux-gnu), under any prefix, as Debian's own packages do.
# A build folder configured before keeps GNUInstallDirs' plain "lib"; a value
# given on the command line stays.
if(DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  get_property(quillan_libdir_help CACHE CMAKE_INSTALL_LIBDIR PROPERTY HELPSTRING)
  if(CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND quillan_libdir_help STREQUAL "Object code libraries (lib)")
    unset(CMAKE_INSTALL_LIBDIR CACHE)
  endif()
endif()
if(NOT WIN32 AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib/<multiarch>)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quillan_static EXPORT quillanTargets COMPONENT devel
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A stripped install (cpack's) drops the static library's debug sections as
# Debian's own -dev packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --remove-section=.comment --enable-deterministic-archives
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:quillan_static>\")
  endif()" COMPONENT devel)
if(TARGET quillan_shared)
  install(TARGETS quillan_shared EXPORT quillanTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT devel)
endif()
# The ledger's header goes with the programs that link the ledger, not with libquillan.
install(DIRECTORY include/quillan DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel PATTERN ledger.h EXCLUDE)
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
