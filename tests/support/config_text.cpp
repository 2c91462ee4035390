// Configuration texts that tests of the reader and of its programs share.
#include "config_text.h"

namespace testing_support {

std::string many_settings(size_t bytes) {
  // Too long to be kept inside a std::string itself, so each value takes a
  // heap block besides.
  const std::string value(100, 'v');
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i)
    text += "SETTING_" + std::to_string(i) + " = " + value + "\n";
  return text;
}

}  // namespace testing_support
