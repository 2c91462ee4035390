// The whole-file replacement's new file takes a name that nothing holds yet:
// whatever holds a name it drew is never opened, however often the random
// source draws that name again.
#include "file_replacement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "process.h"
#include "scratch_dir.h"

namespace {

using testing_support::ScratchDir;

// Gives the same bytes (zeros) for the first `repeats` draws, then bytes
// that differ from draw to draw.
FileReplacement::RandomBytes drawing_the_same_name(int repeats) {
  auto draws = std::make_shared<int>(0);
  return [draws, repeats](unsigned char* bytes, size_t count) {
    int draw = (*draws)++;
    std::memset(bytes, draw < repeats ? 0 : draw, count);
    return true;
  };
}

std::set<std::string> entries_of(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.insert(entry.path().filename().string());
  return names;
}

// The name the new file for `path` gets from the first draw of
// drawing_the_same_name, seen in its directory while the replacement is
// under way (it is abandoned afterwards).
std::string first_drawn_name(const ScratchDir& scratch, const std::string& path) {
  FileReplacement replacement(path, drawing_the_same_name(INT_MAX));
  if (replacement.start() == nullptr) {
    ADD_FAILURE() << "no new file for " << path;
    return "";
  }
  std::set<std::string> names = entries_of(scratch.path());
  return names.size() == 1 ? *names.begin() : "";
}

TEST(FileReplacement, ANameThatIsTakenIsNeverOpenedAndAnotherIsDrawn) {
  struct Case {
    const char* what;
    std::function<bool(const ScratchDir& scratch, const std::string& name)> take;
  };
  const Case cases[] = {
      {"a regular file",
       [](const ScratchDir& scratch, const std::string& name) {
         return !scratch.write_file(name, "taken\n").empty();
       }},
      {"a dangling symbolic link",
       [](const ScratchDir& scratch, const std::string& name) {
         return symlink((scratch / "target").c_str(), (scratch / name).c_str()) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir scratch;
    const std::string path = scratch / "out";
    const std::string taken_name = first_drawn_name(scratch, path);
    ASSERT_FALSE(taken_name.empty());
    ASSERT_TRUE(c.take(scratch, taken_name)) << std::strerror(errno);
    const std::string taken = scratch / taken_name;
    struct stat before;
    ASSERT_EQ(lstat(taken.c_str(), &before), 0);

    FileReplacement replacement(path, drawing_the_same_name(3));
    FILE* stream = replacement.start();
    ASSERT_NE(stream, nullptr);
    fputs("new\n", stream);
    replacement.finish();
    EXPECT_FALSE(replacement.failed());
    EXPECT_EQ(testing_support::read_file(path), "new\n");
    struct stat after;
    ASSERT_EQ(lstat(taken.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(entries_of(scratch.path()), (std::set<std::string>{"out", taken_name}));
  }
}

TEST(FileReplacement, WhenEveryNameDrawnIsTakenNothingIsWritten) {
  ScratchDir scratch;
  const std::string path = scratch / "out";
  const std::string taken_name = first_drawn_name(scratch, path);
  ASSERT_FALSE(taken_name.empty());
  const std::string taken = scratch.write_file(taken_name, "taken\n");
  testing_support::ProcessResult result = testing_support::run_in_child([&] {
    FileReplacement replacement(path, drawing_the_same_name(INT_MAX));
    if (replacement.start() != nullptr) return 2;
    replacement.report_failure("replacing");
    return 1;
  });
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "replacing: " + path + ": " + std::strerror(EEXIST) + "\n");
  EXPECT_EQ(testing_support::read_file(taken), "taken\n");
  EXPECT_EQ(entries_of(scratch.path()), std::set<std::string>{taken_name});
}

}  // namespace
