# The Debian package: both programs and both manual pages, from
# `cpack -G DEB` in the build directory.
include(GNUInstallDirs)
find_program(GZIP_PROGRAM gzip REQUIRED)

# Debian wants the licence as usr/share/doc/<package>/copyright and a
# changelog compressed without a time stamp beside it.
set(QUILLAN_DEB_DOC ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillan)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog)
add_custom_target(package_docs ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${QUILLAN_DEB_DOC})
# The schema of --events, where the manual page says it is.
install(FILES ${PROJECT_SOURCE_DIR}/docs/events.schema.json DESTINATION ${QUILLAN_DEB_DOC})

set(CPACK_PACKAGE_NAME quillan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quillan developers <dev@quillan.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial firmware update and file service tool, with a simulated board")
set(CPACK_PACKAGE_DESCRIPTION "quillan updates a microcontroller board's firmware over one serial line
from a raw binary, Intel HEX or S-record image, reads board memory into a
file, and carries a small file service between two stations on the same
framed protocol. quillan-board simulates the board on a pseudo-terminal for
tests, CI and demos.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillan.example.org")
# The library versions the binaries need, as the system's own packaging tool
# finds them; without it, the floor of a Debian 12 system.
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()
set(CPACK_GENERATOR DEB)
# The programs and their manual pages; the library (component devel) is not packaged.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quillan;Unspecified;/")
# Packaging takes what is built; it does not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
