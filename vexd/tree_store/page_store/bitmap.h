// HierarchicalBitmap: a bit set with summary levels for finding the lowest clear bit.
// A set bit means taken or not available; a clear bit means available.
//
// Invariants: a bit of a non-leaf level is set exactly when the word below it is all ones;
// every bit at or beyond a level's len is set; the top level is a single word.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vexd/assert.h"
#include "vexd/result.h"

namespace vexd {

struct BitmapLevel {
  std::vector<uint64_t> words;  // may hold surplus words after a shrink; they are not stored
  uint32_t len = 0;

  uint32_t word_count() const { return (len + 63) / 64; }
  uint32_t get_len() const { return len; }
  bool get(uint32_t bit) const { return (words[bit / 64] >> (bit % 64)) & 1; }
};

class HierarchicalBitmap {
 public:
  HierarchicalBitmap() = default;
  // len elements, all set; as many levels as a bitmap of the capacity needs.
  static HierarchicalBitmap make(uint32_t len, uint32_t capacity);
  // Restores exactly what was stored; checks only that the record is well formed.
  static Result<HierarchicalBitmap> from_bytes(std::span<const uint8_t> bytes);
  std::vector<uint8_t> to_bytes() const;
  size_t serialized_len() const;

  // The stored state keeps the invariants above and has the height a bitmap of the
  // capacity has; Corrupted otherwise. Used on allocator state read from a file.
  Status validate(uint32_t capacity) const;

  uint32_t len() const { return levels_.back().len; }
  uint32_t get_height() const { return static_cast<uint32_t>(levels_.size()); }
  const BitmapLevel& get_level(uint32_t i) const;

  bool get(uint32_t bit) const {
    VEXD_CHECK(bit < len(), "assertion failed: bit < self.len");
    return levels_.back().get(bit);
  }
  void set(uint32_t bit);
  void clear(uint32_t bit);
  std::optional<uint32_t> find_first_unset() const;
  // Some element below len is clear (scans the leaf words).
  bool any_unset() const;
  // Every element in [begin, end) is set; end is clamped to len.
  bool all_set(uint32_t begin, uint32_t end) const;
  // The new length must fit the capacity chosen at construction.
  void resize(uint32_t new_len);

  static uint32_t height_for_capacity(uint32_t capacity);
  // Brings the summary levels in step after the leaf word of `bit` changed; `full`: that
  // leaf word is now all ones.
  void update_parents(uint32_t bit, bool full);

 private:
  std::vector<BitmapLevel> levels_;  // top first, leaf last
};

}  // namespace vexd
