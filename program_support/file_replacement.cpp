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

// The directory that holds `path`.
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

// Creates a new file named `prefix` and a random suffix, trying other
// suffixes while a name is taken; never opens anything that already
// exists. Returns the descriptor and sets `path`, or returns -1 with errno set.
int create_new_file(const std::string& prefix, const FileReplacement::RandomBytes& random,
                    mode_t mode, std::string& path) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    unsigned char bytes[kSuffixLength];
    errno = 0;
    if (!random(bytes, sizeof bytes)) return -1;
    path = prefix;
    for (unsigned char byte : bytes) path += kSuffixChars[byte % (sizeof kSuffixChars - 1)];
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

}  // namespace

bool FileReplacement::system_random_bytes(unsigned char* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = getrandom(bytes + done, count - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

FileReplacement::FileReplacement(std::string path, RandomBytes random)
    : path_(std::move(path)), random_(std::move(random)) {}

FileReplacement::~FileReplacement() = default;

bool FileReplacement::fail_because(const std::string& problem) {
  if (!failed()) problem_ = problem;
  return false;
}

// An error number of 0 would read "Success": a failure whose reason is
// unknown is an input/output error.
bool FileReplacement::fail(int error) { return fail_because(strerror(error != 0 ? error : EIO)); }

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
  previous_file_.reset(
      open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (previous_file_.get() < 0) return fail(errno);
  if (fstat(previous_file_.get(), &previous_) != 0) return fail(errno);
  if (!S_ISREG(previous_.st_mode)) return refuse(previous_.st_mode);  // swapped since the look
  had_file_ = true;
  return true;
}

bool FileReplacement::start() {
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0)
    return S_ISREG(st.st_mode) ? open_existing() : refuse(st.st_mode);
  if (errno != ENOENT) return fail(errno);
  // fopen would create the file: its directory must take a new one.
  if (faccessat(AT_FDCWD, directory_of(path_).c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return fail(errno);
  return true;
}

// Fails unless the path still holds what it held at the start: the same
// regular file, or nothing (a file removed meanwhile is then not missed).
bool FileReplacement::still_holds_what_start_found(bool may_be_gone) {
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0) return (errno == ENOENT && may_be_gone) || fail(errno);
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  if (had_file_ && st.st_dev == previous_.st_dev && st.st_ino == previous_.st_ino) return true;
  return fail_because("another file took its place while the new one was written");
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

FileReplacement::Step FileReplacement::fill_new_file(int fd) {
  if (had_file_) {
    Step step = give_previous_attributes(fd);
    if (step != Step::kDone) return step;
  }
  return write_from_start(fd, contents_) ? Step::kDone : failed_step(errno);
}

FileReplacement::Step FileReplacement::rename_over(const std::string& new_path) {
  if (!still_holds_what_start_found(true)) return Step::kFailed;
  return rename(new_path.c_str(), path_.c_str()) == 0 ? Step::kDone : failed_step(errno);
}

// Writes the contents to a new file beside the path and renames it over
// the path; the new file is removed unless it took the path's place. A
// previous file that a new one cannot replace as it was is left as it was
// for a rewrite in place.
FileReplacement::Step FileReplacement::write_beside() {
  // A new file that replaces one starts private and takes the previous
  // one's bits before anything is written; otherwise it gets what fopen gives.
  std::string new_path;
  UniqueFd new_file(create_new_file(path_ + ".", random_, had_file_ ? 0600 : 0666, new_path));
  if (new_file.get() < 0) {
    bool directory_takes_no_new_file = errno == EACCES || errno == EPERM;
    return had_file_ && directory_takes_no_new_file ? Step::kRewriteInPlace : failed_step(errno);
  }
  Step step = fill_new_file(new_file.get());
  // A full disk or a remote file system may only tell on closing.
  if (!new_file.close_checked() && step == Step::kDone) step = failed_step(errno);
  if (step == Step::kDone) step = rename_over(new_path);
  if (step != Step::kDone) unlink(new_path.c_str());
  return step;
}

// Asks the file system to reserve the contents' space first, so that a
// full disk shows before anything is changed (where it cannot reserve,
// the writes find out). Written over from the start, then cut to length:
// a longer previous file leaves no tail.
void FileReplacement::rewrite_in_place() {
  if (!still_holds_what_start_found(false)) return;
  off_t size = static_cast<off_t>(contents_.size());
  if (size > 0 && fallocate(previous_file_.get(), FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      errno != EOPNOTSUPP) {
    fail(errno);
    return;
  }
  if (!write_from_start(previous_file_.get(), contents_) ||
      ftruncate(previous_file_.get(), size) != 0)
    fail(errno);
  if (!previous_file_.close_checked()) fail(errno);
}

// No fsync: the callers write derived output that any run writes anew, and
// the rename alone keeps concurrent readers from seeing a partial file.
bool FileReplacement::finish(const char* program) {
  SignalsHeldOff held_off;
  if (!failed() && within_file_size_limit() && write_beside() == Step::kRewriteInPlace)
    rewrite_in_place();
  previous_file_.reset();
  if (failed()) fprintf(stderr, "%s: %s: %s\n", program, path_.c_str(), problem_.c_str());
  return !failed();
}
