// Replacing a file whole, its contents written only at the end, with every
// signal that can be held off held off meanwhile.
#include "file_replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "file_kind.h"

namespace {

// The new file stands beside the old one as "PATH." and this many characters.
const int kSuffixLength = 6;
const char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names tried before giving up with EEXIST.
const int kNameAttempts = 100;

// Blocks every signal that can be blocked while it lives, and then gives
// the mask back as it was: a signal that came meanwhile takes its action
// then, whatever that action is.
class SignalsHeldOff {
 public:
  SignalsHeldOff() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask_before_);
  }
  ~SignalsHeldOff() { pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr); }
  SignalsHeldOff(const SignalsHeldOff&) = delete;
  SignalsHeldOff& operator=(const SignalsHeldOff&) = delete;

 private:
  sigset_t mask_before_;
};

// The directory that holds `path`, and the name of its entry there.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string entry_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Failures of a new file that a rewrite in place of the previous file does
// not meet, since it makes no entry and writes over blocks it already has:
// a directory that takes no new file, and no room for a second copy (no
// free inode, space or quota).
bool directory_refuses_new_files(int error) { return error == EACCES || error == EPERM; }
bool no_room_for_a_copy(int error) { return error == ENOSPC || error == EDQUOT; }

// Asks the file system to set aside the space of `size` bytes from the
// start of the file, its size unchanged, so that a full disk shows before
// anything is written. A file system that cannot reserve (EOPNOTSUPP)
// leaves the writes to find out.
bool reserve_space(int fd, off_t size) {
  return size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0 || errno == EOPNOTSUPP;
}

// Writes all of `text` from the start of the file. False with errno set
// when it cannot; a write that takes nothing, which Linux does not do for a
// regular file with room, counts as an input/output error.
bool write_from_start(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creates a file of `name` in `directory`, never opening anything that
// already stands there (a symbolic link neither).
int create_file(int directory, const std::string& name, mode_t mode) {
  return openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                mode);
}

// Creates a new file in `directory` named `prefix` and a random suffix,
// trying other suffixes while a name is taken. Returns the descriptor and
// sets `name`, or returns -1 with errno set.
int create_new_file(int directory, const std::string& prefix,
                    const FileReplacement::RandomBytes& random, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    unsigned char bytes[kSuffixLength];
    errno = 0;
    if (!random(bytes, sizeof bytes)) return -1;
    name = prefix;
    for (unsigned char byte : bytes) name += kSuffixChars[byte % (sizeof kSuffixChars - 1)];
    int fd = create_file(directory, name, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

}  // namespace

bool FileReplacement::system_random_bytes(unsigned char* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(bytes + done, count - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      errno = EIO;  // a call that gives nothing would be repeated forever
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

FileReplacement::FileReplacement(std::string path, RandomBytes random)
    : path_(std::move(path)), name_(entry_name_of(path_)), random_(std::move(random)) {}

FileReplacement::~FileReplacement() = default;

bool FileReplacement::fail_because(const std::string& problem) {
  if (!failed()) problem_ = problem;
  return false;
}

// An error number of 0 would read "Success": a failure whose reason is
// unknown is an input/output error.
bool FileReplacement::fail(int error) { return fail_because(strerror(error != 0 ? error : EIO)); }

bool FileReplacement::another_file_took_its_place() {
  return fail_because("another file took its place while the new one was written");
}

bool FileReplacement::refuse(mode_t mode) {
  return fail_because(std::string("is ") + file_kind_name(mode) + ", not a regular file");
}

FileReplacement::Step FileReplacement::failed_step(int error) {
  fail(error);
  return Step::kFailed;
}

// Opens the regular file at the path for writing, without truncating it,
// as fopen(..., "w+") would be allowed to: permission bits, access lists
// and read-only mounts alike. Anything else is never written through nor
// replaced: a link would be followed, and a FIFO, socket, device or
// directory belongs to whoever uses it.
bool FileReplacement::open_existing() {
  previous_file_.reset(openat(directory_.get(), name_.c_str(),
                              O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (previous_file_.get() < 0) return fail(errno);
  if (fstat(previous_file_.get(), &previous_) != 0) return fail(errno);
  if (!S_ISREG(previous_.st_mode)) return refuse(previous_.st_mode);  // swapped since the look
  had_file_ = true;
  return true;
}

// The directory is held from here on, so that every later step, from the
// look at its attributes to the rename, is taken in the same one.
bool FileReplacement::start() {
  directory_.reset(open(directory_of(path_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (directory_.get() < 0) return fail(errno);
  struct stat st;
  if (fstatat(directory_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISREG(st.st_mode) ? open_existing() : refuse(st.st_mode);
  if (errno != ENOENT) return fail(errno);
  // fopen would create the file: its directory must take a new one.
  if (faccessat(directory_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return fail(errno);
  return true;
}

// Fails unless the path still holds what it held at the start: the same
// regular file, or nothing (a file removed meanwhile is then not missed).
bool FileReplacement::still_holds_what_start_found(bool may_be_gone) {
  struct stat st;
  if (fstatat(directory_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return (errno == ENOENT && may_be_gone) || fail(errno);
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  if (had_file_ && st.st_dev == previous_.st_dev && st.st_ino == previous_.st_ino) return true;
  return another_file_took_its_place();
}

// A file-size limit would cut the file part way (and its SIGXFSZ end the
// process before the failure is reported): it is checked first.
bool FileReplacement::within_file_size_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return fail(errno);
  if (limit.rlim_cur == RLIM_INFINITY || contents_.size() <= limit.rlim_cur) return true;
  return fail(EFBIG);
}

// The new file takes the previous one's owner and group, then its
// permission bits (a change of owner clears set-id bits). An owner or
// group that this process may not give is left to a rewrite in place:
// another user's file, which a sticky directory would not let it rename
// over either.
FileReplacement::Step FileReplacement::give_previous_attributes(int fd) {
  if (fchown(fd, previous_.st_uid, previous_.st_gid) != 0)
    return errno == EPERM ? Step::kRewriteInPlace : failed_step(errno);
  if (fchmod(fd, previous_.st_mode & 07777) != 0) return failed_step(errno);
  return Step::kDone;
}

// A new file that runs short of room while it is filled leaves the
// previous file to a rewrite in place, which needs no room beyond its own.
FileReplacement::Step FileReplacement::new_file_failed(int error) {
  return had_file_ && no_room_for_a_copy(error) ? Step::kRewriteInPlace : failed_step(error);
}

FileReplacement::Step FileReplacement::fill_new_file(int fd) {
  if (had_file_) {
    Step step = give_previous_attributes(fd);
    if (step != Step::kDone) return step;
  }
  bool written =
      reserve_space(fd, static_cast<off_t>(contents_.size())) && write_from_start(fd, contents_);
  return written ? Step::kDone : new_file_failed(errno);
}

FileReplacement::Step FileReplacement::rename_over(const std::string& new_name) {
  if (!still_holds_what_start_found(true)) return Step::kFailed;
  int renamed = renameat(directory_.get(), new_name.c_str(), directory_.get(), name_.c_str());
  return renamed == 0 ? Step::kDone : failed_step(errno);
}

// Writes the contents to a new file beside the path and renames it over
// the path; the new file is removed unless it took the path's place. A
// previous file that a new one cannot replace as it was is left as it was
// for a rewrite in place.
FileReplacement::Step FileReplacement::write_beside() {
  // A new file that replaces one starts private and takes the previous
  // one's bits before anything is written; otherwise it gets what fopen gives.
  std::string new_name;
  UniqueFd new_file(
      create_new_file(directory_.get(), name_ + ".", random_, had_file_ ? 0600 : 0666, new_name));
  if (new_file.get() < 0) {
    bool in_place = directory_refuses_new_files(errno) || no_room_for_a_copy(errno);
    return had_file_ && in_place ? Step::kRewriteInPlace : failed_step(errno);
  }
  Step step = fill_new_file(new_file.get());
  // A full disk or a remote file system may only tell on closing.
  if (!new_file.close_checked() && step == Step::kDone) step = new_file_failed(errno);
  if (step == Step::kDone) step = rename_over(new_name);
  if (step != Step::kDone) unlinkat(directory_.get(), new_name.c_str(), 0);
  return step;
}

// Whether the directory lets entries be added but none renamed over or
// removed (append-only, chattr +a): a new file made beside the path could
// then neither take its place nor be removed again. A directory whose file
// system does not tell (statx) is taken to be an ordinary one.
bool FileReplacement::directory_keeps_every_entry() {
  struct statx attributes;
  if (statx(directory_.get(), "", AT_EMPTY_PATH, 0, &attributes) != 0) return false;
  return (attributes.stx_attributes_mask & attributes.stx_attributes & STATX_ATTR_APPEND) != 0;
}

// Written over from the start after the space is reserved, then cut to
// length (a longer previous file leaves no tail), and closed, each failure
// reported.
void FileReplacement::write_over(UniqueFd& file) {
  off_t size = static_cast<off_t>(contents_.size());
  bool written = reserve_space(file.get(), size) && write_from_start(file.get(), contents_) &&
                 ftruncate(file.get(), size) == 0;
  if (!written) fail(errno);
  if (!file.close_checked()) fail(errno);
}

void FileReplacement::rewrite_in_place() {
  if (still_holds_what_start_found(false)) write_over(previous_file_);
}

// Where the path holds nothing, in a directory that keeps every entry, the
// file is made under its own name, as fopen would make it; a failure while
// it is written leaves it there, since it cannot be removed.
void FileReplacement::create_under_its_own_name() {
  if (!still_holds_what_start_found(true)) return;
  UniqueFd file(create_file(directory_.get(), name_, 0666));
  if (file.get() >= 0) {
    write_over(file);
  } else if (errno == EEXIST) {
    another_file_took_its_place();
  } else {
    fail(errno);
  }
}

// A file with other names (hard links) is written through them all, as
// fopen(..., "w+") writes it: a new file would take this name alone and
// leave the others with the previous contents. The link count is read at
// the end, so that a name given the file during the run counts too.
bool FileReplacement::has_other_names() {
  struct stat now;
  if (fstat(previous_file_.get(), &now) != 0) return fail(errno);
  return now.st_nlink > 1;
}

void FileReplacement::put_in_place() {
  if (had_file_ && has_other_names()) {
    rewrite_in_place();
    return;
  }
  if (failed()) return;  // the link count could not be read
  if (!directory_keeps_every_entry()) {
    if (write_beside() == Step::kRewriteInPlace) rewrite_in_place();
  } else if (had_file_) {
    rewrite_in_place();
  } else {
    create_under_its_own_name();
  }
}

// No fsync: the callers write derived output that any run writes anew, and
// the rename alone keeps concurrent readers from seeing a partial file.
bool FileReplacement::finish(const char* program) {
  SignalsHeldOff held_off;
  if (!failed() && within_file_size_limit()) put_in_place();
  previous_file_.reset();
  directory_.reset();
  if (failed()) fprintf(stderr, "%s: %s: %s\n", program, path_.c_str(), problem_.c_str());
  return !failed();
}
