// The whole-file replacement as a library: the new file's name, what a
// signal that arrives while the file is written does, what the replacement
// leaves open or reports, its checks before it writes, and how it copes
// with writes and closes that fail (injected with strace into a small
// program that uses it).
#include "file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "directory_attribute.h"
#include "other_user.h"
#include "process.h"
#include "required_tool.h"
#include "scratch_dir.h"
#include "strace_fault.h"

namespace {

using testing_support::kNobody;
using testing_support::kNogroup;
using testing_support::ProcessResult;
using testing_support::read_file;
using testing_support::run_in_child;
using testing_support::ScratchDir;

const std::string kNewContents = "new\n";

// Gives the same bytes (zeros) for the first `repeats` draws, then bytes
// that differ from draw to draw.
FileReplacement::RandomBytes drawing_the_same_name(int repeats) {
  auto draws = std::make_shared<int>(0);
  return [draws, repeats](unsigned char* bytes, size_t count) {
    int draw = (*draws)++;
    std::memset(bytes, draw < repeats ? 0 : draw, count);
    return true;
  };
}

// The system's random bytes, after `action` has run in the middle of the
// replacement's final write (the new file is named there).
FileReplacement::RandomBytes random_after(std::function<void()> action) {
  return [action](unsigned char* bytes, size_t count) {
    action();
    return FileReplacement::system_random_bytes(bytes, count);
  };
}

std::set<std::string> entries_of(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// Replaces `path` with kNewContents; true when finish() says it did.
bool replace(const std::string& path, FileReplacement::RandomBytes random) {
  FileReplacement replacement(path, std::move(random));
  if (!replacement.start()) return false;
  replacement.contents() = kNewContents;
  return replacement.finish("replacing");
}

// The new file's name from six random bytes, as the header documents it.
std::string documented_name(const std::string& path, const std::vector<unsigned char>& bytes) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = path + ".";
  for (unsigned char byte : bytes) name += alphabet[byte % 62];
  return name;
}

TEST(FileReplacement, TheNewFileIsNamedFromTheRandomBytesAsDocumented) {
  ScratchDir scratch;
  const std::string path = scratch / "out";
  const std::vector<unsigned char> bytes = {0, 25, 26, 61, 62, 255};
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, scratch.path().c_str(), IN_CREATE), 0) << std::strerror(errno);
  ASSERT_TRUE(replace(path, [&](unsigned char* out, size_t count) {
    if (count != bytes.size()) return false;
    std::memcpy(out, bytes.data(), count);
    return true;
  }));
  alignas(inotify_event) char events[4096];
  ssize_t length = read(watch, events, sizeof events);
  close(watch);
  ASSERT_GT(length, 0) << "no file was created";
  const auto* event = reinterpret_cast<const inotify_event*>(events);
  EXPECT_EQ(scratch / event->name, documented_name(path, bytes));
  EXPECT_EQ(read_file(path), kNewContents);
}

TEST(FileReplacement, ANameThatIsTakenIsNeverOpenedAndAnotherIsDrawn) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& taken)> take;
  };
  const Case cases[] = {
      {"a regular file",
       [](const std::string& taken) {
         int fd = open(taken.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         return fd >= 0 && write(fd, "taken\n", 6) == 6 && close(fd) == 0;
       }},
      {"a dangling symbolic link",
       [](const std::string& taken) { return symlink("target", taken.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string path = scratch / "out";
    const std::string taken = documented_name(path, std::vector<unsigned char>(6, 0));
    ASSERT_TRUE(c.take(taken)) << std::strerror(errno);
    struct stat before;
    ASSERT_EQ(lstat(taken.c_str(), &before), 0);
    EXPECT_TRUE(replace(path, drawing_the_same_name(3)));
    EXPECT_EQ(read_file(path), kNewContents);
    struct stat after;
    ASSERT_EQ(lstat(taken.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(entries_of(scratch.path()).size(), 2u);
  }
}

// Every failure to name or write the new file is reported with its reason
// (never "Success"), and leaves the previous file and its directory as
// they were.
TEST(FileReplacement, AFailureToNameTheNewFileIsReportedAndChangesNothing) {
  struct Case {
    const char* what;
    std::string name;  // of the file replaced
    FileReplacement::RandomBytes random;
    std::string reason;
    bool first_name_taken = false;
  };
  const Case cases[] = {
      {"every name drawn is taken", "out", drawing_the_same_name(INT_MAX), std::strerror(EEXIST),
       true},
      {"the random source fails", "out",
       [](unsigned char*, size_t) {
         errno = ENOSYS;
         return false;
       },
       std::strerror(ENOSYS)},
      {"the random source fails without a reason", "out",
       [](unsigned char*, size_t) { return false; }, std::strerror(EIO)},
      {"the name is too long for a suffix", std::string(NAME_MAX - 2, 'n'),
       FileReplacement::system_random_bytes, std::strerror(ENAMETOOLONG)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string path = scratch.write_file(c.name, "previous\n");
    if (c.first_name_taken)
      scratch.write_file(documented_name(c.name, std::vector<unsigned char>(6, 0)), "taken\n");
    const std::set<std::string> before = entries_of(scratch.path());
    ProcessResult result = run_in_child([&] { return replace(path, c.random) ? 0 : 1; });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "replacing: " + path + ": " + c.reason + "\n");
    EXPECT_EQ(read_file(path), "previous\n");
    EXPECT_EQ(entries_of(scratch.path()), before);
  }
}

// The descriptors open in this process, by number, but the one that lists them.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) {
    ADD_FAILURE() << "/proc/self/fd: " << std::strerror(errno);
    return fds;
  }
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::stoi(entry->d_name);
    if (fd != dirfd(listing)) fds.insert(fd);
  }
  closedir(listing);
  return fds;
}

// The file found at the start stays open until the end: a child started
// meanwhile must not inherit it, and a replacement given up closes it.
TEST(FileReplacement, ItsDescriptorIsNeverInheritedAndClosedWhenGivenUp) {
  ScratchDir scratch;
  const std::string path = scratch.write_file("out", "previous\n");
  const std::set<int> before = open_descriptors();
  {
    FileReplacement replacement(path);
    ASSERT_TRUE(replacement.start());
    replacement.contents() = kNewContents;
    std::set<int> during = open_descriptors();
    int opened = 0;
    for (int fd : during) {
      if (before.count(fd) != 0) continue;
      ++opened;
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
    EXPECT_EQ(opened, 2) << "the file found at the start and its directory";
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(read_file(path), "previous\n");
  EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{"out"});
}

// Each signal's action and the signal mask, to compare before and after.
struct SignalState {
  std::vector<std::string> actions;  // sigaction's result and action, as bytes
  std::string mask;                  // '1' for each blocked signal

  static SignalState now() {
    SignalState state;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
      struct sigaction action = {};
      int result = sigaction(signal_number, nullptr, &action);
      state.actions.push_back(std::to_string(result) + ":" +
                              std::to_string(reinterpret_cast<uintptr_t>(action.sa_handler)) + ":" +
                              std::to_string(action.sa_flags));
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
      state.mask += sigismember(&mask, signal_number) == 1 ? '1' : '0';
    return state;
  }
  bool operator==(const SignalState&) const = default;
};

// What the host's own handler saw when it ran.
std::string contents_when_handled;
const char* file_seen_by_handler = nullptr;
extern "C" void remember_contents(int) {
  int fd = open(file_seen_by_handler, O_RDONLY);
  char buffer[64] = {};
  ssize_t n = fd >= 0 ? read(fd, buffer, sizeof buffer - 1) : -1;
  if (fd >= 0) close(fd);
  contents_when_handled = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "(unread)";
}

// A signal that arrives while the file is written is held off until the
// file is in place, then takes the action the host gave it: an ignored one
// stays ignored and the run goes on, a handler of the host's own runs, and
// one whose action ends the process ends it, with the new file in place and
// nothing left beside it. No action or mask is changed.
TEST(FileReplacement, ASignalWhileTheFileIsWrittenTakesItsOwnActionOnceTheFileIsInPlace) {
  struct Case {
    const char* what;
    int signal_number;
    void (*action)(int);
    int term_signal;  // the signal that ends the process; 0: it goes on
  };
  const Case cases[] = {
      {"ignored", SIGHUP, SIG_IGN, 0},
      {"handled by the host", SIGUSR1, remember_contents, 0},
      {"ending the process", SIGTERM, SIG_DFL, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string path = scratch.write_file("out", "previous\n");
    ProcessResult result = run_in_child([&] {
      file_seen_by_handler = path.c_str();
      struct sigaction action = {};
      action.sa_handler = c.action;
      sigaction(c.signal_number, &action, nullptr);
      const SignalState before = SignalState::now();
      bool replaced = replace(path, random_after([&] { raise(c.signal_number); }));
      if (!replaced) return 2;
      if (SignalState::now() != before) return 3;
      if (c.action == remember_contents && contents_when_handled != kNewContents) return 4;
      return 0;
    });
    EXPECT_EQ(result.term_signal, c.term_signal);
    if (c.term_signal == 0) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
    }
    EXPECT_EQ(read_file(path), kNewContents);
    EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{"out"});
  }
}

// Replaces `path` with `contents` in this process and returns the exit
// status a program would: 0 when finish() says it did, 1 when not, 2 when
// start() already refused (finish() then still runs and says why).
int replace_with(const std::string& path, const std::string& contents) {
  FileReplacement replacement(path);
  bool started = replacement.start();
  if (started) replacement.contents() = contents;
  bool finished = replacement.finish("replacing");
  return !started ? 2 : finished ? 0 : 1;
}

// Runs `body` in a child process where the directory of `file` takes no
// new file from it while `file` may be written, so that a replacement of
// `file` is rewritten in place: as root the child becomes nobody and the
// file is given to nobody; otherwise the directory is read-only meanwhile.
ProcessResult run_where_no_new_file_is_taken(const ScratchDir& scratch, const std::string& file,
                                             const std::function<int()>& body) {
  if (geteuid() == 0) {
    EXPECT_EQ(chown(file.c_str(), kNobody, kNogroup), 0) << std::strerror(errno);
    EXPECT_EQ(chmod(scratch.path().c_str(), 0755), 0) << std::strerror(errno);
    return run_in_child([&] { return testing_support::become_nobody() ? body() : 125; });
  }
  EXPECT_EQ(chmod(scratch.path().c_str(), 0555), 0) << std::strerror(errno);
  ProcessResult result = run_in_child(body);
  EXPECT_EQ(chmod(scratch.path().c_str(), 0700), 0) << std::strerror(errno);
  return result;
}

// Expects `result` to be a run that replaced `path` with `contents` and said nothing.
void expect_replaced(const ProcessResult& result, const std::string& path,
                     const std::string& contents) {
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(path), contents);
}

// Expects `result` to be a run of `program` that ended with `status` after
// saying that `path` could not be replaced for `error`.
void expect_failed(const ProcessResult& result, int status, const std::string& program,
                   const std::string& path, int error) {
  EXPECT_EQ(result.exit_status, status);
  EXPECT_EQ(result.err, program + ": " + path + ": " + std::strerror(error) + "\n");
}

ino_t inode_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st.st_ino;
}

// Empty contents make an empty file, whether the file is replaced by a new
// one or rewritten in place (where no space is reserved for them).
TEST(FileReplacement, EmptyContentsLeaveAnEmptyFile) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "rewritten in place" : "replaced");
    ScratchDir scratch;
    const std::string path = scratch.write_file("out", "previous\n");
    const ino_t before = inode_of(path);
    auto body = [&] { return replace_with(path, ""); };
    ProcessResult result =
        in_place ? run_where_no_new_file_is_taken(scratch, path, body) : run_in_child(body);
    expect_replaced(result, path, "");
    EXPECT_EQ(inode_of(path) == before, in_place);
    EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{"out"});
  }
}

// The contents are held to the file-size limit before anything is written:
// contents of exactly the limit are written whole; one byte more changes
// nothing and is reported.
TEST(FileReplacement, ContentsUpToTheFileSizeLimitAreWrittenAndNoMore) {
  constexpr size_t kLimit = 8192;
  for (size_t size : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    ScratchDir scratch;
    const std::string path = scratch.write_file("out", "previous\n");
    const std::string contents(size, 'c');
    testing_support::ProcessOptions options;
    options.max_file_size = kLimit;
    ProcessResult result = run_in_child([&] { return replace_with(path, contents); }, options);
    if (size <= kLimit) {
      expect_replaced(result, path, contents);
    } else {
      expect_failed(result, 1, "replacing", path, EFBIG);
      EXPECT_EQ(read_file(path), "previous\n");
    }
    EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{"out"});
  }
}

// A path that start() refused stays refused: finish() writes nothing, even
// where what stood there has gone meanwhile.
TEST(FileReplacement, APathRefusedAtTheStartGetsNothingAtTheEnd) {
  struct Case {
    const char* kind;
    std::function<bool(const std::string&)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"a symbolic link", [](const std::string& p) { return symlink("gone", p.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ScratchDir scratch;
    const std::string path = scratch / "out";
    ASSERT_TRUE(c.make(path)) << std::strerror(errno);
    ProcessResult result = run_in_child([&] {
      FileReplacement replacement(path);
      bool started = replacement.start();
      unlink(path.c_str());
      replacement.contents() = kNewContents;
      bool finished = replacement.finish("replacing");
      return started ? 3 : finished ? 0 : 1;
    });
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "replacing: " + path + ": is " + c.kind + ", not a regular file\n");
    EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{});
  }
}

// finish() closes everything the replacement opened before it returns,
// whatever became of the file: a host that goes on running keeps no
// descriptor of it.
TEST(FileReplacement, FinishClosesWhatTheReplacementOpened) {
  struct Case {
    const char* what;
    bool in_place;
    bool fifo;  // a FIFO stands at the path, so that start() refuses
  };
  const Case cases[] = {
      {"replaced", false, false},
      {"rewritten in place", true, false},
      {"refused at the start", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string path = c.fifo ? scratch / "out" : scratch.write_file("out", "previous\n");
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    }
    // 0: all closed; 4: something left open while the replacement lives.
    auto body = [&] {
      const std::set<int> before = open_descriptors();
      FileReplacement replacement(path);
      if (replacement.start()) replacement.contents() = kNewContents;
      replacement.finish("replacing");
      return open_descriptors() == before ? 0 : 4;
    };
    ProcessResult result =
        c.in_place ? run_where_no_new_file_is_taken(scratch, path, body) : run_in_child(body);
    EXPECT_EQ(result.exit_status, 0) << result.err;
  }
}

// With standard input closed, what the replacement opens may get
// descriptor 0, which serves like any other: the directory it holds from
// the start, or the file it makes under its own name in an append-only
// directory (standard input closed after the start).
TEST(FileReplacement, DescriptorZeroServesLikeAnyOther) {
  struct Case {
    const char* what;
    bool append_only;
  };
  const Case cases[] = {
      {"the directory", false},
      {"the file made in an append-only directory", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string path = scratch / "out";
    std::optional<testing_support::DirectoryAttribute> attribute;
    if (c.append_only) {
      TARVOK_REQUIRE_TOOL("chattr", "e2fsprogs");
      if (geteuid() != 0) GTEST_SKIP() << "only root may make a directory append-only";
      attribute.emplace(scratch.path(), 'a');
      if (attribute->refused()) GTEST_SKIP() << *attribute->refused();
    }
    ProcessResult result = run_in_child([&] {
      FileReplacement replacement(path);
      if (!c.append_only) close(0);
      bool started = replacement.start();
      if (c.append_only) close(0);
      replacement.contents() = kNewContents;
      return replacement.finish("replacing") && started ? 0 : 1;
    });
    attribute.reset();
    expect_replaced(result, path, kNewContents);
  }
}

// Whether the process may make the file where there is none is judged as
// the kernel judges the making itself: with the effective ids, not the real
// ones (as in a set-user-ID program).
TEST(FileReplacement, WhereThereIsNoFileTheDirectoryIsJudgedWithTheEffectiveIds) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may take other user ids";
  struct Case {
    const char* what;
    uid_t real;
    uid_t effective;
    bool made;
  };
  const Case cases[] = {
      {"effective nobody, real root", 0, kNobody, false},
      {"effective root, real nobody", kNobody, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;  // root's, which nobody may not write
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0) << std::strerror(errno);
    const std::string path = scratch / "out";
    ProcessResult result = run_in_child([&] {
      if (setresuid(c.real, c.effective, 0) != 0) return 125;
      int status = replace_with(path, kNewContents);
      // Root again, so that a leak check at exit may trace the process.
      return setresuid(0, 0, 0) == 0 ? status : 125;
    });
    if (c.made) {
      expect_replaced(result, path, kNewContents);
    } else {
      expect_failed(result, 2, "replacing", path, EACCES);
      EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{});
    }
  }
}

// The small program that replaces a file through the library, its new file
// named PATH.AAAAAA, run under strace with `injections` (each the part
// after "inject=") on the calls that touch `traced`: the previous file or
// the new one.
ProcessResult run_probe_with_faults_in(const std::string& traced, const std::string& path,
                                       const std::vector<std::string>& injections) {
  std::vector<std::string> strace_options = {"-f", "-o", "/dev/null", "-P", traced};
  for (const std::string& injection : injections) {
    strace_options.push_back("-e");
    strace_options.push_back("inject=" + injection);
  }
  testing_support::ProcessOptions options;
  options.time_limit_seconds = 60;  // a write that takes nothing must not loop without end
  return testing_support::run_traced(strace_options, {REPLACE_PROBE_PATH, path, kNewContents},
                                     options);
}

ProcessResult run_probe_with_faults_in_the_new_file(const std::string& path,
                                                    const std::vector<std::string>& injections) {
  return run_probe_with_faults_in(path + ".AAAAAA", path, injections);
}

// The new file's writes, reservation and close are checked, each failure
// reported with the first failure's reason, and nothing is put in place:
// the previous file stays whole, and the new one is removed. A write that
// takes nothing, which Linux does not do to a regular file with room, is an
// input/output error, not a loop.
TEST(FileReplacement, AFailedWriteOrCloseOfTheNewFileIsReportedAndPutsNothingInPlace) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  struct Case {
    const char* what;
    std::vector<std::string> injections;
    int error;
  };
  const Case cases[] = {
      {"its close fails", {"close:error=EIO"}, EIO},
      {"a write takes nothing", {"pwrite64:retval=0"}, EIO},
      {"its write and then its close fail", {"pwrite64:error=EBADF", "close:error=EIO"}, EBADF},
      {"its reservation and then its close fail",
       {"fallocate:error=EROFS", "close:error=EIO"},
       EROFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string path = scratch.write_file("out", "previous\n");
    ProcessResult result = run_probe_with_faults_in_the_new_file(path, c.injections);
    expect_failed(result, 1, "replace_probe", path, c.error);
    EXPECT_EQ(read_file(path), "previous\n");
    EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{"out"});
  }
}

// A new file that runs out of room (space or quota) while it is reserved,
// written or closed leaves the previous file to a rewrite in place, which
// writes over blocks the file already has, as fopen(..., "w+") would.
TEST(FileReplacement, ANewFileWithoutRoomLeavesThePreviousOneRewrittenInPlace) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  struct Case {
    const char* what;
    const char* injection;
  };
  const Case cases[] = {
      {"no space to reserve", "fallocate:error=ENOSPC"},
      {"no quota to write", "pwrite64:error=EDQUOT"},
      {"no space, told on closing", "close:error=ENOSPC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string path = scratch.write_file("out", "previous\n");
    const ino_t before = inode_of(path);
    ProcessResult result = run_probe_with_faults_in_the_new_file(path, {c.injection});
    expect_replaced(result, path, kNewContents);
    EXPECT_EQ(inode_of(path), before);
    EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{"out"});
  }
}

// A new file that replaces one is made private to the run (mode 0600), and
// given the previous file's owner and bits before anything is written to
// it, so that no one else can open it and read on as it is written. Shown
// with both changes skipped (strace makes fchown and fchmod succeed without
// doing anything): the file put in place is then as it was made. Where
// there was no file, it is made as fopen makes it (0666 less the umask).
TEST(FileReplacement, TheNewFileStartsPrivateUntilItTakesThePreviousOnesOwnerAndBits) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  const mode_t umask_before = umask(0);
  for (bool had_file : {true, false}) {
    SCOPED_TRACE(had_file ? "replacing a file of mode 0666" : "where there was none");
    ScratchDir scratch;
    const std::string path = scratch / "out";
    if (had_file) {
      scratch.write_file("out", "previous\n");
      ASSERT_EQ(chmod(path.c_str(), 0666), 0) << std::strerror(errno);
    }
    ProcessResult result =
        run_probe_with_faults_in_the_new_file(path, {"fchown:retval=0", "fchmod:retval=0"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    struct stat after = {};
    ASSERT_EQ(stat(path.c_str(), &after), 0) << std::strerror(errno);
    EXPECT_EQ(after.st_mode & 07777, had_file ? 0600u : 0666u);
  }
  umask(umask_before);
}

// A file with other names (hard links) is rewritten in place, as
// fopen(..., "w+") writes it: every name holds the new contents, and no new
// file is made beside it. Its names are counted when the file is written,
// so a name given it after start() counts too.
TEST(FileReplacement, AFileWithOtherNamesIsRewrittenInPlaceThroughThemAll) {
  for (bool linked_after_the_start : {false, true}) {
    SCOPED_TRACE(linked_after_the_start ? "linked after the start" : "linked before");
    ScratchDir scratch;
    const std::string path = scratch.write_file("out", "previous, longer than the new\n");
    const std::string other = scratch / "other";
    const ino_t before = inode_of(path);
    FileReplacement replacement(path);
    if (!linked_after_the_start) {
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0) << std::strerror(errno);
    }
    ASSERT_TRUE(replacement.start());
    if (linked_after_the_start) {
      ASSERT_EQ(link(path.c_str(), other.c_str()), 0) << std::strerror(errno);
    }
    replacement.contents() = kNewContents;
    EXPECT_TRUE(replacement.finish("replacing"));
    EXPECT_EQ(read_file(path), kNewContents);
    EXPECT_EQ(read_file(other), kNewContents);
    EXPECT_EQ(inode_of(path), before);
    EXPECT_EQ(entries_of(scratch.path()), (std::set<std::string>{"out", "other"}));
  }
}

// The link count read at the end that fails is reported, and nothing is
// written: the previous file stays as it was, and nothing is left beside it.
TEST(FileReplacement, ALinkCountThatCannotBeReadAtTheEndChangesNothing) {
  TARVOK_REQUIRE_TOOL("strace", "strace");
  ScratchDir scratch;
  const std::string path = scratch.write_file("out", "previous\n");
  // The first stat of the file is the start's, the second the end's.
  ProcessResult result =
      run_probe_with_faults_in(path, path, {"fstat,newfstatat:error=EIO:when=2"});
  expect_failed(result, 1, "replace_probe", path, EIO);
  EXPECT_EQ(read_file(path), "previous\n");
  EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{"out"});
}

}  // namespace
