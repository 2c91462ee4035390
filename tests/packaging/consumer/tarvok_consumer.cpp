// tarvok_consumer DIRECTORY KEY: measures DIRECTORY with the installed
// diskwatch module and prints its figures as diskwatch_host does, then the
// default of configuration key KEY as defaults_dump lists it.
#include <cstdio>
#include <string>

#define PARAM_DECLARE_TABLES
#include <tarvok/diskwatch.h>
#include <tarvok/param_lookup.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: tarvok_consumer DIRECTORY KEY\n");
    return 2;
  }
  ManualExecDirMonitor monitor = std::string(argv[1]);
  DiskUsage usage = monitor.GetDiskUsage(PRIV_UNKNOWN, false);
  std::printf("execute_size %lld\nfile_count %zu\n", static_cast<long long>(usage.execute_size),
              usage.file_count);

  const tarvok_params::key_value_pair* row = tarvok_params::find_param_row(
      tarvok_params::defaults, tarvok_params::defaults_count, argv[2]);
  if (row == nullptr) {
    std::fprintf(stderr, "tarvok_consumer: no configuration key %s\n", argv[2]);
    return 1;
  }
  if (row->def == nullptr) {
    std::printf("%s = NULL\n", row->key);
  } else {
    std::printf("%s = \"%s\"\n", row->key, row->def->psz);
  }
  return 0;
}
