# Read by cpack before it installs or packages anything
# (CPACK_PROJECT_CONFIG_FILE): stops it in a build whose programs are less
# hardened than the packages' must be, saying why and how the packages are
# made instead.
if(DEFINED CPACK_TARVOK_NOT_HARDENED)
  message(FATAL_ERROR "this build is not packaged: ${CPACK_TARVOK_NOT_HARDENED}. "
    "The packages are built apart, with g++ and optimised: "
    "`cmake --workflow --preset package` in the source folder makes them in build/package.")
endif()
