// Replacing a file whole, with the new file removed by any signal that ends
// the process while it is written.
#include "file_replacement.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <utility>

#include "file_kind.h"

namespace {

// The new file stands beside the old one as "PATH." and this many characters.
const int kSuffixLength = 6;
const char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Names tried before giving up with EEXIST.
const int kNameAttempts = 100;
// The new contents are written in large blocks.
const size_t kBufferSize = 1 << 16;

// The signals below SIGRTMIN whose default action ends the process, with or
// without a core dump (signal(7)); every real-time signal does too. SIGKILL
// cannot be caught.
constexpr int kStandardEndingSignals[] = {
    SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
    SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
    SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS,
};

template <typename Function>
void for_each_ending_signal(Function function) {
  for (int signal_number : kStandardEndingSignals) function(signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
    function(signal_number);
}

// The state the signal handler reads. Written only while every signal is
// blocked, so the handler never sees it half changed.
char new_file_to_remove[PATH_MAX];      // the new file while it exists; else ""
struct sigaction actions_before[NSIG];  // each caught signal's action before
bool caught[NSIG];                      // whether the handler holds the signal

// Removes the new file and gives the signal back to the action it had
// before, which then takes it: the default action ends the process as it
// would have.
extern "C" void remove_new_file_and_resignal(int signal_number) {
  unlink(new_file_to_remove);
  sigaction(signal_number, &actions_before[signal_number], nullptr);
  raise(signal_number);
}

bool is_ignored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// An ignored signal ends nothing (a write fails instead, and is reported).
void catch_ending_signals() {
  struct sigaction action = {};
  action.sa_handler = remove_new_file_and_resignal;
  sigfillset(&action.sa_mask);
  for_each_ending_signal([&](int signal_number) {
    sigaction(signal_number, nullptr, &actions_before[signal_number]);
    caught[signal_number] = !is_ignored(actions_before[signal_number]);
    if (caught[signal_number]) sigaction(signal_number, &action, nullptr);
  });
}

void release_ending_signals() {
  for_each_ending_signal([](int signal_number) {
    if (caught[signal_number]) sigaction(signal_number, &actions_before[signal_number], nullptr);
    caught[signal_number] = false;
  });
}

sigset_t block_all_signals() {
  sigset_t all, mask_before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &mask_before);
  return mask_before;
}

// Creates `path` afresh, never opening anything that already exists, and
// hands it to the signal handler. No signal may come between creating the
// file and knowing to remove it. Returns the descriptor, or -1 with errno set.
int create_and_watch(const std::string& path, mode_t mode) {
  sigset_t mask_before = block_all_signals();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  int error = errno;
  if (fd >= 0) {
    memcpy(new_file_to_remove, path.c_str(), path.size() + 1);
    catch_ending_signals();
  }
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
  errno = error;
  return fd;
}

// The new file is gone, renamed or removed: signals act as before.
void stop_watching() {
  sigset_t mask_before = block_all_signals();
  new_file_to_remove[0] = '\0';
  release_ending_signals();
  sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

// Creates a new file named `prefix` and a random suffix, trying other
// suffixes while a name is taken. Returns the descriptor and sets `path`,
// or returns -1 with errno set.
int create_new_file(const std::string& prefix, const FileReplacement::RandomBytes& random,
                    mode_t mode, std::string& path) {
  if (prefix.size() + kSuffixLength >= sizeof new_file_to_remove) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    unsigned char bytes[kSuffixLength];
    if (!random(bytes, sizeof bytes)) return -1;
    path = prefix;
    for (unsigned char byte : bytes) path += kSuffixChars[byte % (sizeof kSuffixChars - 1)];
    int fd = create_and_watch(path, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // errno is EEXIST
}

}  // namespace

bool FileReplacement::system_random_bytes(unsigned char* bytes, size_t count) {
  return getrandom(bytes, count, 0) == static_cast<ssize_t>(count);
}

FileReplacement::FileReplacement(std::string path, RandomBytes random)
    : path_(std::move(path)), random_(std::move(random)) {}

FileReplacement::~FileReplacement() {
  if (stream_ == nullptr) return;
  fclose(stream_);
  remove_new_file();
}

bool FileReplacement::fail_because(const std::string& problem) {
  if (!failed()) problem_ = problem;
  return false;
}

bool FileReplacement::fail(int error) { return fail_because(strerror(error != 0 ? error : EIO)); }

bool FileReplacement::refuse(mode_t mode) {
  return fail_because(std::string("is ") + file_kind_name(mode) + ", not a regular file");
}

void FileReplacement::note_write_error() { fail(errno); }

// Looks at what stands at the path: nothing, or a regular file that this
// process may write, which it then opens (without truncating it) in `fd`.
// Anything else is never written through nor replaced: a link would be
// followed, and a FIFO, socket, device or directory belongs to whoever uses it.
bool FileReplacement::open_existing(int& fd) {
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0) return errno == ENOENT || fail(errno);
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  // Opening it for writing asks the system what fopen(..., "w+") would
  // have been told, permission bits, access lists and read-only mounts alike.
  fd = open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  int error = fstat(fd, &previous_) == 0 ? 0 : errno;
  if (error == 0 && S_ISREG(previous_.st_mode)) {
    had_file_ = true;
    return true;
  }
  close(fd);  // something else took its place since the look
  fd = -1;
  return error != 0 ? fail(error) : refuse(previous_.st_mode);
}

// The new file takes the previous one's owner and group where this process
// may set them, then its permission bits (a change of owner clears set-id bits).
bool FileReplacement::keep_attributes(int fd) {
  if (fchown(fd, previous_.st_uid, previous_.st_gid) != 0 && errno != EPERM) return fail(errno);
  if (fchmod(fd, previous_.st_mode & 07777) != 0) return fail(errno);
  return true;
}

FILE* FileReplacement::open_stream(int fd) {
  stream_ = fdopen(fd, "w");
  if (stream_ == nullptr) {
    fail(errno);
    close(fd);
    remove_new_file();
    return nullptr;
  }
  buffer_ = std::make_unique<char[]>(kBufferSize);
  setvbuf(stream_, buffer_.get(), _IOFBF, kBufferSize);
  return stream_;
}

FILE* FileReplacement::start() {
  int previous_fd = -1;
  if (!open_existing(previous_fd)) return nullptr;
  // A new file that replaces one starts private and takes the previous one's
  // bits before anything is written; otherwise it gets what fopen gives.
  int fd = create_new_file(path_ + ".", random_, had_file_ ? 0600 : 0666, new_path_);
  if (fd < 0) {
    int error = errno;
    new_path_.clear();
    // A directory that takes no new file: the file there is rewritten in
    // place, as fopen(..., "w+") would.
    if (previous_fd >= 0 && (error == EACCES || error == EPERM)) {
      if (ftruncate(previous_fd, 0) == 0) return open_stream(previous_fd);
      error = errno;
    }
    fail(error);
    if (previous_fd >= 0) close(previous_fd);
    return nullptr;
  }
  if (previous_fd >= 0) close(previous_fd);
  if (had_file_ && !keep_attributes(fd)) {
    close(fd);
    remove_new_file();
    return nullptr;
  }
  return open_stream(fd);
}

// Fails unless the path still holds what it held at the start: the same
// regular file, or nothing (a file that was removed meanwhile is not missed).
bool FileReplacement::verify_unchanged() {
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0) return errno == ENOENT || fail(errno);
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  if (had_file_ && st.st_dev == previous_.st_dev && st.st_ino == previous_.st_ino) return true;
  return fail_because("another file took its place while the new one was written");
}

void FileReplacement::put_in_place() {
  if (!verify_unchanged()) return;
  if (rename(new_path_.c_str(), path_.c_str()) != 0) {
    fail(errno);
    return;
  }
  new_path_.clear();
  stop_watching();
}

// No fsync: the callers write derived output that any run writes anew, and
// the rename alone keeps concurrent readers from seeing a partial file.
void FileReplacement::finish() {
  if (stream_ == nullptr) return;
  // An earlier write may have failed unnoticed; a full disk may only show
  // when the buffered rest is written out on closing.
  if (ferror(stream_)) fail(EIO);
  if (fclose(stream_) != 0) fail(errno);
  stream_ = nullptr;
  if (new_path_.empty()) return;  // rewritten in place
  if (!failed()) put_in_place();
  if (failed()) remove_new_file();
}

void FileReplacement::remove_new_file() {
  if (new_path_.empty()) return;
  unlink(new_path_.c_str());
  new_path_.clear();
  stop_watching();
}

void FileReplacement::report_failure(const char* program) const {
  fprintf(stderr, "%s: %s: %s\n", program, path_.c_str(), problem_.c_str());
}
