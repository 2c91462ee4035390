# Sourced, after require_tool.sh, by the tests that make or read the Debian
# packages.

# The packages' programs are built with g++ (the package preset's compiler),
# whichever compiler the calling tree was built with. cpack finds the
# packages' dependencies with dpkg-shlibdeps, which reads only the files
# that file(1) calls ELF programs, and asks dpkg for the architecture;
# without them it would make packages that depend on nothing.
require_package_tools() {
  require_tool g++ g++
  require_tool dpkg dpkg
  require_tool dpkg-shlibdeps dpkg-dev
  require_tool file file
}

# The tests that read the packages of DEB_DIR skip (status 77) when there are
# none: making them was skipped for want of a tool (which build_deb_packages.sh
# has named). Had it failed, CTest would not have started them.
require_packages_made() {
  if ! compgen -G "$1/*.deb" >/dev/null; then
    echo "skipped: no packages in $1: making them was skipped (see deb_packages_are_made)"
    exit 77
  fi
}
