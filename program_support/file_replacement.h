// Replacing a file whole. The new contents are gathered in memory while the
// program runs and the file is left untouched until finish() writes them:
// to a new file beside it, renamed over it once complete, so that a reader
// never sees part of it and a failure leaves the previous file as it was.
//
// The replacement keeps what the previous file was: its permission bits,
// owner and group. It writes only where fopen(path, "w+") would, and gives
// what that would give: a file that this process may not write is left
// alone, and where a new file cannot take the previous one's place as it
// was, the file is rewritten in place instead, also only in finish(): a
// file with other names (hard links, counted in finish()), which would go
// on holding the previous contents beside a new file; a directory that
// takes no new file (no write permission, immutable), or
// one that takes new files but lets none be renamed over or removed
// (append-only: known before any new file is made there, since one could
// not be removed again); no room for a second copy (no free inode, space
// or quota); an owner or group that this process may not give, as for
// another user's file in a sticky directory. Where the path holds nothing
// in an append-only directory, the file is made under its own name. Before
// anything is written, the contents are checked against the file-size
// limit and the file system is asked to reserve their space, so that a
// failure that can be foreseen changes nothing. It never writes through a
// symbolic link nor replaces anything but a regular file: just before it
// writes, finish() checks that the name still holds the file that start()
// found (a file put there in the moment between that check and the rename
// is still replaced). The directory is the one start() found throughout.
//
// While finish() writes, it holds off every signal that can be blocked; one
// that arrives meanwhile takes its action once the file is in place, or the
// new file removed, and any failure reported. Only SIGKILL and the two
// signals the C library keeps for itself (32 and 33, which it does not let
// a program block) can end the process in that moment: they leave the new
// file behind, or a file rewritten in place part-way, the new contents
// followed by the rest of the previous ones. A rewrite in place cannot be
// made whole against them, nor against a crash of the system. Signal
// actions are never changed.
//
// Use: start(), append to contents() when it returned true, then finish()
// once. A replacement destroyed without finish() changes nothing.
#ifndef PROGRAM_SUPPORT_FILE_REPLACEMENT_H
#define PROGRAM_SUPPORT_FILE_REPLACEMENT_H

#include <stddef.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "unique_fd.h"

class FileReplacement {
 public:
  // Fills `bytes` with `count` random bytes; false, with errno set, when it cannot.
  using RandomBytes = std::function<bool(unsigned char* bytes, size_t count)>;

  // The bytes of the system's random source (getrandom).
  static bool system_random_bytes(unsigned char* bytes, size_t count);

  // `random` names the new file: "PATH." and six characters, the n-th of
  // "A-Za-z0-9" (62 characters in that order) at the n-th random byte
  // modulo 62.
  explicit FileReplacement(std::string path, RandomBytes random = system_random_bytes);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Whether the file may be written where fopen(path, "w+") would write
  // it; false when not (finish() then says why). Nothing is changed yet.
  bool start();
  // The new contents, empty at first.
  std::string& contents() { return contents_; }
  // Puts the contents in place. On any failure, here or in start(), says
  // "PROGRAM: PATH: REASON" on standard error and returns false.
  bool finish(const char* program);

 private:
  enum class Step { kDone, kFailed, kRewriteInPlace };

  // Each records the first failure's reason and returns false.
  bool fail_because(const std::string& problem);
  bool fail(int error);
  bool another_file_took_its_place();
  bool refuse(mode_t mode);
  bool failed() const { return !problem_.empty(); }
  Step failed_step(int error);

  bool open_existing();
  bool still_holds_what_start_found(bool may_be_gone);
  bool within_file_size_limit();
  bool has_other_names();
  void put_in_place();
  bool directory_keeps_every_entry();
  Step write_beside();
  Step fill_new_file(int fd);
  Step new_file_failed(int error);
  Step give_previous_attributes(int fd);
  Step rename_over(const std::string& new_name);
  void rewrite_in_place();
  void create_under_its_own_name();
  void write_over(UniqueFd& file);

  std::string path_;
  std::string name_;  // of path_'s entry in its directory
  RandomBytes random_;
  UniqueFd directory_;       // the directory that holds path_, from start() until finish()
  bool had_file_ = false;    // a regular file stood at path_ at the start
  UniqueFd previous_file_;   // that file, open for writing, until finish()
  struct stat previous_ {};  // that file, as fstat saw it
  std::string contents_;
  std::string problem_;  // the first failure, for the message; empty while all is well
};

#endif
