# CPack settings for the Debian package that `cpack -G DEB` makes from the
# build directory: everything `cmake --install` puts in place, under /usr.
set(CPACK_PACKAGE_NAME tarvok)
set(CPACK_PACKAGE_VENDOR "Tarvok developers")
set(CPACK_PACKAGE_CONTACT "Tarvok developers <tarvok-dev@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Tarvok utility layer: hard-link tool, configuration defaults, disk-usage monitor, environment probe")
set(CPACK_PACKAGE_DESCRIPTION
  "linkforge, defaults_dump, diskwatch_host, envprobe and envprobe_launch, with
the tarvok_utils and diskwatch libraries, their headers, the CMake package
(find_package(tarvok)) and the manual pages.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The dependencies are the run-time libraries, which dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
