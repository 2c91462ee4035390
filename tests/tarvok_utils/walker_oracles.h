// What the tests of the Directory walker and of the identity switch compare
// with: GNU du and find run on the same trees (as root or as another user),
// and the calling thread's identity as the kernel reports it. The walks they
// run in a child process of their own are walk_harness.h's.
#ifndef TESTS_TARVOK_UTILS_WALKER_ORACLES_H
#define TESTS_TARVOK_UTILS_WALKER_ORACLES_H

#include <sys/types.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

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

// `size` bytes that no file system's compression makes smaller, so that a
// file of them takes blocks that show when they are counted twice.
std::string incompressible_bytes(size_t size);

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

// A line of /proc/thread-self/status ("Uid", "Gid", "Groups", "CapEff")
// for the calling thread, or of /proc/self/status for the whole process.
std::string thread_status(const std::string& key);
std::string process_status(const std::string& key);

// The descriptors open in this process, in increasing order.
std::vector<int> open_descriptors();
// Those of them open on `tree` (a path without symbolic links) or anything
// below it, with their paths.
std::vector<std::pair<int, std::string>> descriptors_on(const std::string& tree);

}  // namespace walker_testing

#endif
