// Walks a directory tree to measure it.
#ifndef TARVOK_UTILS_DIRECTORY_H
#define TARVOK_UTILS_DIRECTORY_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvok/tarvok_priv.h"

// The library's file-size type, in bytes.
using filesize_t = std::int64_t;

// How one walk ended.
enum WalkStatus : int {
  WALK_COMPLETE,     // every entry of the tree was counted with its blocks
  WALK_LOWER_BOUND,  // the figures leave out what could not be read
  WALK_FAILED,       // nothing was measured: the figures are 0 and 0
};

// What one GetDirectorySize call cost, whatever its outcome.
struct WalkCost {
  std::chrono::nanoseconds wall{0};        // wall-clock time of the call (monotonic clock)
  std::chrono::nanoseconds thread_cpu{0};  // the calling thread's CPU time in it, user and system
  size_t directories_read = 0;             // directories opened to read, the start included
  size_t entries_stated = 0;               // statx calls on entries below the start
  // Opens of directories the walk had been in, to come back to them: the
  // place a walk in slices kept (by a file handle, by its path, or level by
  // level), a level's parent through "..", and each directory opened while
  // searching a parent for a level by its identity.
  size_t way_back_opens = 0;
  size_t search_reads = 0;  // reads of a parent's entries searching it for a level
  // statx calls on the descriptors and mappings of the job's processes
  // (Directory::SetJobProcesses).
  size_t job_files_stated = 0;
};

// How the count of the removed files that the job's processes hold ended
// (Directory::SetJobProcesses); the tree's own figures say nothing of it.
enum HeldStatus : int {
  HELD_NOT_COUNTED,  // no job processes were given: the held figures are 0
  HELD_COMPLETE,     // every process of the job was read
  HELD_LOWER_BOUND,  // the held figures leave out what could not be read
  HELD_FAILED,       // the job's processes could not be found: the held figures are 0
};

// What a walk done in slices took, from its first slice to its last.
struct WalkSpan {
  size_t slices = 0;                       // calls it took
  std::chrono::nanoseconds wall{0};        // their wall-clock times added up
  std::chrono::nanoseconds thread_cpu{0};  // their CPU times added up
  // When it ended, on the real-time clock (for people) and on the monotonic
  // clock (for comparing with other readings of it); each clock's origin
  // while it has not ended.
  std::chrono::system_clock::time_point ended{};
  std::chrono::steady_clock::time_point ended_monotonic{};
};

// What a walk under way has counted so far: a lower bound of the tree.
struct WalkSoFar {
  filesize_t total = 0;  // bytes
  size_t count = 0;      // entries
  size_t slices = 0;     // calls it has taken so far, this one included
};

// The outcome of one GetDirectorySize call, for its caller alone.
struct WalkOutcome {
  WalkStatus status = WALK_COMPLETE;
  int error = 0;  // WALK_FAILED: the system's error number
  // WALK_FAILED: the system's reason as text, preceded by what failed when
  // that was not finding or reading the starting directory itself (such as
  // "cannot open directory PATH: Too many open files"); for a start that is a
  // symbolic link, "a symbolic link, which is not followed" (error ELOOP).
  std::string reason;
  // WALK_LOWER_BOUND: directories counted but not entered (unreadable to the
  // reading identity, on another mount) or not read to their end (also when
  // the walk could not come back to them).
  size_t directories_not_entered = 0;
  // WALK_LOWER_BOUND: entries counted without their blocks (not stat'able).
  size_t entries_without_size = 0;
  // WALK_LOWER_BOUND: directories the walk saw move (or leave) during the
  // walk: met again under another name, gone between their parent's listing
  // and their opening, gone from their parent on the way back, or missing
  // from a directory's listing by its link count.
  size_t directories_moved = 0;
  // WALK_LOWER_BOUND: the time budget ran out before the walk had read the
  // whole tree.
  bool budget_spent = false;
  // A kept walk only (in slices, Directory::SetSlicedWalk, or at an
  // interval, Directory::SetWalkInterval). True until a walk done as the
  // call asks has ended: the figures are then what the walk under way has
  // counted so far, a lower bound (WALK_LOWER_BOUND); once one has ended,
  // false, and the figures, status and counts above are the last such
  // walk's.
  bool walk_unfinished = false;
  // A kept walk (in slices, or at an interval): the number of the walk whose
  // figures these are, 1 for the first that ended and one more for each
  // later one; 0 while none has ended (and for a walk that is not kept).
  std::uint64_t walk_number = 0;
  // A kept walk: this call began no walk and went on with none, as the walk
  // interval had not passed since the last walk began (Directory::
  // SetWalkInterval); the figures are that walk's, and the tree was not
  // touched.
  bool rested = false;
  // A kept walk: the walk under way after this call, if one is, with what it
  // has counted so far. Once a walk has ended and the next is under way, a
  // host can act on this lower bound before that walk ends; before the
  // first has ended, it is what the figures are.
  std::optional<WalkSoFar> under_way;
  WalkSpan span;  // a kept walk: that of the walk whose figures these are
  WalkCost cost;  // this call's own

  // The removed files that the job's processes hold open or mapped (see
  // "Removed files that the job holds" below): beside the tree's figures,
  // never in them, and with a status of their own.
  HeldStatus held_status = HELD_NOT_COUNTED;
  filesize_t held_unlinked_bytes = 0;  // their allocated bytes, each inode once
  size_t held_unlinked_files = 0;      // how many inodes
  size_t held_processes_read = 0;      // the job's processes whose files were read
  // HELD_LOWER_BOUND: processes (or cgroups below the job's) that the host
  // could not read, and the first one's reason, such as
  // "/proc/1/fd: Permission denied".
  size_t held_not_read = 0;
  // HELD_LOWER_BOUND: the time budget, or a walk in slices' slice, ran out
  // before every process had been read.
  bool held_budget_spent = false;
  int held_error = 0;       // HELD_FAILED: the system's error number
  std::string held_reason;  // HELD_LOWER_BOUND, HELD_FAILED: why, naming the file
};

// The processes of the job whose tree a Directory measures, for counting
// the removed files they hold (Directory::SetJobProcesses): a cgroup
// directory, a list of process IDs, or both, whose processes are then
// counted together. Empty: none.
struct JobProcesses {
  // A cgroup directory of cgroup v2, or of a v1 hierarchy such as
  // /sys/fs/cgroup/pids/JOB: every process listed in its cgroup.procs and
  // in those of the cgroups below it. Empty: none.
  std::string cgroup;
  std::vector<pid_t> pids;  // processes by their process ID

  bool empty() const { return cgroup.empty() && pids.empty(); }
  bool operator==(const JobProcesses&) const = default;
};

namespace tarvok_walk {
struct SlicedWalkState;
}

// A walk done in slices, kept between the calls that walk it (see
// Directory::SetSlicedWalk): where the walk under way stands, what it has
// counted, and the figures, number and start of the last walk that ended.
// A plain value: a copy goes on from where the original stood, apart from
// it.
class SlicedWalk {
 public:
  // Each slice walks for at most `slice` of wall-clock time;
  // nanoseconds::max() walks each tree whole, in one call.
  explicit SlicedWalk(std::chrono::nanoseconds slice) : slice_(slice) {}

  std::chrono::nanoseconds slice() const { return slice_; }

 private:
  friend class Directory;
  std::chrono::nanoseconds slice_;
  // Shared by copies until one of them walks, which then takes a copy of
  // its own; none before the first slice.
  std::shared_ptr<tarvok_walk::SlicedWalkState> state_;
};

// A directory tree to be measured: its path and the identity to read it with.
// Nothing is opened until GetDirectorySize; every call walks the tree anew.
//
// What a walk counts:
//  - The count is every entry below the starting directory, each name once:
//    directories, files, symbolic links and anything else. The starting
//    directory itself is not counted.
//  - The total is the disk space the tree takes: allocated blocks times 512
//    bytes (what `du -B1` counts, so a sparse file counts what it really
//    holds), each inode once however many names it has inside the tree. The
//    starting directory's own blocks are not counted, so for a tree on one
//    mount the total is `du -s -B1` of it minus the starting directory's own
//    allocated bytes.
//  - With skip_multilink_files, a non-directory entry whose link count is
//    above 1 is left out of both the total and the count.
//  - Symbolic links are never followed; their own blocks count. A directory
//    is opened relative to its parent's descriptor without following a
//    symbolic link, so one swapped for a link during the walk is not entered.
//  - The walk stays on the starting directory's mount. An entry below it
//    that belongs to another mount (a mount point directory, or a file
//    mounted over a file; bind mounts included) is counted as an entry but
//    adds no blocks to the total, and a directory of that kind is not
//    entered: its blocks belong to the other mount. (`du -x` leaves such a
//    file out altogether; here its name counts.) Such a directory makes the
//    figures a lower bound of the tree that a reader sees.
//
// What a walk does when the tree changes or cannot be read:
//  - An entry that vanishes during the walk is skipped; a directory that
//    does is a move seen (see below).
//  - A directory that cannot be read is counted with its own blocks, not
//    entered, and noted in the D_FULLDEBUG log; so is one whose reading
//    breaks off part way, for its unread rest. An entry that cannot be
//    stat'ed is counted without blocks and noted likewise. Either makes the
//    figures a lower bound, and the outcome says how many of each there were.
//  - A tree that changes during a walk is not a snapshot: a file moved
//    during the walk may be counted not at all, or twice if it had one link
//    when the walk met it (moved, or given another name, ahead of the walk),
//    as du counts it, and an entry made or removed during the walk may be
//    counted or not. What a walk promises under moves is this, and only
//    this:
//     - It never counts the blocks of a file twice once it has met it with
//       more than one link, whatever becomes of its names: it remembers every
//       non-directory that it meets with a link count above 1 to the end of
//       the walk, by a fingerprint made as a directory's is (below), and adds
//       its blocks at the first of its names that it meets. A name given it
//       later, one of its names moved ahead of the walk, or its last name
//       once the others were removed (a link count of 1 then) adds an entry
//       and no blocks; each name met counts as an entry, so a name moved
//       ahead of the walk counts twice in the count. A file met with one link
//       is not remembered: moved, or given another name, ahead of the walk,
//       it counts again, blocks and all. A new file that took the inode
//       number of a remembered one removed during the walk, born within the
//       same tick of the clock that stamps birth times (or on a file system
//       that gives none), is taken for it, and so is, with odds below
//       n^2 / 2^65 among n remembered files, one whose fingerprint another's
//       shares: its blocks are left out, and nothing tells the walk. With
//       skip_multilink_files a file met with several links is left out, and
//       none is remembered.
//     - It never counts a directory twice, nor enters one twice: it knows
//       every directory it has entered by a 64-bit fingerprint of its
//       device, inode and birth time (where the file system gives one),
//       keyed by a secret drawn anew for each walk (SipHash-2-4), so that a
//       job cannot make two of its directories share one. Two directories
//       of a tree of n share a fingerprint with odds below n^2 / 2^65 (1 in
//       37 million for a million directories); the walk then takes the
//       second for the first met again: it leaves it out and says lower
//       bound, as below. A new directory that took the inode number of one
//       removed during the walk, born within the same tick of the clock
//       that stamps birth times (ext4 stamps them by a tick), is taken for
//       it likewise.
//     - It says "lower bound" (WALK_LOWER_BOUND, counted in
//       directories_moved) whenever it sees a directory move during the
//       walk, since it cannot know where that directory went:
//        - A directory met again under another name is neither counted nor
//          entered. One directory moved ahead of the walk, so another may
//          have moved behind it.
//        - A directory listed in its parent and gone when the walk opens
//          it: it moved (or was removed) since, maybe to where the walk
//          has been already; a rename in place can hide it so.
//        - A level not found among its parent's entries on the way back
//          (see below): it may have left the tree, or gone to a place the
//          walk has been to already; from its parent alone the walk cannot
//          tell which.
//        - A directory read to its end that listed fewer subdirectories
//          than its link count said when the walk stat'ed it, or says now
//          that its listing is done (on the file systems whose directory
//          link count is 2 plus its subdirectories, as ext4, xfs and tmpfs
//          do; not btrfs, which gives 1): one left it during the walk,
//          removed or moved to where the walk may have been already, or
//          one came in where the listing had passed, maybe from where the
//          walk has not been yet. Every entry of directory type counts as
//          listed, entered or not. This costs one statx of each directory
//          once it has been read to its end.
//     - What it cannot see, it cannot say. A directory moved from a part of
//       the tree that the walk has not read yet into a part it has
//       finished, before the walk reached the place it left (or moved away
//       and back while the walk read the place it left), is left out as du
//       leaves it out, and the figures look complete: nothing the walk saw
//       differs from a tree where that directory was made there after the
//       walk had passed. A job set on hiding data from any walk
//       can do so this way; the kernel's disk quotas are the tool against
//       that, not a walk. A file it holds open after removing it no walk
//       sees either: the walk counts such files apart when it is told the
//       job's processes (see "Removed files that the job holds").
//  - A directory moved while the walk is below it: the walk finishes it
//    where it now is (its levels are reopened through ".." and checked by
//    their identity), then comes back to the deepest directory of its
//    former path that is still in place, finding each level among its
//    parent's entries by its identity (also when it was renamed in place),
//    and goes on from there. The rest of a directory left on that way back
//    is not walked, and the D_FULLDEBUG note names it and says why. When no
//    entry of its parent holds it any more, that is a move seen, as above.
//    When it, or the parent to search, cannot be opened, repositioned or
//    read again for any other reason (its mode changed, an I/O error), the
//    figures are a lower bound: that directory and each one below it on the
//    walk's path count in directories_not_entered, and the note gives the
//    system's reason.
//  - The walk always finishes.
//  - Running out of descriptors never costs a part of the tree. When an open
//    fails for want of descriptors (EMFILE, ENFILE), the walk closes those it
//    keeps for the directories above the one it is reading, shallowest
//    first (noting each in the D_FULLDEBUG log), and tries again; it comes
//    back to such a directory through ".." as it does below the levels it
//    keeps open. It needs three descriptors: the starting directory's, the
//    one it is reading and the one it opens (a process started under
//    `prlimit --nofile=12` with its three standard streams has enough).
//    When even those are not to be had, or the kernel runs out of memory
//    (ENOMEM), also on the way back to a directory, the walk fails: 0 and a
//    count of 0, one D_ERROR line naming the path and the reason, and an
//    outcome that says so. std::bad_alloc from the walk's own memory passes
//    through GetDirectorySize.
//  - Nothing else inside the tree makes a walk fail.
//
// The starting directory:
//  - Found with the process's own identity. Symbolic links in the earlier
//    components of its path are resolved; a symbolic link as its last
//    component is not followed, as `du -P` does not follow it, and trailing
//    slashes do not change that (`du -P` follows "link/").
//  - A start that is missing, unreadable, not a directory or a symbolic link
//    gives 0 and a count of 0, with one D_ERROR line naming the path and the
//    reason, and a failed outcome.
//
// A time budget (SetTimeBudget; none by default, and then a walk runs to
// its end): the wall-clock time that one walk may take, counted from the
// start of GetDirectorySize on the precise monotonic clock (CLOCK_MONOTONIC,
// which the kernel's vDSO serves without a system call, some 20 to 30 ns a
// reading). The walk looks at it before each read of a directory's entries
// (also when it searches a parent for its way back) and after every few
// dozen entries it has visited or searched past, never per entry, and only
// with a budget or a slice. So a walk never stops before its budget is
// spent, and stops at its next look after: at most a few dozen entries and
// one read of a directory's entries late, wherever it is, in the middle of
// a directory's listing too. Where the file system has its directories and
// inodes in memory that is well under a millisecond; a read or a statx that
// waits for a disk or a server makes it later by that wait. It then closes
// what it holds, gives back the identity it read with, and returns what it
// has counted: figures that are never larger than the whole tree's (but by
// names moved ahead of the walk during it, and by files that had one link
// when the walk met them: see above), and a
// WALK_LOWER_BOUND outcome with budget_spent set (directories_not_entered
// counts only what could not be read, not what the walk had no time for). A
// budget of 0 or less is spent at the first look: 0, a count of 0 and that
// outcome.
//
// A walk in slices (SetSlicedWalk; off by default, and then every call
// walks the whole tree anew): for a host that must not be held up longer
// than a slice at a time, as an event loop polling the monitors of many
// jobs, and that still wants each whole tree measured. Each call walks for
// at most the SlicedWalk's slice, looked at as the budget is (so within the
// slice, a few dozen entries and one read of a directory's entries), then
// keeps its place: the path of levels from the start (each level's name,
// identity and directory offset, down to the entry it had reached), its
// counts, the directories it has walked, the files with several links it
// has counted, and a file handle of the level it stood in. Every call takes the
// walk at least one step further (an entry visited, a read of a directory,
// a level it had not come back to yet): a slice of 0 or less takes one
// step and the entries up to its first look. It holds no descriptor between
// calls, so that the host can always unmount a job's file system. The next
// call opens the start again, checks that it is the directory the walk
// began in, and comes back to the level it stood in, the first of these
// ways that finds it:
//  - by the level's file handle (open_by_handle_at), in one call however
//    deep it is: for a host that may (one with CAP_DAC_READ_SEARCH, as root
//    has). The handle is opened before the reading identity is taken, as a
//    location only; the level is then opened to read by the reading
//    identity, so that it is read only where that identity may read it.
//    The handle finds the level wherever it is now: a level that moved
//    while the walk was paused in it is finished where it now is, as a
//    directory that moves while the walk reads it.
//  - by its path below the start, the names the walk knows its levels by,
//    in one openat2 for every PATH_MAX of them, that neither leaves the
//    start, nor follows a symbolic link, nor crosses into another mount:
//    one call for most paths, though the kernel still looks up each name
//    (measured here: 0.6 ms at 2,000 levels, 25 ms at 20,000, the deeper
//    the dearer a level).
//  - level by level, as the way back does: each level by its name or, when
//    that holds another directory now, by its identity among its parent's
//    entries. This is what a level that moved during the walk costs, and
//    what every call costs on a kernel without openat2 (before Linux 5.6)
//    in a host without CAP_DAC_READ_SEARCH: an openat, statx and lseek a
//    level.
//  The levels above the one come back to are opened again through ".."
//  when the walk comes back up to them, each checked by its identity, as
//  after a shortage of descriptors. Coming back down level by level and
//  searching a parent count against the slice: a call that cannot finish
//  them keeps the level it reached, and how far the search had read, and
//  the next call goes on from there.
//  - What a call returns: once a walk done as the call asks (with the same
//    priv and skip_multilink_files) has ended, that walk's figures, status
//    and counts (every call after it returns them until the next walk
//    ends), with its walk_number and span: how many calls it took, their
//    wall-clock and CPU time added up, and when it ended; and, while the
//    next walk is under way, what that one has counted so far (under_way).
//    Before any such walk has ended: what the walk under way has counted
//    so far, WALK_LOWER_BOUND with walk_unfinished set. The call after the
//    one in which a walk ends begins a new walk, unless a walk interval
//    rests it (see below). cost is always the call's own. A call that fails
//    (the start is gone, descriptors run out) fails as a whole walk does
//    and drops the walk under way; the last ended walk's figures are kept
//    for later calls.
//  - A call with another priv or skip_multilink_files than the walk under
//    way was begun with begins a new walk. The time budget does not apply.
//  - Under a tree that changes: the promise above holds over the whole span
//    of the walk, all its slices: no directory is counted twice, and every
//    move the walk sees makes a lower bound. A level that is gone, moved or
//    cannot be opened again when a call comes back down the path leaves its
//    rest unwalked, said as on the way back; a start that is another
//    directory now ends the walk as a lower bound (directories_moved). The
//    longer the span, the more the tree can change while it is walked: the
//    figures are the tree's as the walk met each part of it, over the
//    span's wall-clock time, not at one moment.
//  - Cost: the place kept between calls is the path's names and records
//    (some 90 bytes and the name per level), a file handle (some 40 bytes)
//    and the fingerprints of the directories walked and of the files with
//    several links counted (see Cost below), held by the SlicedWalk until
//    its walk ends and the next begins. Coming back to the place costs the
//    start's open and statx and one or two calls more (the handle's, or one
//    openat2 per PATH_MAX of path), whatever the number of calls the walk
//    has taken; over all slices, a walk in slices costs a little more than
//    one whole walk. WalkCost counts the opens of the way back
//    (way_back_opens) and the reads of its searches (search_reads).
//  - Threads: a SlicedWalk is walked by one call at a time; copies of it go
//    on apart, each from where it stood.
//
// Rest between walks (SetWalkInterval; none by default): the interval at
// which walks begin, for a host that needs a figure every so often rather
// than a walk at every call. Once a walk has ended, a call made before the
// interval has passed since that walk began, asking as that walk was done,
// rests: it returns that walk's figures and outcome at once, with rested
// set, and makes no system call on the tree (nor takes the owner's
// identity). The first call after the interval begins the next walk. It
// keeps walks between calls as a walk in slices does: with a SlicedWalk
// set, in its slices; without one, each walk whole, kept by the Directory
// itself for its later calls. The time budget does not apply to walks kept
// so.
//
// Removed files that the job holds (SetJobProcesses; none by default): a
// file that a job removes while it holds it open, or makes without a name
// (O_TMPFILE, tmpfile()), takes disk space until its last descriptor or
// mapping closes, and no walk can see it. Told the job's processes, every
// walk also counts those files, beside the tree's figures and never in
// them (held_unlinked_bytes, held_unlinked_files, held_status):
//  - What it counts: every file open on a descriptor (/proc/PID/fd) or
//    mapped (/proc/PID/map_files, found through /proc/PID/maps) by a process
//    of the job that has no name left (a link count of 0), is on the
//    starting directory's file system (its device) and whose last name, as
//    /proc gives it ("... (deleted)"), was below the starting directory; an
//    O_TMPFILE file made there included. The path is compared, component by
//    component, with the one /proc gives for the starting directory the walk
//    opened, so that /a/bc is not below /a/b, and a file removed elsewhere
//    on the same file system is not counted. Its allocated blocks times 512
//    bytes, each inode once however many processes hold it, however often.
//  - The processes: those listed in the cgroup.procs of the given cgroup
//    directory and of every cgroup below it, and those given by ID. A
//    cgroup's processes are listed twice, with each one's start time read
//    between the two listings, and a process is read only when it has that
//    start time still: an ID that another process took between listing and
//    reading is not counted for the job (start times are in clock ticks of
//    10 ms: the IDs would have to wrap around within one to pass). A
//    process that exits during the scan is left out and makes nothing a
//    lower bound. A process given by ID is taken as the job's; its start
//    time holds over a walk in slices.
//  - It reads as the host: with the process's own identity, never the
//    owner's that PRIV_USER reads the tree with (it reads before that
//    identity is taken). A process that the host may not read (another
//    user's, for a host that is not root) or whose descriptors or mappings
//    cannot be examined (map_files needs CAP_SYS_ADMIN or
//    CAP_CHECKPOINT_RESTORE, so a host without it cannot examine a removed
//    file mapped below the directory) makes the held figures a lower bound
//    (HELD_LOWER_BOUND), counted in held_not_read with the first reason in
//    held_reason; so does a cgroup below the job's that cannot be read.
//  - A cgroup directory that does not exist, or is not a cgroup's, makes the
//    count fail (HELD_FAILED, held_reason naming it, one D_ERROR line), at
//    whichever call of a walk in slices finds it so; the tree's figures and
//    status are those of its walk all the same. A walk
//    that fails counts nothing held either.
//  - When: the count comes first in each walk, then the tree. It keeps to a
//    time budget as the tree does, looking at the clock before each read
//    (of a cgroup's processes, of a process's descriptors or mappings) and
//    every few dozen descriptors examined: one that runs out during the
//    count leaves held_budget_spent and a lower bound, and nothing of the
//    budget to the tree. In a walk in slices it goes on at the next call
//    where it stopped (each call reads at least once), holding no
//    descriptor between calls, and the tree's walk begins once it has
//    ended; the figures a call returns give the held figures of the same
//    walk as the tree's.
//  - Cost: one statx per descriptor of the job's processes (following the
//    descriptor's link in /proc, AT_STATX_DONT_SYNC so that a network or
//    FUSE file system is not asked), the reading of each process's
//    /proc/PID/maps, one statx per mapping of a removed file below the
//    directory, and one readlink per removed file on the directory's file
//    system; two readings of each cgroup's cgroup.procs, and one of
//    /proc/PID/stat per process at listing and again when it is read. It
//    holds at most four descriptors of its own at a time besides the
//    starting directory's (the tree's walk still needs three; a count that
//    runs out of them is a lower bound that says so), and memory for the
//    processes of one cgroup, the cgroups still to list, the processes read
//    and the inodes counted. WalkCost's job_files_stated counts its statx
//    calls.
//
// Every outcome, failed ones too, tells what the walk cost (WalkCost): its
// wall-clock time, the calling thread's CPU time, the directories it opened
// to read, the statx calls it made on entries (one per entry, so as many
// as the count for a tree that stays still, unless skip_multilink_files
// leaves some out or the file system does not tell entries' types), and the
// opens and reads it made to come back to a level. A host may log it, or
// back off when walks grow dear.
//
// How the walk ended is the caller's through the WalkOutcome of
// GetDirectorySize (or, on the thread that walked, LastWalkOutcome): complete; a lower bound, with
// the number of directories counted but not entered (or not read to their end), of entries
// counted without their blocks and of directories seen to move; or failed, with the system's error
// number and a text naming what could not be done. The outcome of one call is its own: nothing
// another thread does or logs changes it.
//
// Which identity reads the tree: when the process runs as root (its
// effective user id is 0 at the time of the call), PRIV_USER and
// PRIV_FILE_OWNER read it as the starting directory's owner, so that a job
// that owns its directory cannot make a root host read what the job itself
// could not. The owner's groups are its passwd entry's group and the groups
// that list it; a uid without a passwd entry gets the starting directory's
// group alone. Only the calling thread's file-system identity is switched:
// its fsuid, fsgid and supplementary groups, and its effective capabilities,
// which are all dropped while it reads (whatever its secure bits, such as
// SECBIT_NO_SETUID_FIXUP) and given back exactly as they were (also those
// it had dropped) before GetDirectorySize returns or throws. If the kernel
// refuses a step of taking the owner's identity, the walk fails with the
// kernel's reason and the thread keeps its own. If it refuses to give the
// thread's own back, the process ends with abort(), as the C library ends a
// process when a set-id call fails on one of its threads: no thread goes on
// as the owner. The line that names what could not be given back and why
// reaches standard error whatever the host's logging set-up, and its tool
// log too (see dprintf_fatal).
// Every other state, and any process not running as root, reads with the
// process's own identity.
//
// Threads: any number of threads may measure at once, each with a Directory
// of its own; a walk changes nothing that another thread sees. No thread is
// started.
//
// Cost: one stat per entry and about four calls per directory, no
// recursion, no limit on depth or path length, at most 18 open descriptors
// whatever the depth (fewer when the process has fewer to spare), and
// memory that grows with the depth (a few words and the directory's name
// per level), with the number of directories in the tree (the fingerprint
// of each one entered, 9 to 14 bytes with the room its table keeps free,
// kept to the end of the walk so that none is walked twice) and with the
// number of files met with more than one link (a fingerprint each, the same
// 9 to 14 bytes, kept to the end of the walk so that none is counted twice);
// not with the number of other files. A directory costs a job one inode
// and, on tmpfs, no blocks, and so does a file with two links besides its
// second name: a job that makes a million empty directories, or a million
// empty files with two links each, makes a walk hold some 10 MiB more.
// Coming back to a directory after a move costs one read of each
// directory between it and the nearest one still open.
class Directory {
 public:
  // Takes a copy of `dirpath`; `priv` chooses the identity as described above.
  Directory(const char* dirpath, priv_state priv);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Walks the tree and returns its total size in bytes; stores the number of
  // entries counted through `file_count` unless it is null.
  filesize_t GetDirectorySize(size_t* file_count, bool skip_multilink_files);
  // The same, and stores how the walk ended through `outcome` unless it is
  // null. Each call reports its own walk, whatever other threads do.
  filesize_t GetDirectorySize(size_t* file_count, bool skip_multilink_files, WalkOutcome* outcome);

  // How the calling thread's last walk ended, whichever Directory made it
  // and through whichever form of GetDirectorySize: for a caller that walks
  // through an interface that has no room for the outcome, such as the
  // disk-usage monitor. A walk that ended by an exception reads as failed;
  // a thread that has not walked yet reads as complete. The record is made
  // on a thread's first call (of this or of GetDirectorySize), which throws
  // std::bad_alloc when there is no memory left for it.
  static const WalkOutcome& LastWalkOutcome();

  // The time budget of each later walk of this Directory (see above);
  // std::nullopt, the default, sets none.
  void SetTimeBudget(std::optional<std::chrono::nanoseconds> budget) { time_budget_ = budget; }

  // Each later GetDirectorySize of this Directory walks one slice of
  // `walk`, which must outlive those calls (see "A walk in slices" above);
  // nullptr, the default, walks the whole tree on every call.
  void SetSlicedWalk(SlicedWalk* walk) { sliced_walk_ = walk; }

  // Later walks of this Directory, or of its SlicedWalk, begin at most once
  // per `interval` (see "Rest between walks" above); std::nullopt, the
  // default, begins one at every call that finds none under way.
  void SetWalkInterval(std::optional<std::chrono::nanoseconds> interval) {
    walk_interval_ = interval;
  }

  // Each later walk of this Directory also counts the removed files that
  // `processes` hold (see "Removed files that the job holds" above); empty,
  // the default, counts none. A walk in slices under way goes on with the
  // processes it began with.
  void SetJobProcesses(JobProcesses processes) { job_processes_ = std::move(processes); }

 private:
  std::string path_;  // the starting directory, as given
  priv_state priv_;   // the privilege state to read it under
  // How long each walk may take; none: every walk runs to its end.
  std::optional<std::chrono::nanoseconds> time_budget_;
  SlicedWalk* sliced_walk_ = nullptr;  // none: every call walks the whole tree
  // How often walks begin; none: whenever a call finds none under way.
  std::optional<std::chrono::nanoseconds> walk_interval_;
  // With an interval and no SlicedWalk: the walks kept between calls, each
  // one whole.
  SlicedWalk whole_walks_{std::chrono::nanoseconds::max()};
  JobProcesses job_processes_;  // whose removed files to count; none by default

  filesize_t WalkASlice(size_t* file_count, bool skip_multilink_files, WalkOutcome& outcome);
};

#endif
