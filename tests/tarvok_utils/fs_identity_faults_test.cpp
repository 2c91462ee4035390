// Tests of the per-thread identity switch when the kernel fails a step of
// it (failures injected with strace into a probe that switches): what the
// switch reports, and what the thread is left with while the switch object
// lives and after.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "required_tool.h"
#include "strace_fault.h"

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;

// The supplementary groups that the probe starts with, as under
// `setpriv --groups 4,24,27`: a list that losing, or reading in part, shows.
constexpr gid_t kProbeGroups[] = {4, 24, 27};

// The thread's identity while the probe's switch holds: the stranger's
// fsuid, fsgid and group, and no effective capability at all.
const std::string kStrangersIdentity =
    "Uid:\t0\t0\t0\t54321 | Gid:\t0\t0\t0\t54322 | Groups:\t54322  | "
    "CapEff:\t0000000000000000";

// The probe's lines by their first word ("before", "switch", ...), each
// with the rest of its line.
std::map<std::string, std::string> probe_lines(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) {
    const size_t space = line.find(' ');
    lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return lines;
}

// Runs the probe with `groups` under strace with `injection`; `own_fs_ids`
// ("" for none) is its argument.
ProcessResult run_probe(const std::string& injection, const std::string& own_fs_ids,
                        const std::vector<gid_t>& groups = {std::begin(kProbeGroups),
                                                            std::end(kProbeGroups)}) {
  std::vector<std::string> argv = {FS_IDENTITY_PROBE_PATH};
  if (!own_fs_ids.empty()) argv.push_back(own_fs_ids);
  ProcessOptions options;
  options.time_limit_seconds = 60;  // a switch that loops fails the test
  options.before_exec = [&groups] { return setgroups(groups.size(), groups.data()) == 0; };
  return testing_support::run_traced({"-o", "/dev/null", "-e", "inject=" + injection}, argv,
                                     options);
}

// Whatever the kernel fails, the thread ends up with its own identity: a
// step that was taken is given back also when reading it back failed; its
// groups are read whole before anything changes (read again when the list
// grew between sizing and reading it, the switch refused when they cannot
// be read, never an empty list given back); and a switch refused at any
// step leaves the thread as it was already while the switch object lives.
// Also on a thread whose own fsuid and fsgid are not 0, as on a host thread
// that switched them before (its own setfsuid and setfsgid are then the
// first of their kind).
TEST(ThreadFsIdentityFaults, ThreadKeepsOrGetsBackItsOwnIdentity) {
  if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
  TARVOK_REQUIRE_TOOL("strace", "strace");
  const std::string not_permitted = "refused: Operation not permitted";
  struct Case {
    const char* injection;
    const char* own_fs_ids;  // the thread's own fsuid and fsgid, "" for root's
    std::string outcome;     // what the switch reported
  };
  for (const Case& c : {
           // Reading back the fsgid, the fsuid it took.
           Case{"setfsgid:error=EPERM:when=2", "", not_permitted},
           Case{"setfsuid:error=EPERM:when=2", "", not_permitted},
           Case{"setfsuid:error=EPERM:when=3", "65534", not_permitted},
           // The groups: not read at all, or the list grew before it was read.
           Case{"getgroups:error=EPERM:when=1", "", not_permitted},
           Case{"getgroups:error=EINVAL:when=2", "", "taken"},
           Case{"getgroups:error=ENOMEM:when=2", "", "refused: Cannot allocate memory"},
           Case{"capget:error=EINVAL:when=1", "", "refused: Invalid argument"},
           // Each step refused outright on a thread that had switched before.
           Case{"setgroups:error=EPERM:when=1", "65534", not_permitted},
           Case{"setfsgid:error=EINVAL:when=2", "65534", "refused: Invalid argument"},
           Case{"setfsuid:error=EPERM:when=2", "65534", not_permitted},
           Case{"capset:error=EPERM:when=1", "65534", not_permitted},
           Case{"capset:error=EPERM:when=1", "", not_permitted},
       }) {
    SCOPED_TRACE(std::string(c.injection) + " own ids " + c.own_fs_ids);
    ProcessResult result = run_probe(c.injection, c.own_fs_ids);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::map<std::string, std::string> lines = probe_lines(result.out);
    const std::string& before = lines["before"];
    ASSERT_TRUE(before.find("Groups:\t4 24 27 ") != std::string::npos) << before;
    EXPECT_EQ(lines["switch"], c.outcome);
    if (c.outcome == "taken")
      EXPECT_EQ(lines["during"], kStrangersIdentity);
    else
      EXPECT_EQ(lines["during"], before);
    EXPECT_EQ(lines["after"], before);
  }
}

// A list of groups that shrinks between the call that sizes it and the call
// that reads it (the probe drops its last group on the signal that strace
// sends during the first) is given back as it was read, with no group
// added, also when none is left; a list of one group is read whole.
TEST(ThreadFsIdentityFaults, GroupsAreGivenBackAsTheyWereRead) {
  if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
  TARVOK_REQUIRE_TOOL("strace", "strace");
  struct Case {
    std::vector<gid_t> groups;  // the thread's own when it starts
    const char* given_back;     // its Groups line after the switch
  };
  for (const Case& c : {Case{{4, 24, 27}, "Groups:\t4 24 "}, Case{{4}, "Groups:\t "}}) {
    SCOPED_TRACE(c.given_back);
    ProcessResult result = run_probe("getgroups:signal=SIGUSR1:when=1", "", c.groups);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::map<std::string, std::string> lines = probe_lines(result.out);
    EXPECT_EQ(lines["switch"], "taken");
    EXPECT_EQ(lines["during"], kStrangersIdentity);
    EXPECT_TRUE(lines["after"].find(std::string(" | ") + c.given_back + " | ") != std::string::npos)
        << lines["after"];
  }
}

}  // namespace
