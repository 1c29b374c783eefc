// PageManager: open, page access, header writes, roots and close.
#include "vexd/tree_store/page_store/page_manager.h"

#include <bit>
#include <cstring>

#include "vexd/assert.h"

namespace vexd {
namespace {

constexpr uint64_t DEFAULT_REGION_SIZE = uint64_t{1} << 32;

Status write_header_image(CachedFile& cache, const DatabaseHeader& header, bool with_magic) {
  KQ_TRY_ASSIGN(WritableBuffer buffer, cache.get_writable(0, DB_HEADER_SIZE, true));
  auto bytes = header.to_bytes(with_magic);
  std::memcpy(buffer.mem_mut().data(), bytes.data(), bytes.size());
  return {};
}

StorageError not_a_database() {
  return StorageError::io(
      IoError::with_message(IoError::Kind::InvalidData, "Not a vexd database: magic number mismatch"));
}

// PageNumber::from_le reads a 5-bit order, so file data can carry values up to 31.
StorageError order_too_large(PageNumber page) {
  return StorageError::corrupted(str_cat("Page ", page, " has order greater than the maximum of ",
                                         unsigned{MAX_PAGE_ORDER}));
}

// A file without the magic is the remains of a creation that was cut short when it is no
// longer than a new file, and every byte of it is what the creation writes there or still
// zero: the header image of a new file (with or without the magic, or torn) and zero pages.
// Such a file holds nothing committed and is created anew; any other file (one that ever held
// a valid header has a commit in its slots) is refused.
Result<bool> interrupted_creation(CachedFile& cache, uint64_t len, const DatabaseHeader& new_header) {
  // Also bounds the read below to the size of a new file.
  if (len > new_header.layout().len()) return false;
  KQ_TRY_ASSIGN(std::vector<uint8_t> bytes, cache.read_file_start(static_cast<size_t>(len)));
  const auto image = new_header.to_bytes(true);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t expected = i < image.size() ? image[i] : 0;
    if (bytes[i] != 0 && bytes[i] != expected) return false;
  }
  return true;
}

}  // namespace

// A new file is written first and then takes the same path as an existing one: its header is read
// back, parsed and checked. Bad options abort, while bad file content is returned as an error.
Result<PageManager::Opened, OpenError> PageManager::open(std::unique_ptr<StorageBackend> backend,
                                                         const PageStoreOptions& options) {
  const uint64_t ps = options.page_size;
  VEXD_CHECK(std::has_single_bit(ps) && ps >= DB_HEADER_SIZE && ps <= UINT32_MAX,
             "assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  // The cap also applies to a region size given by the caller. It keeps a region within 0x100000
  // pages, the range of the 20-bit page index: 512-byte pages give at most 512 MiB.
  const uint64_t region_size = std::min(ps * 0x100000, options.region_size.value_or(DEFAULT_REGION_SIZE));
  VEXD_CHECK(std::has_single_bit(region_size), "assertion failed: region_size.is_power_of_two()");
  const uint32_t page_size = static_cast<uint32_t>(ps);

  auto cache = std::make_unique<CachedFile>(std::move(backend), ps, options.cache_size);
  Opened opened;
  // The layout and header a new file gets.
  const uint64_t tracker_bytes = RegionTracker::make(1000).serialized_len();
  // Room for ten pages or 1 MiB, whichever is more, plus the serialized tracker rounded up to
  // whole pages. Ten pages win from a page size of 131072 on.
  const uint64_t desired = std::max<uint64_t>(10 * ps, 1048576) + (tracker_bytes + ps - 1) / ps * ps;
  const uint64_t capacity = region_size / ps;
  // The capacity is 0 when the region size is smaller than a page.
  VEXD_CHECK(capacity > 0 && capacity <= UINT32_MAX, "region page count does not fit in 32 bits");
  const DatabaseLayout new_layout = DatabaseLayout::calculate(desired, static_cast<uint32_t>(capacity), 0, page_size);
  const DatabaseHeader new_header = DatabaseHeader::new_header(new_layout);
  KQ_TRY_ASSIGN(uint64_t len, cache->file_len());
  bool create = len == 0;
  if (!create) {
    if (len < DB_MAGIC.size()) return OpenError(not_a_database());
    KQ_TRY_ASSIGN(std::vector<uint8_t> start, cache->read_file_start(DB_MAGIC.size()));
    if (std::memcmp(start.data(), DB_MAGIC.data(), DB_MAGIC.size()) != 0) {
      KQ_TRY_ASSIGN(create, interrupted_creation(*cache, len, new_header));
      if (!create) return OpenError(not_a_database());
    }
  }
  if (create) {
    KQ_TRY(cache->check_io());
    KQ_TRY_ASSIGN(uint64_t now, cache->file_len());
    // The remains of a cut-short creation may already have the full length, and
    // interrupted_creation refused anything longer. The file therefore ends up exactly as long as
    // the layout, as the last check of this method demands.
    if (now < new_layout.len()) KQ_TRY(cache->resize(new_layout.len()));
    // Without the magic first: a creation cut short is known as one at the next open.
    KQ_TRY(write_header_image(*cache, new_header, false));
    // Flushing between the two images orders them: the magic is not written until the rest of the
    // header has been flushed.
    KQ_TRY(cache->flush());
    KQ_TRY(write_header_image(*cache, new_header, true));
    KQ_TRY(cache->flush());
    opened.created = true;
  }
  KQ_TRY_ASSIGN(std::vector<uint8_t> image, cache->read_file_start(DB_HEADER_SIZE));
  KQ_TRY_ASSIGN(DatabaseHeader::Parsed parsed, DatabaseHeader::from_bytes(image, page_size));
  KQ_TRY(cache->check_io());
  KQ_TRY_ASSIGN(uint64_t file_len, cache->file_len());
  // Must be asked before recover, which is handed parsed by move.
  const bool needs_repair = parsed.header.needs_repair(file_len);
  KQ_TRY_ASSIGN(DatabaseHeader header, DatabaseHeader::recover(std::move(parsed), file_len));
  if (needs_repair) {
    KQ_TRY(write_header_image(*cache, header, true));
    KQ_TRY(cache->flush());
    opened.repaired = true;
  }
  VEXD_CHECK(header.region_max_data_pages > 0, "assertion failed: num_pages > 0");
  // Page offsets and bounds checks are derived from this layout from here on, so it has to cover
  // the file exactly.
  VEXD_CHECK(header.layout().len() == file_len,
             str_cat("assertion `left == right` failed\n  left: ", header.layout().len(),
                     "\n right: ", file_len));
  opened.manager = std::make_shared<PageManager>(std::move(header), std::move(cache));
  return opened;
}

PageManager::PageManager(DatabaseHeader header, std::unique_ptr<CachedFile> cache)
    : page_size_(header.page_size),
      region_size_(uint64_t{header.page_size} *
                   (uint64_t{header.region_header_pages} + header.region_max_data_pages)),
      region_header_bytes_(uint64_t{header.page_size} * header.region_header_pages),
      full_region_pages_(header.region_max_data_pages),
      cache_(std::move(cache)) {
  // The initializers above read header, so it is moved only now; publish_layout must use
  // state_.header.
  state_.header = std::move(header);
  publish_layout(state_.header);
}

void PageManager::publish_layout(const DatabaseHeader& header) {
  const DatabaseLayout layout = header.layout();
  const uint32_t regions = layout.num_regions();
  const uint32_t last = regions == 0 ? 0 : layout.region_layout(regions - 1).num_pages;
  // Both numbers share one word so that readers without the state lock never mix the count of one
  // layout with the last region of another. Three regions with 128 pages in the last give
  // 0x0000000300000080.
  published_layout_.store(uint64_t{regions} << 32 | last, std::memory_order_release);
}

// Repeats the test of page_in_layout with a message for each failure; the two must stay in step.
// The callers here run it only after that test failed, and it loads the layout afresh, so a page
// that a concurrent growth has just covered passes.
Status PageManager::check_page(PageNumber page) const {
  // Comes first because it bounds the shift below: an index of 32 bits shifted by at most 20 fits
  // in 64 bits.
  if (page.page_order > MAX_PAGE_ORDER) return order_too_large(page);
  const uint64_t published = published_layout_.load(std::memory_order_acquire);
  const uint32_t regions = static_cast<uint32_t>(published >> 32);
  if (page.region >= regions)
    return StorageError::corrupted(str_cat("Page ", page, " is in region ", page.region,
                                           ", but the database has ", regions, " region(s)"));
  const uint32_t pages = page.region + 1 == regions ? static_cast<uint32_t>(published)
                                                     : full_region_pages_;
  // The index counts blocks of the page's own size. With 128 pages, order 3 and index 15 end at 16
  // << 3 = 128 and pass; index 16 ends at 136 and is refused.
  if ((uint64_t{page.page_index} + 1) << page.page_order > pages)
    return StorageError::corrupted(str_cat("Page ", page,
                                           " extends past the end of its region, which has ",
                                           pages, " pages"));
  return {};
}

// Does not run close(), so recovery_required is not cleared here.
PageManager::~PageManager() = default;

Result<CachedPage> PageManager::get_page(PageNumber page, bool known_committed) {
  if (!page_in_layout(page)) KQ_TRY(check_page(page));
  return cache_->read(page, offset_of(page), page.byte_length(page_size_), known_committed);
}

Result<WritablePage> PageManager::get_page_mut(PageNumber page) {
  if (!page_in_layout(page)) KQ_TRY(check_page(page));
  KQ_TRY_ASSIGN(WritableBuffer buffer,
                  cache_->get_writable(offset_of(page), page.byte_length(page_size_), false));
  return WritablePage{std::move(buffer), page};
}

// Takes no lock, as the callers below already hold state_lock_, which is not recursive.
Status PageManager::write_header(const DatabaseHeader& header) {
  return write_header_image(*cache_, header, true);
}

DatabaseHeader PageManager::header() {
  std::lock_guard guard(state_lock_);
  return state_.header;
}

// Changes the header in memory only; store_recovery_required also writes it.
void PageManager::set_recovery_required(bool value) {
  std::lock_guard guard(state_lock_);
  state_.header.recovery_required = value;
}

Status PageManager::mark_in_use() {
  std::lock_guard guard(state_lock_);
  VEXD_CHECK(!state_.header.recovery_required, "assertion failed: !state.header.recovery_required");
  // Stays set in memory when the write or flush fails, so a second call would then abort on the
  // check above.
  state_.header.recovery_required = true;
  KQ_TRY(write_header(state_.header));
  return cache_->flush();
}

Status PageManager::store_recovery_required(bool value) {
  std::lock_guard guard(state_lock_);
  state_.header.recovery_required = value;
  KQ_TRY(write_header(state_.header));
  return cache_->flush();
}

void PageManager::switch_primary_slot() {
  std::lock_guard guard(state_lock_);
  state_.header.primary_slot = state_.header.secondary_slot();
  // The slot that was secondary is now the primary one; a flag left set would make latest_slot
  // pick the old primary.
  state_.latest_is_secondary = false;
}

// The reference points into the guarded state, so callers hold state_lock_ until they have copied
// what they need.
const CommitSlot& PageManager::latest_slot(const State& state) const {
  return state.latest_is_secondary ? state.header.secondary() : state.header.primary();
}

std::optional<BtreeHeader> PageManager::get_data_root() {
  std::lock_guard guard(state_lock_);
  return latest_slot(state_).user_root;
}

std::optional<BtreeHeader> PageManager::get_system_root() {
  std::lock_guard guard(state_lock_);
  return latest_slot(state_).system_root;
}

Result<TransactionId> PageManager::get_last_committed_transaction_id() {
  std::lock_guard guard(state_lock_);
  return latest_slot(state_).transaction_id;
}

Result<TransactionId> PageManager::get_durable_transaction_id() {
  std::lock_guard guard(state_lock_);
  // Reads the primary slot whatever latest_is_secondary says, so it can differ from
  // get_last_committed_transaction_id.
  return state_.header.primary().transaction_id;
}

bool PageManager::used_two_phase_commit() {
  std::lock_guard guard(state_lock_);
  return state_.header.two_phase_commit;
}

// Clears recovery_required only when no I/O has failed and the allocators are loaded; otherwise
// the flag keeps its value. The cache is closed in every case.
Status PageManager::close() {
  Status result;
  if (!cache_->io_failed()) {
    std::lock_guard guard(state_lock_);
    if (state_.allocators) {
      // The lambda confines the early returns of KQ_TRY, so a failed write still reaches the cache
      // close below.
      result = [&]() -> Status {
        // Pending pages are flushed before the flag is cleared. In the other order, a stop in
        // between could leave a file marked as closed whose pages were not all written.
        KQ_TRY(cache_->flush());
        state_.header.recovery_required = false;
        KQ_TRY(write_header(state_.header));
        return cache_->flush();
      }();
    }
  }
  Status closed = cache_->close();
  // An earlier write or flush error takes precedence over one from closing.
  if (!closed.ok() && result.ok()) return closed;
  return result;
}

}  // namespace vexd
