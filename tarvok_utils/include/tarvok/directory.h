// Walks a directory tree to measure it.
#ifndef TARVOK_UTILS_DIRECTORY_H
#define TARVOK_UTILS_DIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvok/tarvok_priv.h"

// The library's file-size type, in bytes.
using filesize_t = std::int64_t;

// How one walk ended.
enum WalkStatus : int {
  WALK_COMPLETE,     // every entry of the tree was counted with its blocks
  WALK_LOWER_BOUND,  // the figures leave out what could not be read
  WALK_FAILED,       // nothing was measured: the figures are 0 and 0
};

// The outcome of one GetDirectorySize call, for its caller alone.
struct WalkOutcome {
  WalkStatus status = WALK_COMPLETE;
  int error = 0;  // WALK_FAILED: the system's error number
  // WALK_FAILED: the system's reason as text, preceded by what failed when
  // that was not finding or reading the starting directory itself (such as
  // "cannot open directory PATH: Too many open files").
  std::string reason;
  // WALK_LOWER_BOUND: directories counted but not entered (unreadable to the
  // reading identity, on another mount) or not read to their end.
  size_t directories_not_entered = 0;
  // WALK_LOWER_BOUND: entries counted without their blocks (not stat'able).
  size_t entries_without_size = 0;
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
//  - An entry that vanishes during the walk is skipped.
//  - A directory that cannot be read is counted with its own blocks, not
//    entered, and noted in the D_FULLDEBUG log; so is one whose reading
//    breaks off part way, for its unread rest. An entry that cannot be
//    stat'ed is counted without blocks and noted likewise. Either makes the
//    figures a lower bound, and the outcome says how many of each there were.
//  - A directory moved while the walk is below it: the walk finishes it
//    where it now is (its levels are reopened through ".." and checked by
//    device and inode), then comes back to the deepest directory of its
//    former path that is still in place, finding each level among its
//    parent's entries by device and inode (also when it was renamed in
//    place), and goes on from there. Only the rest of a directory that is
//    no longer found on that way back is left unwalked (and noted): it is
//    no longer in the tree, so the figures are still complete. Every entry
//    that stayed in the tree is counted.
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
//    (ENOMEM), the walk fails: 0 and a count of 0, one D_ERROR line naming
//    the path and the reason, and an outcome that says so. std::bad_alloc
//    from the walk's own memory passes through GetDirectorySize.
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
// How the walk ended is the caller's through the WalkOutcome of
// GetDirectorySize (or, on the thread that walked, LastWalkOutcome): complete; a lower bound, with
// the number of directories counted but not entered (or not read to their end) and of entries
// counted without their blocks; or failed, with the system's error number and a text naming what
// could not be done. The outcome of one call is its own: nothing another thread does or logs
// changes it.
//
// Which identity reads the tree: when the process runs as root (its
// effective user id is 0 at the time of the call), PRIV_USER and
// PRIV_FILE_OWNER read it as the starting directory's owner, so that a job
// that owns its directory cannot make a root host read what the job itself
// could not. The owner's groups are its passwd entry's group and the groups
// that list it; a uid without a passwd entry gets the starting directory's
// group alone. Only the calling thread's file-system identity is switched:
// its fsuid, fsgid and supplementary groups, and with them its effective
// capabilities, which are given back exactly as they were (also those it
// had dropped) before GetDirectorySize returns or throws. If the kernel
// refuses to give them back, one D_ERROR line names what could not be given
// back and the reason, and the process ends with abort(), as the C library
// ends a process when a set-id call fails on one of its threads: no thread
// goes on as the owner. The line goes where the host sends its log; an
// on-error buffer is not written, since abort() runs no exit handlers.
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
// memory that grows only with the depth (a few words per level) and with
// the files whose other hard links have not been seen yet. Coming back to
// a directory after a move costs one read of each directory between it and
// the nearest one still open.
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

 private:
  std::string path_;  // the starting directory, as given
  priv_state priv_;   // the privilege state to read it under
};

#endif
