// A chattr(1) attribute set on a directory for one test.
#include "directory_attribute.h"

#include <gtest/gtest.h>

#include <utility>

#include "required_tool.h"

namespace testing_support {

DirectoryAttribute::DirectoryAttribute(std::string directory, char attribute)
    : directory_(std::move(directory)), attribute_(attribute) {
  ProcessResult made = chattr('+');
  if (made.exit_status == 0) {
    set_ = true;
  } else {
    // A refusal does not fail the test here; the reason is kept, with chattr's own message.
    refused_ = "the file system here does not take chattr +" + std::string(1, attribute_) + ": " +
               made.err;
  }
}

DirectoryAttribute::~DirectoryAttribute() {
  // After a refusal there is nothing to clear.
  if (set_) {
    EXPECT_EQ(chattr('-').exit_status, 0) << "chattr -" << attribute_ << " " << directory_;
  }
}

ProcessResult DirectoryAttribute::chattr(char sign) const {
  // The one-character string makes + join text instead of adding two char values: '+' and 'i' give
  // "+i".
  return run_process({find_tool("chattr"), sign + std::string(1, attribute_), directory_});
}

}  // namespace testing_support
