// linkforge: give an existing file a second name by making a hard link.
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "out_of_memory.h"
#include "program_name.h"
#include "standard_streams.h"
#include "tarvok/match_prefix.h"
#include "tarvok/tarvok_config.h"
#include "tarvok/tarvok_debug.h"
#include "tarvok/tarvok_priv.h"

// Set by -verbose: report a link that was made.
static bool dash_verbose = false;

// Writes the usage text to `out`, naming the program by the base name of
// `appname` ('/' and backslash both separate directories).
void Usage(const char* appname, FILE* out) {
  const char* base = appname;
  for (const char* p = appname; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  fprintf(out, "Usage: %s [ <Optional> ] <destination-file> <source-file>\n", base);
  fprintf(out,
          "Creates <destination-file> as a hard link to <source-file>\n"
          "  Optional arguments\n"
          "    -verbose\tverbose output\n"
          "    -debug\t\tdebug logging to stderr\n"
          "    -help\tPrint this message\n");
}

// Everything but the set-up of the streams and of the on-error log: walks
// the arguments, reads the configuration and makes the link, or prints the
// usage text where that is what the arguments ask for. Returns the exit status.
static int link_as_asked(const char** argv) {
  // With an empty argument vector (argc 0) there is no program name, and the
  // arguments do not start past it; the kernel may also pass an empty name.
  // The usage text then names the program as its messages do.
  const char* appname = argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : program_name();
  const char** first_arg = argv[0] != nullptr ? argv + 1 : argv;

  const char* destfile = nullptr;  // the new link, first file name
  const char* srcfile = nullptr;   // the existing file, second file name
  const char* pcolon = nullptr;    // the ':' of a -debug:FLAGS argument
  for (const char** arg = first_arg; *arg != nullptr; ++arg) {
    if (is_dash_arg_colon_prefix(*arg, "verbose", &pcolon, 1)) {
      dash_verbose = true;
    } else if (is_dash_arg_prefix(*arg, "help", 1)) {
      Usage(appname, stdout);
      return 0;
    } else if (is_dash_arg_colon_prefix(*arg, "debug", &pcolon, 3)) {
      const char* flags = (pcolon != nullptr && pcolon[1] != '\0') ? pcolon + 1 : nullptr;
      dprintf_config_tool("TOOL", flags, nullptr);
    } else if (destfile == nullptr) {
      destfile = *arg;
    } else if (srcfile == nullptr) {
      srcfile = *arg;
    } else {
      // This text and the failure line below are fixed: callers parse them.
      fprintf(stderr, "unknown argument %s\n", *arg);
      Usage(appname, stderr);
      return 1;
    }
  }

  config_continue_if_no_config(true);
  set_priv_initialize();
  config();

  // Without both names there is nothing to link; say so rather than report
  // success to a caller whose argument came out empty.
  if (destfile == nullptr || srcfile == nullptr) {
    Usage(appname, stderr);
    return 1;
  }

  std::error_code ec;
  std::filesystem::create_hard_link(std::filesystem::path(srcfile), std::filesystem::path(destfile),
                                    ec);
  if (ec) {
    std::string message = ec.message();
    fprintf(stderr, "Failed to create_hard_link(%s, %s): %s (%d)\n", srcfile, destfile,
            message.c_str(), ec.value());
    return ec.value();
  }
  if (dash_verbose) printf("Created hardlink %s to existing file %s\n", destfile, srcfile);
  return 0;
}

int main(int, const char** argv) try {
  name_program_if_unnamed("linkforge");
  // Before the on-error log, so that its exit-time close of standard output
  // runs after the on-error dump below.
  guard_standard_streams();
  guard_out_of_memory();
  // The on-error log collects D_ERROR lines (of a failed configuration read,
  // say) and shows them on standard error at exit, only if there were any.
  dprintf_config_tool_on_error("D_ERROR");
  dprintf_OnExitDumpOnErrorBuffer(stderr);
  // A report that could not be written makes the status 1; a link made stays made.
  return checked_exit_status(link_as_asked(argv));
} catch (const std::bad_alloc&) {
  return out_of_memory_exit_status();
}
