// Configuration texts that tests of the reader and of its programs share.
#ifndef TESTS_SUPPORT_CONFIG_TEXT_H
#define TESTS_SUPPORT_CONFIG_TEXT_H

#include <cstddef>
#include <string>

namespace testing_support {

// A valid configuration of at least `bytes` bytes, all distinct
// "SETTING_N = value" lines, whose settings take more memory once read than
// the text takes: room for the text is not room to read it.
std::string many_settings(size_t bytes);

}  // namespace testing_support

#endif
