// Runs a program under strace with one system call made to fail (or to
// bring a signal), for tests of how code copes with a failure that cannot
// be set up otherwise.
#ifndef TESTS_SUPPORT_STRACE_FAULT_H
#define TESTS_SUPPORT_STRACE_FAULT_H

#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

// Runs `argv` as run_process does, under `strace -qq` (nothing of strace's
// own about the processes it follows) with `strace_options`, such as
// {"-o", "/dev/null", "-e", "inject=..."}. Under AddressSanitizer the
// program's leak check is left out: it stops the program's threads through
// ptrace at exit, which a traced program cannot. The test must first
// require strace (TARVOK_REQUIRE_TOOL).
ProcessResult run_traced(const std::vector<std::string>& strace_options,
                         const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs `argv` as run_process does, under strace with `injection` (the part
// after "inject=", such as "getdents64:error=EIO:when=2"). Only the calls
// that access one of `paths` count and are touched: a call is selected by a
// descriptor argument open on one of them (given as absolute paths without
// symbolic links), or by a path argument written exactly as given (so that
// a bare name selects the calls that name such an entry relative to any
// directory). Threads and children are followed too. The test must first
// require strace (TARVOK_REQUIRE_TOOL).
ProcessResult run_under_strace(const std::vector<std::string>& paths, const std::string& injection,
                               const std::vector<std::string>& argv,
                               const ProcessOptions& options = {});

}  // namespace testing_support

#endif
