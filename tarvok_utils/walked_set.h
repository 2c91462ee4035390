// The sets of inodes that one walk must not count twice, kept in a few
// bytes each: a keyed 64-bit fingerprint of each one's identity in flat
// tables. A walk keeps one of the directories it has entered and one of
// the files with several links whose blocks it has counted.
#ifndef TARVOK_UTILS_WALKED_SET_H
#define TARVOK_UTILS_WALKED_SET_H

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// What tells a directory, or a file with several links, from every other
// during a walk, whatever its names: device and inode, and the birth time
// where the file system gives one (0 and 0 where it does not), so that a
// new one reusing the inode number of one removed differs from it, unless
// both were born within one tick of the clock that stamps them.
struct DirIdentity {
  dev_t dev;
  std::uint64_t ino;
  std::int64_t born_seconds;
  std::uint32_t born_nanoseconds;
  bool operator==(const DirIdentity&) const = default;
};

// The secret that a set's fingerprints are keyed with.
using FingerprintKey = std::array<std::uint64_t, 2>;

// SipHash-2-4 of the `length` bytes at `data` under `key`: a keyed hash
// that whoever does not know the key cannot make collide.
std::uint64_t siphash24(const FingerprintKey& key, const unsigned char* data, size_t length);

// Inodes by their fingerprint: SipHash-2-4 of the identity under a key of
// the set's own, so that whoever makes the files cannot choose identities
// that collide. Two identities share a fingerprint with odds of 2^-64;
// among n inodes, some two do with odds below n^2 / 2^65 (about 1 in 37
// million for a million). A plain value: copied or kept, it holds the same
// inodes under the same key.
//
// Memory: 8 bytes per table slot, the tables kept between 7/12 and 7/8 full
// (some 9 to 14 bytes per inode). The fingerprints are spread over
// kSegments tables by their top bits, and a table that fills grows alone,
// by half, so that growing never holds the old and the new copy of the
// whole set at once.
class WalkedSet {
 public:
  explicit WalkedSet(const FingerprintKey& key);

  // A key from the kernel's random source, new for each call.
  static FingerprintKey random_key();

  // Adds the inode `id`; false when its fingerprint is in the set already.
  bool insert(const DirIdentity& id);
  // Whether the fingerprint of `id` is in the set; at no cost while the set
  // is empty.
  bool contains(const DirIdentity& id) const;

 private:
  // One table: open addressing with linear probing; 0 marks a free slot.
  struct Segment {
    std::vector<std::uint64_t> slots;
    size_t used = 0;
  };

  std::uint64_t fingerprint(const DirIdentity& id) const;
  static size_t place_of(const Segment& segment, std::uint64_t fingerprint);
  static bool insert_into(Segment& segment, std::uint64_t fingerprint);
  static void grow(Segment& segment);

  FingerprintKey key_;
  std::vector<Segment> segments_;
  size_t size_ = 0;  // fingerprints in all the tables
};

#endif
