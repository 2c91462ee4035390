// Walks a directory tree to measure it.
#ifndef TARVOK_UTILS_DIRECTORY_H
#define TARVOK_UTILS_DIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "tarvok_priv.h"

// The library's file-size type, in bytes.
using filesize_t = std::int64_t;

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
//  - The walk stays on the starting directory's mount. A directory below it
//    that is a mount point (bind mounts included) is counted as an entry but
//    neither entered nor added to the total: its blocks belong to the other
//    mount.
//  - An entry that vanishes during the walk is skipped. A directory that
//    cannot be read is counted with its own blocks, not entered, and noted
//    in the D_FULLDEBUG log; an entry that cannot be stat'ed is counted
//    without blocks and noted likewise. A directory moved away while the walk
//    is below it leaves the rest of it unwalked (noted too). The walk always
//    finishes.
//  - A starting directory that is missing, unreadable or not a directory
//    gives 0 and a count of 0, with one D_ERROR line naming the path and the
//    reason.
//
// Which identity reads the tree: when the process runs as root, PRIV_USER
// and PRIV_FILE_OWNER read it as the starting directory's owner, so that a
// job that owns its directory cannot make a root host read what the job
// itself could not. The owner's groups are its passwd entry's group and the
// groups that list it; a uid without a passwd entry gets the starting
// directory's group alone. Only the calling thread's file-system identity is
// switched, and it is restored before GetDirectorySize returns or throws.
// Every other state, and any process not running as root, reads with the
// process's own identity.
//
// Cost: one stat per entry and about four calls per directory, no
// recursion, no limit on depth or path length, at most a fixed number of
// open descriptors whatever the depth, and memory that grows only with the
// depth (a few words per level) and with the files whose other hard links
// have not been seen yet. No thread is started.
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

 private:
  std::string path_;  // the starting directory, as given
  priv_state priv_;   // the privilege state to read it under
};

#endif
