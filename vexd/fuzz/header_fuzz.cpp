// libFuzzer entry: damaged bytes as the start of a database file. The header and commit-slot
// parsers, the recovery of the layout and the open must refuse them with an error, never
// crash; the roots of an opened file are read through the page checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vexd/tests/memory_backend.h"
#include "vexd/tree_store/page_store/page_manager.h"

using namespace vexd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  if (image.size() < DB_HEADER_SIZE) image.resize(DB_HEADER_SIZE);

  for (size_t i = 0; i < 2; ++i) {
    auto slot = CommitSlot::from_bytes(
        std::span<const uint8_t>(image).subspan(64 + 128 * i).first<COMMIT_SLOT_SIZE>());
    if (slot.ok()) (void)slot.value().to_bytes();
  }
  auto parsed = DatabaseHeader::from_bytes(image, 4096);
  if (parsed.ok()) {
    const uint64_t lengths[] = {size, 4096, uint64_t{1} << 20, uint64_t{1} << 40};
    for (uint64_t len : lengths) {
      (void)parsed.value().header.needs_repair(len);
      auto recovered = DatabaseHeader::recover(parsed.value(), len);
      if (recovered.ok()) (void)recovered.value().to_bytes(true);
    }
  }

  // The whole open over the bytes as a file (an empty input would create a database).
  if (size == 0) return 0;
  auto file = std::make_shared<testing::MemFile>();
  file->data.assign(data, data + size);
  auto opened = PageManager::open(std::make_unique<testing::MemoryBackend>(file), PageStoreOptions{});
  if (!opened.ok()) return 0;
  std::shared_ptr<PageManager> pm = opened.value().manager;
  pm->rebuild_allocators();
  for (auto root : {pm->get_data_root(), pm->get_system_root()})
    if (root) (void)pm->get_page(root->root);
  return 0;
}
