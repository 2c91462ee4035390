// A fresh directory for one test, removed with everything in it afterwards.
#ifndef TESTS_SUPPORT_SCRATCH_DIR_H
#define TESTS_SUPPORT_SCRATCH_DIR_H

#include <string>

namespace testing_support {

class ScratchDir {
 public:
  // Creates a new empty directory under $TMPDIR (or /tmp). Fails the
  // calling test when it cannot.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file below the directory (creating nothing else) and returns its path.
  std::string write_file(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

// The whole contents of a file; fails the calling test when it cannot be read.
std::string read_file(const std::string& path);

// st_blocks, du -B1 and find's %b count allocated space in units of this many bytes.
constexpr long long kStatBlockBytes = 512;

// The bytes allocated to `path` itself, a symbolic link not followed; fails
// the calling test when it cannot be stat'ed.
long long allocated_bytes(const std::string& path);

}  // namespace testing_support

#endif
