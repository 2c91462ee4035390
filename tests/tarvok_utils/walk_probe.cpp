// walk_probe: measures one directory and prints the figures and how the walk
// ended, for tests that run a walk under strace to make a system call fail.
// Output: "TOTAL COUNT STATUS ERROR NOT_ENTERED WITHOUT_SIZE" on one line,
// then the reason; the walker's debug notes go to standard error.
#include <cstdio>

#include "directory.h"
#include "tarvok_debug.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk_probe DIRECTORY\n");
    return 2;
  }
  dprintf_config_tool("walk_probe", "D_ALWAYS D_ERROR D_FULLDEBUG", nullptr);
  size_t count = 0;
  WalkOutcome outcome;
  filesize_t total = Directory(argv[1], PRIV_UNKNOWN).GetDirectorySize(&count, false, &outcome);
  std::printf("%lld %zu %d %d %zu %zu\n%s\n", static_cast<long long>(total), count, outcome.status,
              outcome.error, outcome.directories_not_entered, outcome.entries_without_size,
              outcome.reason.c_str());
  return 0;
}
