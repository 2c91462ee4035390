// What the tests of the Directory walker and of the identity switch compare
// with: GNU du and find run on the same trees (as root or as another user),
// and the calling thread's identity as the kernel reports it; and walks run
// in a child process of their own.
#ifndef TESTS_TARVOK_UTILS_WALKER_ORACLES_H
#define TESTS_TARVOK_UTILS_WALKER_ORACLES_H

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"
#include "tarvok/directory.h"
#include "tarvok/tarvok_priv.h"

namespace walker_testing {

// Uids and gids with no passwd or group entry, and one that has them.
constexpr uid_t kStranger = 54321;
constexpr gid_t kStrangerGroup = 54322;
constexpr gid_t kOtherGroup = 54323;
constexpr uid_t kNobody = 65534;

// What a walk reports: the total in bytes and the number of entries.
struct Figures {
  filesize_t total;
  size_t count;
  bool operator==(const Figures&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Figures& f);
// The same as a text.
std::string figures_text(const Figures& figures);

// Directory(dir, priv).GetDirectorySize(&count, skip_multilink).
Figures measure(const std::string& dir, priv_state priv = PRIV_UNKNOWN,
                bool skip_multilink = false);
// The same through the form that also tells how the walk ended.
Figures measure(const std::string& dir, priv_state priv, WalkOutcome& outcome);

// The tools are found through PATH, and a test that calls these asks for
// them first (TARVOK_REQUIRE_TOOL): du and find for du_and_find, find for
// find_selected, setpriv and find for find_as.

// GNU du for the total (each inode once, less `dir`'s own blocks) and find
// for the count (entries below `dir`): what the walker must report.
Figures du_and_find(const std::string& dir);

// find alone, for the entries below `dir` that `predicates` select: their
// number and their allocated bytes, without merging hard links.
Figures find_selected(const std::string& dir, const std::vector<std::string>& predicates);

// find run as the user `uid` with the group `gid` alone: the entries below
// `dir` that this user can see, and their allocated bytes. What the user
// cannot read is left out, as find reports it.
Figures find_as(uid_t uid, gid_t gid, const std::string& dir);

// find predicates that leave out everything below `subdir` (but not it).
std::vector<std::string> not_below(const std::string& subdir);
// The same without entering `subdir`, so that find needs no right to read it.
std::vector<std::string> not_entering(const std::string& subdir);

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

// A line of /proc/thread-self/status ("Uid", "Gid", "Groups", "CapEff")
// for the calling thread, or of /proc/self/status for the whole process.
std::string thread_status(const std::string& key);
std::string process_status(const std::string& key);

}  // namespace walker_testing

#endif
