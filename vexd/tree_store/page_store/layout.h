// Page addresses and the region geometry of a database file.
//
// A file is one header page followed by regions; every region has header_pages region header
// pages and then num_pages data pages; the last region may be a shorter trailing region.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "vexd/result.h"

namespace vexd {

inline constexpr uint8_t MAX_PAGE_ORDER = 20;

// A block of 2^page_order data pages of one region, numbered in blocks of its own size.
struct PageNumber {
  uint32_t region = 0;
  uint32_t page_index = 0;
  uint8_t page_order = 0;

  constexpr PageNumber() = default;
  constexpr PageNumber(uint32_t region_, uint32_t index_, uint8_t order_)
      : region(region_), page_index(index_), page_order(order_) {}

  // Bits 0..19 index, 20..39 region, 59..63 order.
  constexpr uint64_t to_le() const {
    return (uint64_t{region & 0xFFFFFu} << 20) | uint64_t{page_index & 0xFFFFFu} |
           (uint64_t{page_order} << 59);
  }
  // The index is masked to the blocks of that order that fit in 2^20 pages.
  static constexpr PageNumber from_le(uint64_t v) {
    uint8_t order = static_cast<uint8_t>(v >> 59);
    uint32_t region = static_cast<uint32_t>((v >> 20) & 0xFFFFF);
    uint32_t index = static_cast<uint32_t>(v & (0xFFFFFull >> order));
    return PageNumber(region, index, order);
  }

  // File offset, given the page size and the precomputed region sizes (bytes).
  uint64_t address_range_start(uint64_t page_size, uint64_t region_size,
                               uint64_t region_header_bytes) const {
    return page_size + uint64_t{region} * region_size + region_header_bytes +
           uint64_t{page_index} * (page_size << page_order);
  }
  uint64_t byte_length(uint64_t page_size) const { return page_size << page_order; }

  std::string to_string() const;  // "r{region}.{index}/{order}"

  friend constexpr bool operator==(const PageNumber&, const PageNumber&) = default;
  friend constexpr bool operator<(const PageNumber& a, const PageNumber& b) {
    return a.to_le() < b.to_le();
  }
};

std::ostream& operator<<(std::ostream& out, const PageNumber& page);

struct RegionLayout {
  uint32_t num_pages = 0;
  uint32_t header_pages = 0;
  uint32_t page_size = 0;

  // Aborts with "assertion failed: num_pages > 0" for 0 data pages.
  static RegionLayout make(uint32_t num_pages, uint32_t header_pages, uint32_t page_size);

  uint64_t len() const { return uint64_t{page_size} * (uint64_t{header_pages} + num_pages); }
  uint64_t data_section_offset() const { return uint64_t{header_pages} * page_size; }

  std::string debug_string() const;  // RegionLayout { num_pages: .., header_pages: .., page_size: .. }
  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

struct DatabaseLayout {
  RegionLayout full_region_layout;
  uint32_t num_full_regions = 0;
  std::optional<RegionLayout> trailing_region;

  static DatabaseLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                  uint32_t region_header_pages, uint32_t page_size);
  // The layout a file of length file_len has under the given geometry; never overflows.
  static Result<DatabaseLayout> from_file_length(uint32_t page_size, uint32_t region_header_pages,
                                                 uint32_t region_data_pages, uint64_t file_len);

  uint32_t num_regions() const { return num_full_regions + (trailing_region ? 1 : 0); }
  uint64_t len() const;
  // The same length without overflow, for layouts taken from a header before validation.
  unsigned __int128 len_wide() const;
  RegionLayout region_layout(uint32_t region) const;
  uint64_t region_start(uint32_t region) const;
  uint32_t page_size() const { return full_region_layout.page_size; }
  // Data pages of all regions together.
  uint64_t usable_pages() const;

  friend bool operator==(const DatabaseLayout&, const DatabaseLayout&) = default;
};

std::string u128_to_string(unsigned __int128 value);

}  // namespace vexd

template <>
struct std::hash<vexd::PageNumber> {
  size_t operator()(const vexd::PageNumber& p) const noexcept {
    uint64_t v = p.to_le();
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    return static_cast<size_t>(v);
  }
};
