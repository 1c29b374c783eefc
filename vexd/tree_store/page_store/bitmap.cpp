/*
 * Keeps one bit per element in the leaf level and, above it, levels whose bits each summarise one
 * 64-bit word of the level below. Changes go to the leaf first and are then carried upwards by
 * update_parents, while the search for a clear bit runs from the top down and reads one word per
 * level. New and grown bitmaps start with all bits set, so the owner clears what is available. A
 * bitmap restored by from_bytes is only known to be well formed; validate establishes the summary
 * and tail rules that the search relies on.
 */
#include "vexd/tree_store/page_store/bitmap.h"

#include <bit>

#include "vexd/assert.h"
#include "vexd/endian.h"

namespace vexd {
namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};

uint32_t ceil64(uint32_t n) { return (n + 63) / 64; }

// Sets every bit of the level's words from `from` on.
void set_from(BitmapLevel& lv, uint32_t from) {
  // For from = 70 this is word 1, where the shift by 6 keeps bits 64 to 69 and sets the rest.
  const size_t first = from / 64;
  if (first >= lv.words.size()) return;
  lv.words[first] |= ALL_ONES << (from % 64);
  for (size_t w = first + 1; w < lv.words.size(); ++w) lv.words[w] = ALL_ONES;
}

// Whole words are filled, so the bits past len in the last word are set from the start.
BitmapLevel full_level(uint32_t len) {
  return BitmapLevel{std::vector<uint64_t>(ceil64(len), ALL_ONES), len};
}


StorageError bad_bitmap(const char* what) {
  return StorageError::corrupted(str_cat("Invalid allocator state: bitmap ", what));
}

}  // namespace

// A capacity of 4096 needs 64 summary bits and so two levels; 4097 needs 65, which calls for a
// third.
uint32_t HierarchicalBitmap::height_for_capacity(uint32_t capacity) {
  uint32_t h = 1;
  uint64_t x = capacity;
  while (x > 64) {
    x = (x + 63) / 64;
    ++h;
  }
  return h;
}

HierarchicalBitmap HierarchicalBitmap::make(uint32_t len, uint32_t capacity) {
  HierarchicalBitmap b;
  uint32_t l = len;
  for (;;) {
    b.levels_.insert(b.levels_.begin(), full_level(l));
    if (l <= 64) break;
    l = ceil64(l);
  }
  // A short bitmap gets extra levels on top so that it can grow to the capacity without changing
  // height. Length 100 with capacity 5000 first gives levels of 2 and 100 bits, then one more of 1
  // bit.
  const uint32_t wanted = height_for_capacity(capacity);
  while (b.levels_.size() < wanted)
    b.levels_.insert(b.levels_.begin(), full_level(ceil64(b.levels_.front().len)));
  return b;
}

const BitmapLevel& HierarchicalBitmap::get_level(uint32_t i) const {
  VEXD_CHECK(i < get_height(), "assertion failed: i < self.get_height()");
  return levels_[i];
}

void HierarchicalBitmap::set(uint32_t bit) {
  VEXD_CHECK(bit < len(), "assertion failed: bit < self.len");
  uint64_t& word = levels_.back().words[bit / 64];
  word |= uint64_t{1} << (bit % 64);
  // The parent bit may be set only if this was the word's last clear bit.
  update_parents(bit, word == ALL_ONES);
}

void HierarchicalBitmap::clear(uint32_t bit) {
  VEXD_CHECK(bit < len(), str_cat(bit, " must be less than ", len()));
  levels_.back().words[bit / 64] &= ~(uint64_t{1} << (bit % 64));
  update_parents(bit, false);
}

void HierarchicalBitmap::update_parents(uint32_t bit, bool full) {
  for (size_t level = levels_.size() - 1; level-- > 0;) {
    // The word number at one level is the bit number at the next one up: leaf bit 4200 lies in
    // word 65, so bit 65 of the parent changes, then bit 1 above it.
    bit /= 64;
    uint64_t& word = levels_[level].words[bit / 64];
    if (full) {
      word |= uint64_t{1} << (bit % 64);
      // Once a word still has a clear bit, every level above must show a clear bit too, so full
      // stays false for the rest of the climb.
      full = word == ALL_ONES;
    } else {
      word &= ~(uint64_t{1} << (bit % 64));
    }
  }
}

std::optional<uint32_t> HierarchicalBitmap::find_first_unset() const {
  const BitmapLevel& top = levels_.front();
  // A bitmap of length zero may have no words, so the length is tested before the first word is
  // read.
  if (top.len == 0 || top.words[0] == ALL_ONES) return std::nullopt;
  uint32_t b = static_cast<uint32_t>(std::countr_one(top.words[0]));
  for (size_t level = 1; level < levels_.size(); ++level) {
    const uint64_t word = levels_[level].words[b];
    VEXD_CHECK(word != ALL_ONES, "bitmap summary bit disagrees with the level below");
    // If the top word's lowest clear bit is 2 and leaf word 2 has its five lowest bits set, the
    // result is 2 * 64 + 5 = 133. It stays below len because the bits past the end are set.
    b = b * 64 + static_cast<uint32_t>(std::countr_one(word));
  }
  return b;
}

bool HierarchicalBitmap::any_unset() const {
  const BitmapLevel& leaf = levels_.back();
  for (uint32_t i = 0; i < leaf.word_count(); ++i)
    if (leaf.words[i] != ALL_ONES) return true;
  return false;
}

bool HierarchicalBitmap::all_set(uint32_t begin, uint32_t end) const {
  const BitmapLevel& leaf = levels_.back();
  if (end > leaf.len) end = leaf.len;
  while (begin < end) {
    const uint32_t in_word = begin % 64;
    const uint32_t take = std::min<uint32_t>(64 - in_word, end - begin);
    // The range 60 to 70 is tested as bits 60 to 63 of word 0, then bits 0 to 5 of word 1. A full
    // word needs its own case, since shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = (take == 64 ? ALL_ONES : ((uint64_t{1} << take) - 1)) << in_word;
    if ((leaf.words[begin / 64] & mask) != mask) return false;
    begin += take;
  }
  return true;
}

void HierarchicalBitmap::resize(uint32_t new_len) {
  uint32_t l = new_len;
  // Works from the leaf upwards, as each level's new length is the word count of the level below.
  // Growing from 100 to 200 takes the leaf from 2 to 4 words and its parent from 2 to 4 bits.
  // Added elements read as set.
  for (size_t level = levels_.size(); level-- > 0;) {
    BitmapLevel& lv = levels_[level];
    if (lv.words.size() < ceil64(l)) lv.words.resize(ceil64(l), ALL_ONES);
    // Every bit from the old length (growth) or the new one (a shrink, whose cut-off bits the
    // caller has set) to the end of the words is set: no clear bit lies beyond the length.
    set_from(lv, std::min(lv.len, l));
    lv.len = l;
    l = ceil64(l);
  }
  // The height is fixed, so a length beyond the capacity shows up as a top level that no longer
  // fits one word.
  VEXD_CHECK(levels_.front().len <= 64, "assertion failed: self.get_level(0).len() <= 64");
}

size_t HierarchicalBitmap::serialized_len() const {
  size_t n = 4 + 4 * levels_.size();
  for (const auto& lv : levels_) n += 4 + 8 * size_t{lv.word_count()};
  return n;
}

std::vector<uint8_t> HierarchicalBitmap::to_bytes() const {
  const size_t total = serialized_len();
  VEXD_CHECK(total <= UINT32_MAX, "bitmap record does not fit in 32 bits");
  std::vector<uint8_t> out(total);
  store_u32(&out[0], static_cast<uint32_t>(levels_.size()));
  // The record is the height, a table of end offsets, then each level as its length and words. For
  // levels of 2 and 100 bits the header takes 12 bytes and the levels end at 24 and 44.
  size_t pos = 4 + 4 * levels_.size();
  for (size_t i = 0; i < levels_.size(); ++i) {
    const BitmapLevel& lv = levels_[i];
    store_u32(&out[pos], lv.len);
    for (uint32_t w = 0; w < lv.word_count(); ++w) store_u64(&out[pos + 4 + 8 * size_t{w}], lv.words[w]);
    pos += 4 + 8 * size_t{lv.word_count()};
    store_u32(&out[4 + 4 * i], static_cast<uint32_t>(pos));
  }
  return out;
}

Result<HierarchicalBitmap> HierarchicalBitmap::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return bad_bitmap("record is truncated");
  const uint32_t height = load_u32(bytes.data());
  if (height == 0) return bad_bitmap("record has no levels");
  HierarchicalBitmap b;
  size_t start = 4 + 4 * size_t{height};
  for (uint32_t i = 0; i < height; ++i) {
    const size_t entry = 4 + 4 * size_t{i};
    // Tested per entry, so a height too large for the record fails here before anything past its
    // end is read.
    if (entry + 4 > bytes.size()) return bad_bitmap("level table lies outside the record");
    const size_t end = load_u32(bytes.data() + entry);
    // Ruling out end < start also keeps the subtraction below from wrapping.
    if (end < start || end > bytes.size()) return bad_bitmap("level lies outside the record");
    const size_t level_bytes = end - start;
    if (level_bytes < 4 || (level_bytes - 4) % 8 != 0) return bad_bitmap("level is malformed");
    BitmapLevel lv;
    lv.len = load_u32(bytes.data() + start);
    // Exactly the words of the length: surplus words would survive a later growth as clear
    // bits beyond the length.
    if ((level_bytes - 4) / 8 != lv.word_count()) return bad_bitmap("word count does not match its length");
    lv.words.resize((level_bytes - 4) / 8);
    for (size_t w = 0; w < lv.words.size(); ++w) lv.words[w] = load_u64(bytes.data() + start + 4 + 8 * w);
    b.levels_.push_back(std::move(lv));
    start = end;
  }
  return b;
}

Status HierarchicalBitmap::validate(uint32_t capacity) const {
  // The expected height is at least 1, so a bitmap without levels is turned away before front() is
  // used.
  if (levels_.size() != height_for_capacity(capacity)) return bad_bitmap("has the wrong height");
  if (levels_.front().len > 64) return bad_bitmap("top level is longer than 64 bits");
  if (levels_.back().len > capacity) return bad_bitmap("is longer than its capacity");
  for (const BitmapLevel& lv : levels_)
    if (lv.words.size() < lv.word_count()) return bad_bitmap("word count does not match its length");
  for (size_t i = 0; i < levels_.size(); ++i) {
    const BitmapLevel& lv = levels_[i];
    if (i + 1 < levels_.size() && lv.len != ceil64(levels_[i + 1].len))
      return bad_bitmap("level lengths do not nest");
    if (lv.len % 64 != 0) {
      const uint64_t tail = ALL_ONES << (lv.len % 64);
      if ((lv.words[lv.word_count() - 1] & tail) != tail) return bad_bitmap("has clear bits beyond its length");
    }
    if (i + 1 < levels_.size()) {
      const BitmapLevel& below = levels_[i + 1];
      // The nesting test above makes lv.len equal to the word count below, which keeps this index
      // in range.
      for (uint32_t bit = 0; bit < lv.len; ++bit)
        if (lv.get(bit) != (below.words[bit] == ALL_ONES))
          return bad_bitmap("summary bit disagrees with the level below");
    }
  }
  return {};
}

}  // namespace vexd
