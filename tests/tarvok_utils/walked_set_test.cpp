// The sets of inodes a walk keeps: its keyed hash against the reference
// values, and a set that holds every inode once however far its tables
// grow, and tells which it holds.
#include "walked_set.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

// The key of SipHash's reference values: the bytes 0 to 15.
constexpr FingerprintKey kReferenceKey = {0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

// SipHash-2-4 of the messages 0, 1, ..., length - 1 under the reference key,
// as its authors give them: the empty message, one whole word, and a word
// and seven bytes.
TEST(SipHash, GivesTheReferenceValues) {
  struct Case {
    size_t length;
    std::uint64_t hash;
  };
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ull}, Case{8, 0x93f5f5799a932462ull},
                        Case{15, 0xa129ca6149be45e5ull}}) {
    SCOPED_TRACE(c.length);
    std::vector<unsigned char> message(c.length);
    std::iota(message.begin(), message.end(), 0);
    EXPECT_EQ(siphash24(kReferenceKey, message.data(), message.size()), c.hash);
  }
}

// Identities that differ from the first in one field alone, then `more`
// with inode numbers one after the other.
std::vector<DirIdentity> distinct_identities(std::uint64_t more) {
  std::vector<DirIdentity> distinct = {{makedev(8, 1), 1000, 1700000000, 123456789},
                                       {makedev(8, 2), 1000, 1700000000, 123456789},
                                       {makedev(8, 1), 1001, 1700000000, 123456789},
                                       {makedev(8, 1), 1000, 1700000001, 123456789},
                                       {makedev(8, 1), 1000, 1700000000, 123456788}};
  for (std::uint64_t ino = 2000; ino < 2000 + more; ++ino)
    distinct.push_back({makedev(8, 1), ino, 0, 0});
  return distinct;
}

// Every directory once: a new identity is added, one added already is not,
// also after the tables have grown many times (300,000 directories fill
// each of the tables more than a thousand times their first size), and
// identities that differ in one field alone are different directories.
TEST(WalkedSet, HoldsEachDirectoryOnce) {
  WalkedSet set(kReferenceKey);
  const std::vector<DirIdentity> distinct = distinct_identities(300000);
  for (const DirIdentity& id : distinct) EXPECT_TRUE(set.insert(id)) << id.ino;
  for (const DirIdentity& id : distinct) EXPECT_FALSE(set.insert(id)) << id.ino;
}

// The set holds exactly what was added: nothing while it is empty, and
// after every other identity was added, those and none of the rest, also
// where the tables have grown and an identity differs from one added in
// one field alone.
TEST(WalkedSet, ContainsWhatWasAddedAndNothingElse) {
  WalkedSet set(kReferenceKey);
  const std::vector<DirIdentity> identities = distinct_identities(100000);
  for (const DirIdentity& id : identities) EXPECT_FALSE(set.contains(id)) << id.ino;
  for (size_t i = 0; i < identities.size(); i += 2) set.insert(identities[i]);
  for (size_t i = 0; i < identities.size(); ++i)
    EXPECT_EQ(set.contains(identities[i]), i % 2 == 0) << i;
}

// Each walk keys its set anew, so a job cannot learn a key from one walk
// and aim at collisions in the next.
TEST(WalkedSet, KeysDifferFromOneWalkToTheNext) {
  EXPECT_NE(WalkedSet::random_key(), WalkedSet::random_key());
}

}  // namespace
