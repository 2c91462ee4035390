// Counting the removed files that a job's processes hold: listing the
// processes (of a cgroup and the cgroups below it, or given by ID), then
// reading each one's descriptors and mappings through /proc, a step (one
// read, or a few dozen descriptors) at a time so that a time budget or a
// slice can stop it between two.
#include "held_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvok/tarvok_debug.h"
#include "unique_fd.h"

namespace tarvok_walk {

namespace {

// Bytes read at a time from a listing of descriptors, a maps text or a
// cgroup's list of processes.
constexpr size_t kReadBytes = 32 * 1024;

// What /proc adds to the path of a file that has no name left.
constexpr std::string_view kDeletedSuffix = " (deleted)";

constexpr unsigned kHeldStatxMask = STATX_NLINK | STATX_INO | STATX_BLOCKS;
// Follows the link in /proc to the file open or mapped; asks a network or
// FUSE file system nothing, so that a job's own file server cannot hold
// the host up.
constexpr int kHeldStatxFlags = AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT;

// The field of /proc/PID/stat that holds the start time, counted from the
// one after the command's closing parenthesis (the state, field 3).
constexpr int kStartTimeFieldAfterCommand = 22 - 3;

// The process has exited (and its ID may be free again).
bool is_gone(int error) { return error == ENOENT || error == ESRCH; }

std::string reason_text(const std::string& path, int error) {
  return path + ": " + std::strerror(error);
}

// `path` is below `directory`, component by component: "/a/b/c" is below
// "/a/b", "/a/bc" is not.
bool is_below(std::string_view directory, std::string_view path) {
  if (directory == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > directory.size() + 1 && path.starts_with(directory) &&
         path[directory.size()] == '/';
}

// A path as /proc/PID/maps writes it: a newline as \012.
std::string as_in_maps(const std::string& path) {
  std::string written;
  for (char c : path) written += c == '\n' ? std::string("\\012") : std::string(1, c);
  return written;
}

// The whole of the file `name` in the directory open as `dir_fd` (or a
// path), into `text`: 0, or the system's reason.
int read_file(int dir_fd, const char* name, std::string& text) {
  UniqueFd file(openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return errno;
  text.clear();
  char chunk[4096];
  for (;;) {
    ssize_t n = read(file.get(), chunk, sizeof chunk);
    if (n < 0) return errno;
    if (n == 0) return 0;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// The start time in /proc/PID/stat (`name` in `dir_fd`): 0, or the reason;
// ESRCH for a process that has exited and is not reaped yet (a zombie),
// whose files are closed and whose /proc entries root alone may read.
int read_start_time(int dir_fd, const char* name, std::uint64_t& start_time) {
  std::string text;
  if (int error = read_file(dir_fd, name, text)) return error;
  // The command may hold spaces and parentheses; it ends at the last one.
  size_t at = text.rfind(')');
  if (at == std::string::npos || at + 2 >= text.size()) return EINVAL;
  const char state = text[at + 2];
  if (state == 'Z' || state == 'X') return ESRCH;
  for (int field = 0; at != std::string::npos && field <= kStartTimeFieldAfterCommand; ++field)
    at = text.find(' ', at + 1);
  if (at == std::string::npos || std::sscanf(text.c_str() + at + 1, "%" SCNu64, &start_time) != 1)
    return EINVAL;
  return 0;
}

// The process IDs in a cgroup's cgroup.procs, open as `cgroup_fd`.
int read_process_ids(int cgroup_fd, std::vector<pid_t>& pids) {
  std::string text;
  if (int error = read_file(cgroup_fd, "cgroup.procs", text)) return error;
  pids.clear();
  for (const char* at = text.c_str(); *at != '\0';) {
    char* end;
    long pid = std::strtol(at, &end, 10);
    if (end == at) break;
    pids.push_back(static_cast<pid_t>(pid));
    at = end + (*end == '\n' ? 1 : 0);
  }
  return 0;
}

// One record of a getdents64 buffer, at `record`.
struct ListedEntry {
  const char* name;
  unsigned char type;
  off_t next_offset;
  unsigned short length;
};

ListedEntry listed_entry(const char* record) {
  ListedEntry entry;
  std::memcpy(&entry.length, record + offsetof(struct dirent64, d_reclen), sizeof entry.length);
  std::memcpy(&entry.next_offset, record + offsetof(struct dirent64, d_off),
              sizeof entry.next_offset);
  entry.type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
  entry.name = record + offsetof(struct dirent64, d_name);
  return entry;
}

// One line of /proc/PID/maps.
struct Mapping {
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t inode;
  std::string path;  // as maps writes it; empty for an anonymous mapping
};

bool parse_mapping(const std::string& line, Mapping& mapping) {
  int path_at = -1;
  if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %*s %*s %*s %" SCNu64 " %n",
                  &mapping.start, &mapping.end, &mapping.inode, &path_at) != 3 ||
      path_at < 0)
    return false;
  mapping.path = line.substr(static_cast<size_t>(path_at));
  return true;
}

// How reading a process, or a part of it, ended.
enum class Reading {
  done,    // read to its end
  paused,  // the time ran out: the place to go on from is kept
  stopped  // the process exited, or could not be read (noted)
};

// One call's part of a count: the steps it takes, kept to the budget.
class Scan {
 public:
  Scan(const JobProcesses& job, const std::optional<TimeBudget>& budget, bool pauses,
       HeldFiles& held)
      : job_(job), budget_(budget), pauses_(pauses), held_(held), buffer_(kReadBytes) {}

  // false when the time ran out before the count's end.
  bool run(int start_fd, const struct statx& start);

 private:
  void begin();
  bool aim(int start_fd, const struct statx& start);
  bool out_of_time();
  bool fail(const std::string& reason, int error);
  void note_not_read(const std::string& path, int error);
  Reading stop_for(const std::string& path, int error);
  bool open_cgroup_root(UniqueFd& root);
  void list_cgroup(int root_fd, const std::string& relative);
  void list_subcgroups(int cgroup_fd, const std::string& relative, const std::string& path);
  void next_process();
  Reading read_process(JobProcess& process);
  Reading read_descriptors(int proc_fd, const std::string& proc_path);
  Reading examine_descriptor(int fds_fd, const std::string& fds_path, const char* name);
  Reading read_mappings(int proc_fd, const std::string& proc_path);
  Reading examine_mapping(int proc_fd, UniqueFd& map_files, const std::string& proc_path,
                          const Mapping& mapping);
  void count(const struct statx& st);

  const JobProcesses& job_;
  const std::optional<TimeBudget>& budget_;
  const bool pauses_;  // a slice: keeps its place when the time runs out
  HeldFiles& held_;
  std::vector<char> buffer_;  // kReadBytes for a read
  // Until a slice has read once, it does not pause, so that every slice
  // takes the count further.
  bool read_in_call_ = false;
  dev_t device_ = 0;               // the starting directory's file system
  std::string directory_;          // its path as /proc gives it
  std::string directory_in_maps_;  // ... and as /proc/PID/maps writes it
};

bool Scan::run(int start_fd, const struct statx& start) {
  if (!held_.begun) begin();
  UniqueFd cgroup_root;
  if (!aim(start_fd, start) || (!job_.cgroup.empty() && !open_cgroup_root(cgroup_root)))
    return true;
  while (!held_.ended) {
    if (held_.next_process < held_.processes_to_read.size()) {
      if (read_process(held_.processes_to_read[held_.next_process]) == Reading::paused)
        return false;
      next_process();
    } else if (held_.cgroups_to_list.empty()) {
      held_.ended = true;
    } else {
      if (out_of_time()) return false;
      std::string relative = std::move(held_.cgroups_to_list.back());
      held_.cgroups_to_list.pop_back();
      list_cgroup(cgroup_root.get(), relative);
      read_in_call_ = true;
    }
  }
  return true;
}

void Scan::begin() {
  held_.begun = true;
  for (pid_t pid : job_.pids) held_.processes_to_read.push_back({pid, std::nullopt});
  if (!job_.cgroup.empty()) held_.cgroups_to_list.push_back(".");
}

// Where the files must have been: the starting directory's file system, and
// its path as the kernel gives it for the very directory the walk opened.
bool Scan::aim(int start_fd, const struct statx& start) {
  device_ = device_of(start);
  const std::string link = "/proc/self/fd/" + std::to_string(start_fd);
  char path[PATH_MAX + 1];
  ssize_t length = readlink(link.c_str(), path, sizeof path);
  if (length < 0) return fail(reason_text(link, errno), errno);
  if (static_cast<size_t>(length) == sizeof path)
    return fail(reason_text(link, ENAMETOOLONG), ENAMETOOLONG);
  directory_.assign(path, static_cast<size_t>(length));
  directory_in_maps_ = as_in_maps(directory_);
  return true;
}

// The clock is looked at before a read and every few dozen descriptors,
// and only with a budget.
bool Scan::out_of_time() {
  if (!budget_ || (pauses_ && !read_in_call_)) return false;
  const TimeBudget& budget = *budget_;
  return budget.length <= std::chrono::nanoseconds::zero() ||
         budget.look() - budget.start >= budget.length;
}

// The job's processes cannot be found: the count ends with nothing counted.
bool Scan::fail(const std::string& reason, int error) {
  held_.error = error;
  held_.failure = reason;
  held_.ended = true;
  dprintf(D_ERROR, "Directory: cannot count the removed files that the job holds: %s\n",
          reason.c_str());
  return false;
}

void Scan::note_not_read(const std::string& path, int error) {
  if (held_.not_read++ == 0) held_.first_not_read = reason_text(path, error);
  dprintf(D_FULLDEBUG, "Directory: cannot read %s: %s; the held figures are a lower bound\n",
          path.c_str(), std::strerror(error));
}

// A process that exited is left out; one that cannot be read is noted. Either
// way the rest of it is not read.
Reading Scan::stop_for(const std::string& path, int error) {
  if (!is_gone(error)) note_not_read(path, error);
  return Reading::stopped;
}

bool Scan::open_cgroup_root(UniqueFd& root) {
  root.reset(open(job_.cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return fail(reason_text(job_.cgroup, errno), errno);
  struct statfs fs;
  if (fstatfs(root.get(), &fs) != 0) return fail(reason_text(job_.cgroup, errno), errno);
  if (fs.f_type != CGROUP2_SUPER_MAGIC && fs.f_type != CGROUP_SUPER_MAGIC)
    return fail(job_.cgroup + ": not a cgroup directory", ENOTDIR);
  return true;
}

// Lists a cgroup's processes twice, reading each one's start time between:
// a process is the job's when its ID is in both listings, and is read later
// only while it has that start time still.
void Scan::list_cgroup(int root_fd, const std::string& relative) {
  const std::string path = relative == "." ? job_.cgroup : job_.cgroup + "/" + relative;
  UniqueFd cgroup(
      openat(root_fd, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (cgroup.get() < 0) {
    if (!is_gone(errno)) note_not_read(path, errno);
    return;
  }
  std::vector<pid_t> first;
  std::vector<pid_t> second;
  std::vector<JobProcess> listed;
  int error = read_process_ids(cgroup.get(), first);
  for (size_t i = 0; error == 0 && i < first.size(); ++i) {
    std::uint64_t start_time;
    const std::string stat = "/proc/" + std::to_string(first[i]) + "/stat";
    const int stat_error = read_start_time(AT_FDCWD, stat.c_str(), start_time);
    if (stat_error == 0)
      listed.push_back({first[i], start_time});
    else if (!is_gone(stat_error))
      note_not_read(stat, stat_error);
  }
  if (error == 0) error = read_process_ids(cgroup.get(), second);
  if (error != 0) {
    note_not_read(path + "/cgroup.procs", error);
    return;
  }
  std::sort(second.begin(), second.end());
  held_.processes_to_read.clear();
  held_.next_process = 0;
  for (const JobProcess& process : listed)
    if (std::binary_search(second.begin(), second.end(), process.pid))
      held_.processes_to_read.push_back(process);
  list_subcgroups(cgroup.get(), relative, path);
}

// Puts the cgroups below the one open as `cgroup_fd` on the list to read.
void Scan::list_subcgroups(int cgroup_fd, const std::string& relative, const std::string& path) {
  for (;;) {
    ssize_t n = getdents64(cgroup_fd, buffer_.data(), buffer_.size());
    if (n < 0) {
      note_not_read(path, errno);
      return;
    }
    if (n == 0) return;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      ListedEntry entry = listed_entry(buffer_.data() + at);
      at += entry.length;
      if (entry.type == DT_DIR && !is_dot_or_dot_dot(entry.name))
        held_.cgroups_to_list.push_back(relative == "." ? std::string(entry.name)
                                                        : relative + "/" + entry.name);
    }
  }
}

void Scan::next_process() {
  ++held_.next_process;
  held_.reading_process = false;
  held_.in_mappings = false;
  held_.descriptors_offset = 0;
  held_.mappings_from = 0;
}

// Everything is read through the descriptor of /proc/PID opened first: it
// stands for that process alone, and gives nothing once it has exited,
// whatever process takes its ID. The start time read through it tells
// whether it is still the process that was listed.
Reading Scan::read_process(JobProcess& process) {
  const std::string proc_path = "/proc/" + std::to_string(process.pid);
  UniqueFd proc(open(proc_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return stop_for(proc_path, errno);
  std::uint64_t start_time;
  if (int error = read_start_time(proc.get(), "stat", start_time))
    return stop_for(proc_path + "/stat", error);
  if (process.start_time && *process.start_time != start_time) return Reading::stopped;
  process.start_time = start_time;
  if (!held_.reading_process) {
    if (!held_.processes_read.insert({process.pid, start_time}).second) return Reading::stopped;
    held_.reading_process = true;
  }
  if (!held_.in_mappings) {
    Reading descriptors = read_descriptors(proc.get(), proc_path);
    if (descriptors != Reading::done) return descriptors;
    held_.in_mappings = true;
  }
  Reading mappings = read_mappings(proc.get(), proc_path);
  if (mappings == Reading::done) ++held_.processes_done;
  return mappings;
}

Reading Scan::read_descriptors(int proc_fd, const std::string& proc_path) {
  const std::string path = proc_path + "/fd";
  UniqueFd fds(openat(proc_fd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fds.get() < 0) return stop_for(path, errno);
  if (lseek(fds.get(), held_.descriptors_offset, SEEK_SET) < 0) return stop_for(path, errno);
  for (;;) {
    if (out_of_time()) return Reading::paused;
    ssize_t n = getdents64(fds.get(), buffer_.data(), buffer_.size());
    read_in_call_ = true;
    if (n < 0) return stop_for(path, errno);
    if (n == 0) return Reading::done;
    for (size_t at = 0, examined = 0; at < static_cast<size_t>(n); ++examined) {
      // A few dozen statx calls at a time: a process may hold thousands.
      if (examined == kStepsPerLook) {
        if (out_of_time()) return Reading::paused;
        examined = 0;
      }
      ListedEntry entry = listed_entry(buffer_.data() + at);
      at += entry.length;
      if (!is_dot_or_dot_dot(entry.name) &&
          examine_descriptor(fds.get(), path, entry.name) == Reading::stopped)
        return Reading::stopped;
      held_.descriptors_offset = entry.next_offset;
    }
  }
}

// A descriptor closed since the listing is passed over.
Reading Scan::examine_descriptor(int fds_fd, const std::string& fds_path, const char* name) {
  struct statx st;
  ++held_.stated_in_call;
  if (statx(fds_fd, name, kHeldStatxFlags, kHeldStatxMask, &st) != 0)
    return errno == ENOENT ? Reading::done : stop_for(fds_path + "/" + name, errno);
  if (st.stx_nlink != 0 || device_of(st) != device_) return Reading::done;
  char target[PATH_MAX + kDeletedSuffix.size() + 1];
  ssize_t length = readlinkat(fds_fd, name, target, sizeof target);
  if (length < 0) return errno == ENOENT ? Reading::done : stop_for(fds_path + "/" + name, errno);
  std::string_view path(target, static_cast<size_t>(length));
  if (path.ends_with(kDeletedSuffix)) path.remove_suffix(kDeletedSuffix.size());
  if (is_below(directory_, path)) count(st);
  return Reading::done;
}

// Reads /proc/PID/maps from its start; in a call that goes on from an
// earlier one, the mappings below mappings_from were read then, and reading
// up to them again is not a step that the clock is looked at before.
Reading Scan::read_mappings(int proc_fd, const std::string& proc_path) {
  const std::string path = proc_path + "/maps";
  UniqueFd maps(openat(proc_fd, "maps", O_RDONLY | O_CLOEXEC));
  if (maps.get() < 0) return stop_for(path, errno);
  UniqueFd map_files;  // opened at the first mapping to examine
  bool caught_up = held_.mappings_from == 0;
  std::string text;  // what has been read and not yet taken as whole lines
  for (;;) {
    if (caught_up && out_of_time()) return Reading::paused;
    ssize_t n = read(maps.get(), buffer_.data(), buffer_.size());
    read_in_call_ = true;
    if (n < 0) return stop_for(path, errno);
    if (n == 0) return Reading::done;
    text.append(buffer_.data(), static_cast<size_t>(n));
    size_t begin = 0;
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
      Mapping mapping;
      if (!parse_mapping(text.substr(begin, end - begin), mapping) ||
          mapping.start < held_.mappings_from)
        continue;
      caught_up = true;
      std::string_view mapped = mapping.path;
      if (mapping.inode != 0 && mapped.ends_with(kDeletedSuffix) &&
          is_below(directory_in_maps_, mapped.substr(0, mapped.size() - kDeletedSuffix.size())) &&
          examine_mapping(proc_fd, map_files, proc_path, mapping) == Reading::stopped)
        return Reading::stopped;
      held_.mappings_from = mapping.end;
    }
    text.erase(0, begin);
  }
}

// A mapping of a removed file below the directory, by maps: stat'ed through
// map_files, which a host without CAP_SYS_ADMIN (or CAP_CHECKPOINT_RESTORE)
// may not do. One unmapped since is passed over.
Reading Scan::examine_mapping(int proc_fd, UniqueFd& map_files, const std::string& proc_path,
                              const Mapping& mapping) {
  const std::string files_path = proc_path + "/map_files";
  if (map_files.get() < 0) {
    map_files.reset(openat(proc_fd, "map_files", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (map_files.get() < 0) return stop_for(files_path, errno);
  }
  char name[2 * 16 + 2];
  std::snprintf(name, sizeof name, "%" PRIx64 "-%" PRIx64, mapping.start, mapping.end);
  struct statx st;
  ++held_.stated_in_call;
  if (statx(map_files.get(), name, kHeldStatxFlags, kHeldStatxMask, &st) != 0)
    return errno == ENOENT ? Reading::done : stop_for(files_path + "/" + name, errno);
  if (st.stx_nlink == 0 && device_of(st) == device_) count(st);
  return Reading::done;
}

void Scan::count(const struct statx& st) {
  if (!held_.counted.insert({device_of(st), st.stx_ino}).second) return;
  held_.bytes += allocated_bytes(st);
  ++held_.files;
}

}  // namespace

bool count_held_files(const JobProcesses* job, int start_fd, const struct statx& start,
                      const std::optional<TimeBudget>& budget, bool pauses, HeldFiles& held) {
  held.stated_in_call = 0;
  if (job == nullptr || job->empty() || held.ended) return true;
  return Scan(*job, budget, pauses, held).run(start_fd, start);
}

void report_held_files(const JobProcesses* job, const HeldFiles& held, WalkOutcome& outcome) {
  if (job == nullptr || job->empty()) return;
  outcome.cost.job_files_stated = held.stated_in_call;
  if (held.error != 0) {
    outcome.held_status = HELD_FAILED;
    outcome.held_error = held.error;
    outcome.held_reason = held.failure;
    return;
  }
  outcome.held_unlinked_bytes = held.bytes;
  outcome.held_unlinked_files = held.files;
  outcome.held_processes_read = held.processes_done;
  outcome.held_not_read = held.not_read;
  outcome.held_budget_spent = !held.ended;
  outcome.held_reason = held.first_not_read;
  outcome.held_status = held.not_read != 0 || !held.ended ? HELD_LOWER_BOUND : HELD_COMPLETE;
}

}  // namespace tarvok_walk
