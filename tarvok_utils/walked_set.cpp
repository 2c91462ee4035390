// The sets of inodes one walk must not count twice: keyed fingerprints in
// flat, segmented open-addressing tables.
#include "walked_set.h"

#include <sys/random.h>

#include <bit>
#include <cstring>
#include <utility>

namespace {

// How the fingerprints are spread over the tables: by their top bits.
constexpr unsigned kSegmentBits = 8;
constexpr size_t kSegments = size_t{1} << kSegmentBits;

// A table's first size, in slots.
constexpr size_t kFirstSlots = 16;

// A table holds at most 7 fingerprints for each 8 slots, then grows by half:
// linear probing stays short, and the slots stay between 7/12 and 7/8 full.
bool is_too_full(size_t used, size_t slots) { return 8 * (used + 1) > 7 * slots; }
size_t grown_size(size_t slots) { return slots < kFirstSlots ? kFirstSlots : slots + slots / 2; }

// The table that holds `fingerprint`: the one its top bits choose.
size_t segment_index(std::uint64_t fingerprint) { return fingerprint >> (64 - kSegmentBits); }

// The slot where looking for `fingerprint` starts in a table of `slots`:
// its low 32 bits, which the segment's choice leaves free, scaled to the
// table's size (which need not be a power of two).
size_t home_slot(std::uint64_t fingerprint, size_t slots) {
  return static_cast<size_t>((fingerprint & 0xFFFFFFFFu) * slots >> 32);
}

std::uint64_t little_endian_word(const unsigned char* bytes, size_t length) {
  std::uint64_t word = 0;
  for (size_t i = 0; i < length; ++i) word |= std::uint64_t{bytes[i]} << (8 * i);
  return word;
}

// SipHash's state and its one mixing step.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // Two rounds per word of the message.
  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t siphash24(const FingerprintKey& key, const unsigned char* data, size_t length) {
  SipState state{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull,
                 key[0] ^ 0x6c7967656e657261ull, key[1] ^ 0x7465646279746573ull};
  const size_t whole = length - length % 8;
  for (size_t at = 0; at < whole; at += 8) state.absorb(little_endian_word(data + at, 8));
  state.absorb(little_endian_word(data + whole, length - whole) | std::uint64_t{length} << 56);
  state.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

WalkedSet::WalkedSet(const FingerprintKey& key) : key_(key), segments_(kSegments) {}

// getrandom reads the kernel's random source (waiting, at boot, until it is
// ready) and, for a request this small, returns it whole and is not cut
// short by a signal. Were it to fail even so, the key is 0: a job could
// then aim at collisions, and a collision only ever makes a lower bound.
FingerprintKey WalkedSet::random_key() {
  FingerprintKey key{};
  if (getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key)) key = {};
  return key;
}

bool WalkedSet::insert(const DirIdentity& id) {
  std::uint64_t fingerprint = this->fingerprint(id);
  Segment& segment = segments_[segment_index(fingerprint)];
  if (is_too_full(segment.used, segment.slots.size())) grow(segment);
  if (!insert_into(segment, fingerprint)) return false;
  ++size_;
  return true;
}

// Most trees hold no file with several links: their walks hash nothing here.
bool WalkedSet::contains(const DirIdentity& id) const {
  if (size_ == 0) return false;
  std::uint64_t fingerprint = this->fingerprint(id);
  const Segment& segment = segments_[segment_index(fingerprint)];
  return !segment.slots.empty() && segment.slots[place_of(segment, fingerprint)] == fingerprint;
}

// The identity's fields as 64-bit words, so that no padding byte is hashed.
// 0 marks a free slot, so a fingerprint of 0 is taken as 1.
std::uint64_t WalkedSet::fingerprint(const DirIdentity& id) const {
  const std::uint64_t words[] = {static_cast<std::uint64_t>(id.dev), id.ino,
                                 static_cast<std::uint64_t>(id.born_seconds), id.born_nanoseconds};
  unsigned char bytes[sizeof words];
  std::memcpy(bytes, words, sizeof words);
  std::uint64_t hash = siphash24(key_, bytes, sizeof bytes);
  return hash == 0 ? 1 : hash;
}

// The slot that holds `fingerprint` in a table that has slots, or else the
// free one where it would go: a table is never full, so one is found.
size_t WalkedSet::place_of(const Segment& segment, std::uint64_t fingerprint) {
  const std::vector<std::uint64_t>& slots = segment.slots;
  size_t at = home_slot(fingerprint, slots.size());
  while (slots[at] != fingerprint && slots[at] != 0) at = at + 1 == slots.size() ? 0 : at + 1;
  return at;
}

bool WalkedSet::insert_into(Segment& segment, std::uint64_t fingerprint) {
  std::uint64_t& slot = segment.slots[place_of(segment, fingerprint)];
  if (slot == fingerprint) return false;
  slot = fingerprint;
  ++segment.used;
  return true;
}

// Only this table is copied, into one half as large again.
void WalkedSet::grow(Segment& segment) {
  Segment grown;
  grown.slots.assign(grown_size(segment.slots.size()), 0);
  for (std::uint64_t fingerprint : segment.slots)
    if (fingerprint != 0) insert_into(grown, fingerprint);
  segment = std::move(grown);
}
