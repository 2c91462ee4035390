// replace_probe: replaces one file whole through FileReplacement, for tests
// that make a system call of it fail under strace and must pick the calls on
// the new file by its path.
//
//   replace_probe PATH TEXT  replaces PATH with TEXT, and exits 0 when it
//       did, 1 when not (the reason on standard error, as FileReplacement
//       says it).
//
// The new file's random bytes are all zero, so that it is named PATH.AAAAAA.
#include <cstdio>
#include <cstring>

#include "file_replacement.h"

namespace {

bool zero_bytes(unsigned char* bytes, size_t count) {
  std::memset(bytes, 0, count);
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: replace_probe PATH TEXT\n");
    return 2;
  }
  FileReplacement replacement(argv[1], zero_bytes);
  if (replacement.start()) replacement.contents() = argv[2];
  return replacement.finish("replace_probe") ? 0 : 1;
}
