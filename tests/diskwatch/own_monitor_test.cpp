// A host's own monitor derived from ExecDirMonitor, built without the module's
// object code: the base class must need nothing from diskwatch.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarvok/diskwatch.h"
#include "tarvok/tarvok_priv.h"

namespace {

// Reports a fixed figure and counts its destruction, to show that deleting it
// through the base reaches it.
class FixedMonitor : public ExecDirMonitor {
 public:
  explicit FixedMonitor(int& destroyed) : destroyed_(destroyed) { valid = true; }
  ~FixedMonitor() override { ++destroyed_; }
  DiskUsage GetDiskUsage(priv_state, bool) override { return DiskUsage{4096, 3}; }

 private:
  int& destroyed_;
};

TEST(OwnMonitor, LinksWithoutTheModuleAndWorksThroughTheBase) {
  int destroyed = 0;
  std::unique_ptr<ExecDirMonitor> monitor = std::make_unique<FixedMonitor>(destroyed);
  DiskUsage usage = monitor->GetDiskUsage(PRIV_USER, false);
  EXPECT_EQ(usage.execute_size, 4096);
  EXPECT_EQ(usage.file_count, 3u);
  EXPECT_TRUE(monitor->IsValid());
  monitor.reset();
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
