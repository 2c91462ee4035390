// A file attribute of chattr(1) set on a directory for one test: immutable
// ('i', no entry made, renamed or removed) or append-only ('a', entries made
// but none renamed over or removed), which even root must then live with.
#ifndef TESTS_SUPPORT_DIRECTORY_ATTRIBUTE_H
#define TESTS_SUPPORT_DIRECTORY_ATTRIBUTE_H

#include <optional>
#include <string>

#include "process.h"

namespace testing_support {

// Sets the attribute while it lives, and clears it when it goes (before
// the directory's ScratchDir removes it: declare it after that). Setting one
// needs root, chattr (TARVOK_REQUIRE_TOOL) and a file system that keeps
// such attributes.
class DirectoryAttribute {
 public:
  DirectoryAttribute(std::string directory, char attribute);
  ~DirectoryAttribute();
  DirectoryAttribute(const DirectoryAttribute&) = delete;
  DirectoryAttribute& operator=(const DirectoryAttribute&) = delete;

  // Why the attribute could not be set; nothing when it is.
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  ProcessResult chattr(char sign) const;

  std::string directory_;
  char attribute_;
  bool set_ = false;
  std::optional<std::string> refused_;
};

}  // namespace testing_support

#endif
