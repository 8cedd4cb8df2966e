# The Debian packages, from `cpack -G DEB` in the build directory (after the
# target `installable`): quillan (both programs and both manual pages),
# libquillan1 (the shared library), libquillan-dev (what a C++ program
# builds with) and, with the Python module, python3-quillan.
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
set(quillan_doc_packages lib:libquillan1 devel:libquillan-dev)
if(TARGET quillan_python)
  list(APPEND quillan_doc_packages python:python3-quillan)
endif()
foreach(entry ${quillan_doc_packages})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
# The schema of --events, where the manual page says it is.
install(FILES ${PROJECT_SOURCE_DIR}/docs/events.schema.json ${PROJECT_SOURCE_DIR}/docs/ledger.md DESTINATION ${QUILLAN_DEB_DOC})

set(CPACK_PACKAGE_NAME quillan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quillan developers <dev@quillan.example.org>")
# Each package's description begins with its summary line (no common
# summary is set: CPack would put it above both).
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "serial firmware update and file service tool, with a simulated board
quillan updates a microcontroller board's firmware over one serial line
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
# One package per component: the programs and their manual pages, the
# shared library, its development files, and the Python module.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quillan;ALL;/")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified lib devel)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME quillan)

set(quillan_lib_package libquillan${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${quillan_lib_package})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# A shlibs file for the programs that link it (only libquillan1 holds a
# library with a SONAME), and ldconfig run by trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# CPack adds postinst and postrm scripts that call ldconfig as well (lintian
# warns of them; scripts of our own without the call would be empty ones,
# which it warns of too).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_LIB_DESCRIPTION "serial firmware update and file service library
libquillan updates a microcontroller board's firmware over one serial line
from a raw binary, Intel HEX, S-record or ELF image, reads board memory and
uses the file service of a serving station, reporting progress as typed
events. This package holds the shared library.")

set(CPACK_DEBIAN_DEVEL_PACKAGE_NAME libquillan-dev)
set(CPACK_DEBIAN_DEVEL_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVEL_PACKAGE_DEPENDS "${quillan_lib_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVEL_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEVEL_DESCRIPTION "serial firmware update and file service library - development files
libquillan updates a microcontroller board's firmware over one serial line
from a raw binary, Intel HEX, S-record or ELF image, reads board memory and
uses the file service of a serving station, reporting progress as typed
events. This package holds the C++20 headers, the static library, the
CMake package (find_package(quillan)) and the pkg-config file quillan.pc.")
if(TARGET quillan_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quillan)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # The extension is built for this interpreter's version and no other.
  math(EXPR quillan_py_next "${Python3_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${quillan_py_next})")
  if(NOT DPKG_SHLIBDEPS_PROGRAM)
    string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ", libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  endif()
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module and pytest plugin for the quillan serial firmware tool
The quillan module updates a microcontroller board's firmware over one
serial line from Python, reads board memory and uses the file service of
a serving station, with the GIL released while it waits on the line. Its
pytest plugin starts the simulated board quillan-board and a serving
quillan as fixtures (both from the package quillan).")
  # The fixtures run the programs of the package quillan.
  string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ", quillan (= ${PROJECT_VERSION})")
endif()
# Packaging takes what is built; it does not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
