// How the tests of the Directory walker run a walk apart from the test
// process: in a child process of its own, with a time and a descriptor
// limit, in a mount namespace of its own, and on a tree given to the user
// that PRIV_USER reads it as.
#ifndef TESTS_TARVOK_UTILS_WALK_HARNESS_H
#define TESTS_TARVOK_UTILS_WALK_HARNESS_H

#include <functional>
#include <string>

#include "process.h"
#include "walker_oracles.h"

namespace walker_testing {

bool running_as_root();

// Seconds a walk of a small tree may take in a child process before it
// counts as blocked.
constexpr unsigned kWalkTimeLimitSeconds = 10;

// Runs `walk` in a child process killed after `time_limit_seconds`, with a
// descriptor limit of `max_open_files` (0: ours). The child prints the
// figures that `walk` returned (figures_text), or, when `walk` reports
// through `failure` that the walk or the test's own set-up did not go as
// intended, prints that on standard error and returns 1.
testing_support::ProcessResult walk_in_child(
    const std::function<Figures(std::string& failure)>& walk,
    unsigned time_limit_seconds = kWalkTimeLimitSeconds, unsigned long max_open_files = 0);

// Expects the child of walk_in_child to have ended by itself, with status 0,
// and printed `expected`.
void expect_walk_gave(const testing_support::ProcessResult& result, const Figures& expected);

// Moves the calling process into a mount namespace of its own, whose mounts
// propagate nowhere, as `unshare --mount --propagation private` starts a
// program: for a child process, so that what it mounts ends with it.
// Returns true; or false, having said on standard error what could not be
// done and why.
bool enter_private_mount_namespace();

// Gives `path` (a symbolic link itself) to the user that PRIV_USER reads it
// as: kStranger when the tests run as root, else the tests' own user, who
// owns it already. A tree given to that user and closed to it in places is
// then read with those places closed, as root or not.
void give_to_priv_user(const std::string& path);

// A chain of `depth` directories named `name` below `top`, made one below
// the other (so that its path may be far longer than PATH_MAX), and a last
// directory `leaf` at its bottom unless that is empty. Too deep for a
// scratch directory's own clean-up: `rm -rf` copes.
void make_deep_chain(const std::string& top, int depth, const std::string& name,
                     const std::string& leaf = "");

}  // namespace walker_testing

#endif
