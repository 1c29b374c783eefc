/*
 * Turns a wanted data size, or the length of an existing file, into a region geometry, and answers
 * where each region starts and how many data pages it has. The two directions fail differently:
 * calculate aborts on unusable numbers, while from_file_length returns Corrupted, since its input
 * is file data. from_file_length proves its result by adding the layout up again with len_wide and
 * comparing that with the file length.
 */
#include "vexd/tree_store/page_store/layout.h"

#include "vexd/assert.h"

namespace vexd {

using u128 = unsigned __int128;

std::string PageNumber::to_string() const {
  return str_cat("r", region, ".", page_index, "/", unsigned{page_order});
}

std::ostream& operator<<(std::ostream& out, const PageNumber& page) {
  return out << page.to_string();
}

RegionLayout RegionLayout::make(uint32_t num_pages, uint32_t header_pages, uint32_t page_size) {
  VEXD_CHECK(num_pages > 0, "assertion failed: num_pages > 0");
  return RegionLayout{num_pages, header_pages, page_size};
}

std::string RegionLayout::debug_string() const {
  return str_cat("RegionLayout { num_pages: ", num_pages, ", header_pages: ", header_pages,
                 ", page_size: ", page_size, " }");
}

// Header pages are not counted in desired_usable_bytes. With 4096-byte pages and page_capacity 256
// a region holds 1048576 data bytes, so 2621440 bytes give two full regions and a trailing one of
// 128 pages. A size of 0 aborts in make.
DatabaseLayout DatabaseLayout::calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t region_header_pages, uint32_t page_size) {
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout::make(page_capacity, region_header_pages, page_size);
  const uint64_t capacity = uint64_t{page_capacity} * page_size;
  auto pages_for = [&](uint64_t bytes) {
    // Rounds up without adding page_size - 1 first, which could wrap for sizes near the 64-bit
    // limit.
    uint64_t pages = bytes / page_size + (bytes % page_size != 0 ? 1 : 0);
    VEXD_CHECK(pages <= UINT32_MAX, "region page count does not fit in 32 bits");
    return static_cast<uint32_t>(pages);
  };
  // A size of exactly one capacity becomes a trailing region and no full one. from_file_length
  // describes the same length as one full region, so the two layouts have equal lengths but do not
  // compare equal.
  if (desired_usable_bytes <= capacity) {
    layout.trailing_region =
        RegionLayout::make(pages_for(desired_usable_bytes), region_header_pages, page_size);
    return layout;
  }
  uint64_t full = desired_usable_bytes / capacity;
  VEXD_CHECK(full <= UINT32_MAX, "region count does not fit in 32 bits");
  layout.num_full_regions = static_cast<uint32_t>(full);
  uint64_t rest = desired_usable_bytes % capacity;
  if (rest != 0)
    layout.trailing_region = RegionLayout::make(pages_for(rest), region_header_pages, page_size);
  return layout;
}

Result<DatabaseLayout> DatabaseLayout::from_file_length(uint32_t page_size,
                                                        uint32_t region_header_pages,
                                                        uint32_t region_data_pages,
                                                        uint64_t file_len) {
  // All arithmetic is 128-bit: the geometry words come from the file.
  const u128 ps = page_size;
  const u128 hp = region_header_pages;
  const u128 dp = region_data_pages;
  const u128 n = file_len;
  const u128 rb = ps * (hp + dp);
  // PageNumber::to_le keeps 20 bits of the region number, so 0x100000 regions are the most a file
  // can have.
  if (n > ps + u128{0x100000} * rb)
    return StorageError::corrupted(str_cat(
        "File length requires more regions than are addressable: file_len=", file_len));
  // The minimum is the file's header page, one set of region header pages and one data page.
  // Passing this also keeps n - ps from wrapping and the divisions below from dividing by zero.
  if (n < ps * (hp + 2) || rb == 0)
    return StorageError::corrupted(
        str_cat("File truncated below the minimum layout: file_len=", file_len));
  const u128 full = (n - ps) / rb;
  const u128 rest = (n - ps) % rb;
  DatabaseLayout layout;
  layout.full_region_layout = RegionLayout{region_data_pages, region_header_pages, page_size};
  layout.num_full_regions = static_cast<uint32_t>(full);  // at most 0x100000 by the first check
  // A remainder too small for the region header and one data page gets no trailing region; the
  // length comparison below then refuses the file. So does a remainder that is not a whole number
  // of pages, as the division drops the odd bytes.
  if (rest >= ps * (hp + 1)) {
    u128 trailing = (rest - hp * ps) / ps;  // below dp
    layout.trailing_region =
        RegionLayout{static_cast<uint32_t>(trailing), region_header_pages, page_size};
  }
  // A full layout with 0 data pages cannot come from here: dp == 0 gives rb == hp*ps, and
  // the header reader refuses dp == 0 before this is reached.
  if (region_data_pages == 0 || layout.len_wide() != n)
    return StorageError::corrupted(str_cat(
        "File length does not correspond to a valid region layout: file_len=", file_len));
  if (layout.num_regions() == 0)
    return StorageError::corrupted(
        str_cat("File truncated below the minimum layout: file_len=", file_len));
  return layout;
}

uint64_t DatabaseLayout::len() const {
  u128 wide = len_wide();
  VEXD_CHECK(wide <= UINT64_MAX, "database layout length does not fit in 64 bits");
  return static_cast<uint64_t>(wide);
}

u128 DatabaseLayout::len_wide() const {
  u128 total = full_region_layout.page_size;
  total += u128{num_full_regions} * full_region_layout.len();
  if (trailing_region) total += trailing_region->len();
  return total;
}

RegionLayout DatabaseLayout::region_layout(uint32_t region) const {
  VEXD_CHECK(region < num_regions(), "assertion failed: region < self.num_regions()");
  if (region < num_full_regions) return full_region_layout;
  // The check above leaves only the index just past the full regions, which exists only when
  // trailing_region is set.
  return *trailing_region;
}

uint64_t DatabaseLayout::region_start(uint32_t region) const {
  VEXD_CHECK(region < num_regions(), "assertion failed: region < self.num_regions()");
  // Holds for the trailing region too, since only full regions precede it. The result is where the
  // region's header pages begin; its data starts data_section_offset() bytes later.
  return uint64_t{full_region_layout.page_size} + uint64_t{region} * full_region_layout.len();
}

uint64_t DatabaseLayout::usable_pages() const {
  uint64_t pages = uint64_t{num_full_regions} * full_region_layout.num_pages;
  if (trailing_region) pages += trailing_region->num_pages;
  return pages;
}

// The standard formatting functions take no 128-bit integers. Digits come out lowest first and go
// in at the front: 405 builds 5, 05, 405.
std::string u128_to_string(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

}  // namespace vexd
