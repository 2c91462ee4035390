// The kind of a file, named for a message ("is a FIFO, not a regular file").
// Header-only, so that the library and any program can use it without linking.
#ifndef MESSAGE_SUPPORT_FILE_KIND_H
#define MESSAGE_SUPPORT_FILE_KIND_H

#include <sys/stat.h>

// What a file of `mode` (st_mode of stat or lstat) is, with its article.
inline const char* file_kind_name(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    // Linux has no other kind of file: only a mode made up elsewhere gets here.
    default: return "a file of unknown kind";
  }
}

#endif
