# Sourced by the shell tests: require_tool TOOL PACKAGE ends the test as
# skipped (status 77, which their CTest properties name) when TOOL is not in
# PATH, naming the Debian package that brings it; with
# TARVOK_TESTS_NEED_EVERY_TOOL=1 (as CI sets it) it fails instead.
require_tool() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if [[ ${TARVOK_TESTS_NEED_EVERY_TOOL:-} == 1 ]]; then
    echo "FAILED: $1 is not installed (Debian package $2)"
    exit 1
  fi
  echo "skipped: $1 is not installed (Debian package $2)"
  exit 77
}
