// Writes well-formed seed inputs for the storage-engine fuzz targets into <dir>/header and
// <dir>/allocator_state, so that fuzzing starts from records the engine writes itself.
#include <cstdio>
#include <string>
#include <vector>

#include "vexd/endian.h"
#include "vexd/tree_store/page_store/header.h"
#include "vexd/tree_store/page_store/region.h"

using namespace vexd;

namespace {

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

void append_record(std::vector<uint8_t>& out, const std::vector<uint8_t>& record) {
  uint8_t len[4];
  store_u32(len, static_cast<uint32_t>(record.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), record.begin(), record.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;

  // An 8 KiB file (header page and one data page) whose roots name that data page; one
  // seed with recovery_required set (the layout comes from the length), one without, and one
  // whose primary slot carries the last transaction id of the range (refused at open).
  for (int variant = 0; variant < 3; ++variant) {
    const bool recovery = variant == 1;
    DatabaseLayout layout;
    layout.full_region_layout = RegionLayout::make(16, 0, 4096);
    layout.trailing_region = RegionLayout::make(1, 0, 4096);
    DatabaseHeader h = DatabaseHeader::new_header(layout);
    h.recovery_required = recovery;
    h.two_phase_commit = !recovery;
    h.slots[0].user_root = BtreeHeader{PageNumber(0, 0, 0), 999, 1};
    h.slots[0].transaction_id = TransactionId{variant == 2 ? UINT64_MAX : 3};
    h.slots[1].system_root = BtreeHeader{PageNumber(0, 0, 0), 1, 2};
    h.slots[1].transaction_id = TransactionId{2};
    auto bytes = h.to_bytes(true);
    std::vector<uint8_t> file(bytes.begin(), bytes.end());
    file.resize(8192);
    ok &= write_file(dir + "/header/file" + std::to_string(variant), file);
  }

  // Capacity 2^6 pages, one full region and a trailing region of 40 pages, stored as the
  // two regions of a smaller file; and the same state stored for a single region.
  for (int variant = 0; variant < 2; ++variant) {
    std::vector<uint8_t> input = {6, 1, 40, 0, static_cast<uint8_t>(variant == 0 ? 1 : 0)};
    DatabaseLayout stored;
    stored.full_region_layout = RegionLayout::make(64, 0, 4096);
    stored.num_full_regions = variant == 0 ? 1 : 0;
    stored.trailing_region = RegionLayout::make(20, 0, 4096);
    Allocators a = Allocators::make(stored);
    for (int i = 0; i < 7; ++i) (void)a.allocate(static_cast<uint8_t>(i % 3), false);
    for (const BuddyAllocator& b : a.region_allocators()) append_record(input, b.to_bytes());
    append_record(input, a.region_tracker().to_bytes());
    ok &= write_file(dir + "/allocator_state/state" + std::to_string(variant), input);
  }
  // Tree pages: a one-leaf tree, and a branch over two leaves (text keys, byte values).
  const std::vector<uint8_t> leaf = {1, 0, 2, 0, 0x16, 0, 0, 0, 0x17, 0, 0, 0, 0x1a, 0, 0, 0,
                                     0x1c, 0, 0, 0, 0x61, 0x62, 0x63, 1, 2, 3, 4, 5};
  std::vector<uint8_t> one = {0};
  one.insert(one.end(), leaf.begin(), leaf.end());
  ok &= write_file(dir + "/btree_page/leaf", one);
  std::vector<uint8_t> branch(512);
  branch[0] = 2;
  branch[2] = 1;
  store_u64(&branch[16 + 24], PageNumber(0, 1, 0).to_le());
  store_u64(&branch[16 + 32], PageNumber(0, 2, 0).to_le());
  store_u32(&branch[56], 61);
  branch[60] = 0x63;
  std::vector<uint8_t> two = {0};
  two.insert(two.end(), branch.begin(), branch.end());
  std::vector<uint8_t> padded = leaf;
  padded.resize(512);
  two.insert(two.end(), padded.begin(), padded.end());
  padded[20] = 0x64;  // keys d, e
  padded[21] = 0x65;
  padded[22] = 0x66;
  two.insert(two.end(), padded.begin(), padded.end());
  ok &= write_file(dir + "/btree_page/branch", two);
  return ok ? 0 : 1;
}
