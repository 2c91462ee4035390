// Replacing a file whole: the new contents go to a new file beside it, which
// is renamed over it once complete, so that a reader never sees part of it
// and a failure leaves the previous file as it was.
//
// The replacement keeps what the previous file was: its permission bits, and
// its owner and group where this process may set them. It writes only where
// fopen(path, "w+") would: a file that this process may not write is left
// alone, and in a directory that takes no new file, an existing file that
// this process may write is rewritten in place instead. It never writes
// through a symbolic link nor replaces anything but a regular file: just
// before the rename it checks that the name still holds the file it found
// at the start (a file put there in the moment between that check and the
// rename is still replaced). While the new file exists, every signal whose
// action would end the process removes it first; the signal then takes the
// action it had before.
//
// Use: start(), write to the stream it returns, note_write_error() for each
// write that fails, finish(), and report_failure() when failed(). Only one
// replacement at a time may be under way in a process (the signal clean-up
// is process-wide).
#ifndef PROGRAM_SUPPORT_FILE_REPLACEMENT_H
#define PROGRAM_SUPPORT_FILE_REPLACEMENT_H

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

class FileReplacement {
 public:
  // Fills `bytes` with `count` random bytes; false, with errno set, when it cannot.
  using RandomBytes = std::function<bool(unsigned char* bytes, size_t count)>;

  // The bytes of the system's random source (getrandom).
  static bool system_random_bytes(unsigned char* bytes, size_t count);

  // `random` names the new file ("PATH." and six characters from it).
  explicit FileReplacement(std::string path, RandomBytes random = system_random_bytes);
  // A replacement never finished is abandoned: the new file is removed.
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // The stream for the new contents, or nullptr when there is none to write
  // (failed() then says why).
  FILE* start();
  // Records that a write to the stream failed; errno is the reason.
  void note_write_error();
  // Closes the stream and puts the new file in place, or removes it after
  // any failure.
  void finish();

  bool failed() const { return !problem_.empty(); }
  // "PROGRAM: PATH: REASON" on standard error.
  void report_failure(const char* program) const;

 private:
  // Each records the first failure's reason and returns false.
  bool fail_because(const std::string& problem);
  bool fail(int error);
  bool refuse(mode_t mode);
  bool open_existing(int& fd);
  bool keep_attributes(int fd);
  FILE* open_stream(int fd);
  bool verify_unchanged();
  void put_in_place();
  void remove_new_file();

  std::string path_;
  RandomBytes random_;
  bool had_file_ = false;    // a regular file stood at path_ at the start
  struct stat previous_ {};  // that file, as fstat saw it
  std::string new_path_;     // the new file beside it; empty when rewriting in place
  FILE* stream_ = nullptr;   // the new contents, while they are written
  std::unique_ptr<char[]> buffer_;
  std::string problem_;  // the first failure, for the message; empty while all is well
};

#endif
