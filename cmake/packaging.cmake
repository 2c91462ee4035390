# The Debian packages that `cpack -G DEB` makes from the build directory
# (one as hardened as the package preset's, below), split as Debian splits a
# library. Every install rule names its component, and the component names
# the package its files go to:
#   tarvok  the programs and their manual pages (section 1): package tarvok;
#   dev     the headers, the static libraries, the CMake package and the
#           library's manual page (section 3): package libtarvok-dev.
# Each package carries the licence (copyright) and the release history
# (changelog.gz) in /usr/share/doc/PACKAGE. The CPack settings are made here;
# include(CPack) comes after the last install rule, since it takes the
# components from them.

# The Maintainer field of both packages. Whoever publishes the packages sets
# their own: cmake -D TARVOK_PACKAGE_MAINTAINER="Name <address>". The default
# domain is a reserved example one, so that no stranger receives the mail.
set(TARVOK_PACKAGE_MAINTAINER "Tarvok developers <tarvok-dev@tarvok.example>"
  CACHE STRING "Name and mail address in the Maintainer field of the Debian packages")

find_program(TARVOK_GZIP gzip REQUIRED)

# tarvok_gzip(FILE COMPRESSED_VARIABLE): compresses FILE into the current
# build folder as Debian wants manual pages and changelogs, with gzip -9 and
# without the name and time stamp gzip would otherwise record, so that two
# builds give the same bytes; sets COMPRESSED_VARIABLE to the .gz file. Done
# when the project is configured, and again whenever FILE changes.
function(tarvok_gzip file compressed_variable)
  get_filename_component(name ${file} NAME)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  execute_process(COMMAND ${TARVOK_GZIP} -9 -n -c ${file}
    OUTPUT_FILE ${compressed}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot compress ${file}: gzip ended with ${status}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  set(${compressed_variable} ${compressed} PARENT_SCOPE)
endfunction()

# The machine-readable copyright file, made from LICENSE: its copyright line,
# and its text indented by one space with each empty line written " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n+([^\n].*[^\n])\n*$")
  message(FATAL_ERROR "${PROJECT_SOURCE_DIR}/LICENSE: no \"Copyright (c) ...\" line followed by the licence")
endif()
set(TARVOK_COPYRIGHT ${CMAKE_MATCH_1})
set(license_text ${CMAKE_MATCH_2})
# Twice, for runs of empty lines.
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " TARVOK_LICENSE_TEXT " ${license_text}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)

# The release history, in the Debian changelog format.
tarvok_gzip(${PROJECT_SOURCE_DIR}/cmake/deb/changelog changelog_gz)

set(components tarvok dev)
set(packages tarvok libtarvok-dev)
foreach(component package IN ZIP_LISTS components packages)
  install(FILES ${PROJECT_BINARY_DIR}/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
    COMPONENT ${component})
  string(TOUPPER ${component} upper_component)
  set(CPACK_DEBIAN_${upper_component}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME tarvok)
set(CPACK_PACKAGE_VENDOR "Tarvok developers")
set(CPACK_PACKAGE_CONTACT "${TARVOK_PACKAGE_MAINTAINER}")
# Each package's synopsis is the first line of its own description below;
# CPack would put a summary shared by both in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Only a build as hardened as Debian hardens its programs is packaged, such
# as the package preset's: cpack stops in any other before it installs
# anything, saying why (CPACK_TARVOK_NOT_HARDENED, set by
# CMakeLists.txt and cmake/release_flags.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/deb/hardened_builds_only.cmake)
# The installed files are stripped before they are packaged; the build tree
# keeps the debug information.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/strip.cmake)
set(CPACK_TARVOK_STRIP ${CMAKE_STRIP})
# Dependencies are those dpkg-shlibdeps finds, and no others.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TARVOK_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TARVOK_DESCRIPTION "utilities of the Tarvok batch-computing system
Tarvok is a distributed batch-computing system. This package holds the
programs of its utility and test layer: linkforge gives a file a second name
(a hard link), defaults_dump lists the compiled-in configuration defaults,
diskwatch_host measures a job's execute directory, and envprobe, started by
envprobe_launch, checks that a job receives a large environment intact.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Tarvok utility library and disk-usage monitor - development files
Tarvok is a distributed batch-computing system. This package holds what a
host program of the system is built with: the static libraries and headers
of the utility library (tarvok::utils) and of the execute-directory monitor
(tarvok::diskwatch), the configuration defaults table (tarvok::defaults),
the CMake package that find_package(tarvok) reads, and diskwatch(3).")
