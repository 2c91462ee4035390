// Helpers shared by the fuzz targets: failing a property with a message,
// splitting an input into fields, and capturing what code writes to a
// standard descriptor.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_support {

// Reports a broken property and aborts, which libFuzzer records as a crash
// together with the input that caused it.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: property broken: %s\n", program_invocation_short_name, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// `text` with every byte outside printable ASCII written as \xNN, for
// messages; a long text is shown by its start and its length (the whole
// input is in the crash file).
inline std::string escaped(std::string_view text) {
  constexpr size_t kShown = 120;
  std::string out;
  for (unsigned char c : text.substr(0, kShown)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > kShown) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

// The input split at every NUL byte: NUL cannot occur inside a C string, so
// it is the natural separator of the fields a target passes on as strings.
inline std::vector<std::string> split_at_nul(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      fields.emplace_back();
    else
      fields.back().push_back(static_cast<char>(data[i]));
  }
  return fields;
}

// An anonymous in-memory file that code under test can open by name: no
// disk traffic and nothing left behind.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("fuzz_file", 0)) {
    if (fd_ < 0) fail("cannot make an in-memory file");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& path() const { return path_; }

  void replace(std::string_view contents) {
    if (ftruncate(fd_, 0) != 0 ||
        pwrite(fd_, contents.data(), contents.size(), 0) != static_cast<ssize_t>(contents.size()))
      fail("cannot write " + path_);
  }

  std::string contents() const {
    std::string text;
    char buffer[4096];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd_, buffer, sizeof buffer, at)) > 0; at += n)
      text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  int fd_;
  std::string path_;
};

// Sanitizer reports must survive while a target has standard error captured:
// send them to a duplicate of the original descriptor. Call once, before the
// first capture.
inline void keep_sanitizer_reports_visible() {
  static int saved_stderr = dup(STDERR_FILENO);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved_stderr)));
}

// While alive, everything written to descriptor `fd` (stdio streams
// included) goes to an anonymous in-memory file; take() restores the
// descriptor and returns what was written.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = dup(fd_);
    memfd_ = memfd_create("fuzz_capture", MFD_CLOEXEC);
    if (saved_ < 0 || memfd_ < 0 || dup2(memfd_, fd_) < 0) fail("cannot capture a descriptor");
  }
  ~Capture() {
    if (saved_ >= 0) restore();
    if (memfd_ >= 0) close(memfd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string take() {
    restore();
    std::string text;
    char buffer[4096];
    ssize_t n;
    lseek(memfd_, 0, SEEK_SET);
    while ((n = read(memfd_, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    close(memfd_);
    memfd_ = -1;
    return text;
  }

 private:
  void restore() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

  int fd_;
  int saved_ = -1;
  int memfd_ = -1;
};

}  // namespace fuzz_support

// Fails with `message` unless `holds`; the message is only built on failure,
// which keeps the targets fast.
#define FUZZ_CHECK(holds, message)               \
  do {                                           \
    if (!(holds)) ::fuzz_support::fail(message); \
  } while (0)

#endif
