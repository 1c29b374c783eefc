#include "vexd/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "vexd/assert.h"

namespace vexd {
namespace {

PageBytes zeroed(uint64_t len) { return new_page_bytes(len, NewPageFill::Zeros); }

StorageError length_mismatch(PageNumber page, uint64_t len, uint64_t cached) {
  return StorageError::corrupted(str_cat("Page ", page, " has length ", len,
                                         " but its cached copy has length ", cached));
}

}  // namespace

Result<void, IoError> StorageBackend::write_gathered(uint64_t offset,
                                                    std::span<const std::span<const uint8_t>> pieces) {
  for (const auto& p : pieces) {
    KQ_TRY(write(offset, p));
    offset += p.size();
  }
  return {};
}

// ---- WritableBuffer ----

WritableBuffer& WritableBuffer::operator=(WritableBuffer&& other) noexcept {
  if (this != &other) {
    put_back();
    stripe_ = std::move(other.stripe_);
    bytes_ = std::move(other.bytes_);
    len_ = other.len_;
    offset_ = other.offset_;
  }
  return *this;
}

std::span<uint8_t> WritableBuffer::mem_mut() {
  VEXD_CHECK(bytes_.use_count() == 1, "writable page is still shared with a reader");
  return {bytes_.get(), static_cast<size_t>(len_)};
}

void WritableBuffer::put_back() {
  if (!stripe_) return;
  std::lock_guard guard(stripe_->lock);
  PageBytes* slot = stripe_->cache.get_mut(offset_);  // sets the accessed flag
  VEXD_CHECK(slot != nullptr && !*slot, "write buffer lost the slot of a checked-out page");
  *slot = std::move(bytes_);
  stripe_.reset();
}

// ---- CachedFile ----

CachedFile::CachedFile(std::unique_ptr<StorageBackend> backend, uint64_t page_size,
                       uint64_t max_bytes)
    : backend_(std::move(backend)), page_size_(page_size), max_bytes_(max_bytes) {
  for (auto& s : write_stripes_) s = std::make_shared<detail::WriteStripe>();
}

CachedFile::~CachedFile() {
  if (!closed_.load()) (void)backend_->close();
}

StorageError CachedFile::latched_error() const {
  return closed_.load() ? StorageError::database_closed() : StorageError::previous_io();
}

Status CachedFile::check_io() const {
  if (io_failed_.load()) return latched_error();
  return {};
}

void CachedFile::mark_nondurable_if_dirty() {
  if (write_bytes_.load() != 0) nondurable_in_write_buffer_.store(true);
}

Result<PageBytes> CachedFile::read_direct(uint64_t offset, uint64_t len) {
  KQ_TRY(check_io());
  PageBytes bytes = zeroed(len);
  auto r = backend_->read(offset, {bytes.get(), static_cast<size_t>(len)});
  if (!r.ok()) {
    fail();
    return StorageError::io(std::move(r).error());
  }
  return bytes;
}

Result<std::vector<uint8_t>> CachedFile::read_file_start(size_t n) {
  KQ_TRY(check_io());
  std::vector<uint8_t> out(n);
  auto r = backend_->read(0, out);
  if (!r.ok()) {
    fail();
    return StorageError::io(std::move(r).error());
  }
  return out;
}

void CachedFile::cache_clean_copy(uint64_t offset, PageBytes bytes, uint64_t len) {
  if (read_bytes_.fetch_add(len) + len > max_bytes_) {
    read_bytes_.fetch_sub(len);
    return;
  }
  detail::ReadStripe& rs = read_stripes_[stripe_of(offset)];
  std::unique_lock guard(rs.lock);
  if (auto replaced = rs.cache.insert(offset, std::move(bytes), len)) read_bytes_.fetch_sub(replaced->len);
}

void CachedFile::prefetch(uint64_t offset, bool known_committed) {
  const size_t s = stripe_of(offset);
  if (!known_committed && write_buffer_may_hold(s)) {
    detail::WriteStripe& ws = *write_stripes_[s];
    std::lock_guard guard(ws.lock);
    ws.cache.prefetch(offset);
    return;  // the write buffer holds the pages a writer reads most
  }
  detail::ReadStripe& rs = read_stripes_[s];
  if (!rs.cache.empty()) {
    std::shared_lock guard(rs.lock);
    rs.cache.prefetch(offset);
  }
}

namespace {

// Inlined always: g++ takes a function that only prefetches for a pure one and drops its calls.
[[gnu::always_inline]] inline void prefetch_lines(const LruCache<PageBytes>::Entry* e) {
  if (!e || !e->value) return;
  constexpr uint64_t LIMIT = 8192;
  const uint8_t* p = e->value.get();
  const uint64_t n = e->len() < LIMIT ? e->len() : LIMIT;
  for (uint64_t at = 0; at < n; at += 64) __builtin_prefetch(p + at);
}

}  // namespace

void CachedFile::prefetch_bytes(uint64_t offset, bool known_committed) {
  const size_t s = stripe_of(offset);
  if (!known_committed && write_buffer_may_hold(s)) {
    detail::WriteStripe& ws = *write_stripes_[s];
    std::lock_guard guard(ws.lock);
    if (const auto* e = ws.cache.peek(offset)) return prefetch_lines(e);
  }
  detail::ReadStripe& rs = read_stripes_[s];
  if (rs.cache.empty()) return;
  std::shared_lock guard(rs.lock);
  prefetch_lines(rs.cache.peek(offset));
}

Result<CachedPage> CachedFile::read(PageNumber page, uint64_t offset, uint64_t len,
                                    bool known_committed) {
  const size_t s = stripe_of(offset);
  detail::WriteStripe& ws = *write_stripes_[s];
  detail::ReadStripe& rs = read_stripes_[s];
  // An empty write stripe is skipped without its lock (write_buffer_may_hold).
  if (!known_committed && write_buffer_may_hold(s)) {
    std::lock_guard guard(ws.lock);
    if (const auto* e = ws.cache.find(offset)) {
      VEXD_CHECK(e->value, "read of a page that is checked out for writing");
      if (e->len() != len) return length_mismatch(page, len, e->len());
      return CachedPage{e->value, len, page};
    }
  }
  {
    std::shared_lock guard(rs.lock);
    if (const auto* e = rs.cache.find(offset)) {
      if (e->len() != len) return length_mismatch(page, len, e->len());
      return CachedPage{e->value, len, page};
    }
  }
  if (known_committed && nondurable_in_write_buffer_.load()) {
    std::lock_guard guard(ws.lock);
    if (const auto* e = ws.cache.find(offset)) {
      VEXD_CHECK(e->value, "read of a page that is checked out for writing");
      if (e->len() != len) return length_mismatch(page, len, e->len());
      PageBytes shared = e->value;
      cache_clean_copy(offset, shared, len);
      return CachedPage{std::move(shared), len, page};
    }
  }
  KQ_TRY_ASSIGN(PageBytes bytes, read_direct(offset, len));
  if (nondurable_in_write_buffer_.load() &&
      read_bytes_.load() + len + write_bytes_.load() > max_bytes_) {
    uint64_t freed = 0;
    for (size_t i = 0; i < CACHE_STRIPES && freed < len; ++i) {
      detail::WriteStripe& victim = *write_stripes_[eviction_cursor_.fetch_add(1) % CACHE_STRIPES];
      std::unique_lock guard(victim.lock, std::try_to_lock);
      if (!guard.owns_lock()) continue;
      auto r = evict_write_buffer(victim, len - freed);
      if (!r.ok()) break;  // the read goes on; a write failure is latched
      freed += r.value();
    }
  }
  read_bytes_.fetch_add(len);
  {
    std::unique_lock guard(rs.lock);
    if (auto replaced = rs.cache.insert(offset, bytes, len)) read_bytes_.fetch_sub(replaced->len);
    if (read_bytes_.load() + write_bytes_.load() > max_bytes_) {
      uint64_t removed = 0;
      while (removed < len) {
        auto victim = rs.cache.pop_lowest_priority();
        if (!victim) break;
        removed += victim->len;
        read_bytes_.fetch_sub(victim->len);
      }
    }
  }
  return CachedPage{std::move(bytes), len, page};
}

Result<uint64_t> CachedFile::evict_write_buffer(detail::WriteStripe& stripe, uint64_t wanted) {
  uint64_t freed = 0;
  const size_t entries_at_start = stripe.cache.size();
  size_t checked_out_in_row = 0;
  while (freed < wanted && !stripe.cache.empty()) {
    auto victim = stripe.cache.pop_lowest_priority();
    if (!victim) break;
    write_epoch_.fetch_add(1, std::memory_order_relaxed);
    note_write_stripe_used(stripe_of(victim->key));
    if (!victim->value) {
      stripe.cache.insert(victim->key, nullptr, victim->len);
      if (++checked_out_in_row >= entries_at_start) break;
      continue;
    }
    checked_out_in_row = 0;
    auto put_back = [&] {
      auto replaced = stripe.cache.insert(victim->key, std::move(victim->value), victim->len);
      VEXD_CHECK(!replaced, "evicted page was replaced in the write buffer");
    };
    if (io_failed_.load()) {
      put_back();
      return latched_error();
    }
    auto w = backend_->write(victim->key, {victim->value.get(), static_cast<size_t>(victim->len)});
    if (!w.ok()) {
      put_back();
      fail();
      return StorageError::io(std::move(w).error());
    }
    write_bytes_.fetch_sub(victim->len);
    freed += victim->len;
  }
  return freed;
}

void CachedFile::trim_read_cache(uint64_t excess) {
  uint64_t removed = 0;
  for (size_t i = 0; i < CACHE_STRIPES && removed < excess; ++i) {
    detail::ReadStripe& rs = read_stripes_[eviction_cursor_.fetch_add(1) % CACHE_STRIPES];
    std::unique_lock guard(rs.lock);
    while (removed < excess) {
      auto victim = rs.cache.pop_lowest_priority();
      if (!victim) break;
      removed += victim->len;
      read_bytes_.fetch_sub(victim->len);
    }
  }
}

Status CachedFile::count_down_write_fault() {
  uint64_t left = write_fault_countdown_.load(std::memory_order_relaxed);
  while (left != 0 && !write_fault_countdown_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  if (left != 1) return {};
  return StorageError::io(IoError::from_os(EIO));
}

Result<WritableBuffer> CachedFile::get_writable(uint64_t offset, uint64_t len, bool absent, NewPageFill fill) {
  VEXD_CHECK(offset % page_size_ == 0, "writable page offset is not a multiple of the page size");
  const size_t s = stripe_of(offset);
  const std::shared_ptr<detail::WriteStripe>& ws_ptr = write_stripes_[s];
  detail::WriteStripe& ws = *ws_ptr;
  std::unique_lock guard(ws.lock);
  PageBytes* slot = ws.cache.get_mut(offset);
  PageBytes clean_copy;
  // A page that is already in the write buffer has a read-cache copy only when a read of
  // the committed state took one from a non-durable commit's pages (read with
  // known_committed); every other way into the write buffer passes here and drops the copy
  // first, and a flush empties the write buffer. An empty read stripe holds no copy either.
  detail::ReadStripe& rs = read_stripes_[s];
  if (!rs.cache.empty() && (!slot || nondurable_in_write_buffer_.load())) {
    // The read cache is keyed by offset alone, and a damaged page number (a block of another
    // order at the same offset, or a block that is free) is read and cached like any other.
    // Such a copy is foreign to the page asked for here: a copy of another length, and any copy
    // of a block that is being allocated (a free block has no legitimate image), is dropped.
    std::unique_lock read_guard(rs.lock);
    if (auto removed = rs.cache.remove(offset)) {
      read_bytes_.fetch_sub(removed->len);
      if (!absent && removed->len == len) clean_copy = std::move(removed->value);
    }
  }
  if (slot) {
    VEXD_CHECK(*slot, "page is already checked out for writing");
    if (const uint64_t buffered = *ws.cache.len_of(offset); buffered != len)
      return StorageError::corrupted(str_cat("Page at offset ", offset, " is buffered with length ",
                                             buffered, ", not ", len));
    PageBytes bytes = std::move(*slot);
    *slot = nullptr;
    return WritableBuffer(ws_ptr, std::move(bytes), len, offset);
  }
  if (write_fault_countdown_.load(std::memory_order_relaxed) != 0) [[unlikely]] KQ_TRY(count_down_write_fault());
  const uint64_t half = max_bytes_ / 2;
  const uint64_t buffered = write_bytes_.fetch_add(len) + len;
  auto undo = [&](StorageError e) -> Result<WritableBuffer> {
    write_bytes_.fetch_sub(len);
    return e;
  };
  if (buffered > half) {
    const uint64_t wanted = buffered - half;
    auto r = evict_write_buffer(ws, wanted);
    if (!r.ok()) return undo(std::move(r).error());
    uint64_t freed = r.value();
    for (size_t i = 1; i < CACHE_STRIPES && freed < wanted; ++i) {
      detail::WriteStripe& other = *write_stripes_[(s + i) % CACHE_STRIPES];
      std::unique_lock other_guard(other.lock, std::try_to_lock);
      if (!other_guard.owns_lock()) continue;
      auto more = evict_write_buffer(other, wanted - freed);
      if (!more.ok()) return undo(std::move(more).error());
      freed += more.value();
    }
  }
  const uint64_t total = write_bytes_.load() + read_bytes_.load();
  if (total > max_bytes_) trim_read_cache(total - max_bytes_);
  PageBytes bytes;
  if (clean_copy) {
    bytes = std::move(clean_copy);
  } else if (absent) {
    bytes = new_page_bytes(len, fill);
  } else {
    auto r = read_direct(offset, len);
    if (!r.ok()) return undo(std::move(r).error());
    bytes = std::move(r).value();
  }
  note_write_stripe_used(s);
  VEXD_CHECK(!ws.cache.insert(offset, nullptr, len), "write buffer already holds the new page");
  ws.cache.get_mut(offset);  // accessed
  return WritableBuffer(ws_ptr, std::move(bytes), len, offset);
}

std::optional<WritableBuffer> CachedFile::take_buffered(uint64_t offset, uint64_t len) {
  if (nondurable_in_write_buffer_.load()) return std::nullopt;
  const std::shared_ptr<detail::WriteStripe>& ws_ptr = write_stripes_[stripe_of(offset)];
  detail::WriteStripe& ws = *ws_ptr;
  if (ws.cache.empty()) return std::nullopt;
  std::lock_guard guard(ws.lock);
  auto* e = ws.cache.find_mut(offset);
  if (!e || !e->value || e->len() != len) return std::nullopt;
  PageBytes bytes = std::move(e->value);
  e->value = nullptr;
  return WritableBuffer(ws_ptr, std::move(bytes), len, offset);
}

Status CachedFile::flush() {
  // The pages are written in file order, the header (offset 0) last: a process that dies
  // during a flush leaves the old header, which names no page written here, or the new one
  // with every page it names in the file. Only the sync that follows makes them durable.
  // Only after a non-durable commit may readers evict write-buffer pages meanwhile (and so
  // drop their bytes): then the pages are held for the writes.
  const bool hold = nondurable_in_write_buffer_.load();
  flush_pages_.clear();
  flush_stripes_.clear();
  // A flush runs in a commit, when no page is added to the write buffer: only the marked
  // stripes are looked at, and an empty one is skipped without its lock (a marked stripe that
  // evictions emptied loses its mark here).
  for (size_t word = 0; word < write_stripes_used_.size(); ++word) {
    for (uint64_t bits = write_stripes_used_[word].load(std::memory_order_acquire); bits != 0; bits &= bits - 1) {
      const size_t s = word * 64 + static_cast<size_t>(std::countr_zero(bits));
      detail::WriteStripe& ws = *write_stripes_[s];
      if (ws.cache.empty()) {
        std::lock_guard guard(ws.lock);
        if (ws.cache.empty()) note_write_stripe_empty(s);
        continue;
      }
      flush_stripes_.push_back(static_cast<uint16_t>(s));
      std::lock_guard guard(ws.lock);
      ws.cache.for_each([&](uint64_t offset, PageBytes& bytes, uint64_t len) {
        VEXD_CHECK(bytes, "flush while a page is checked out for writing");
        flush_pages_.push_back({offset, len, bytes.get()});
        if (hold) flush_held_.push_back(bytes);
      });
    }
  }
  std::sort(flush_pages_.begin(), flush_pages_.end(), [](const FlushPage& a, const FlushPage& b) {
    return (a.offset == 0) != (b.offset == 0) ? b.offset == 0 : a.offset < b.offset;
  });
  // Runs of pages that lie back to back go out in one gathered write each: the same bytes in
  // the same order, in fewer calls (and larger page-cache folios, which the sync writes back
  // faster). The header, sorted last, is never part of a run.
  for (size_t i = 0; i < flush_pages_.size();) {
    if (io_failed_.load()) {
      flush_held_.clear();
      return latched_error();
    }
    const uint64_t start = flush_pages_[i].offset;
    uint64_t end = start;
    flush_run_.clear();
    for (; i < flush_pages_.size() && flush_pages_[i].offset == end && flush_run_.size() < FLUSH_RUN_PAGES; ++i) {
      const FlushPage& d = flush_pages_[i];
      flush_run_.emplace_back(d.bytes, static_cast<size_t>(d.len));
      end += d.len;
    }
    auto w = flush_run_.size() == 1 ? backend_->write(start, flush_run_[0]) : backend_->write_gathered(start, flush_run_);
    if (!w.ok()) {
      fail();
      flush_held_.clear();
      return StorageError::io(std::move(w).error());
    }
  }
  flush_held_.clear();
  for (uint16_t s : flush_stripes_) {
    detail::WriteStripe& ws = *write_stripes_[s];
    if (ws.cache.empty()) continue;
    std::lock_guard guard(ws.lock);
    ws.cache.drain([&](uint64_t offset, PageBytes& bytes, uint64_t len) {
      cache_clean_copy(offset, std::move(bytes), len);
      write_bytes_.fetch_sub(len);
    });
    note_write_stripe_empty(s);
    write_epoch_.fetch_add(1, std::memory_order_relaxed);
  }
  nondurable_in_write_buffer_.store(false);
  KQ_TRY(check_io());
  auto r = backend_->sync_data();
  if (!r.ok()) {
    fail();
    return StorageError::io(std::move(r).error());
  }
  return {};
}

Status CachedFile::resize(uint64_t len) {
  KQ_TRY(check_io());
  auto current = backend_->len();
  if (!current.ok()) {
    fail();
    return StorageError::io(std::move(current).error());
  }
  if (len < current.value()) {
    for (auto& rs : read_stripes_) {
      std::unique_lock guard(rs.lock);
      read_bytes_.fetch_sub(rs.cache.remove_if([&](uint64_t offset) { return offset >= len; }));
    }
  }
  KQ_TRY(check_io());
  auto r = backend_->set_len(len);
  if (!r.ok()) {
    fail();
    return StorageError::io(std::move(r).error());
  }
  return {};
}

Status CachedFile::sync_data() {
  KQ_TRY(check_io());
  auto r = backend_->sync_data();
  if (!r.ok()) {
    fail();
    return StorageError::io(std::move(r).error());
  }
  return {};
}

Result<uint64_t> CachedFile::file_len() {
  KQ_TRY(check_io());
  auto r = backend_->len();
  if (!r.ok()) {
    fail();
    return StorageError::io(std::move(r).error());
  }
  return r.value();
}

void CachedFile::invalidate(uint64_t offset) {
  const size_t s = stripe_of(offset);
  // A stripe that holds nothing is passed by without its lock: a reader that caches a copy
  // after this would do so just as well after a locked look.
  if (detail::ReadStripe& rs = read_stripes_[s]; !rs.cache.empty()) {
    std::unique_lock guard(rs.lock);
    // A copy of another length is the image of a read through a damaged page number: dropped
    // as well.
    if (auto removed = rs.cache.remove(offset)) read_bytes_.fetch_sub(removed->len);
  }
  VEXD_CHECK(offset % page_size_ == 0, "invalidated offset is not a multiple of the page size");
  // Pages enter the write buffer on the writer's thread, which frees pages too.
  if (!write_stripe_marked(s)) return;
  detail::WriteStripe& ws = *write_stripes_[s];
  std::lock_guard guard(ws.lock);
  if (auto removed = ws.cache.remove(offset)) {
    VEXD_CHECK(removed->value, "a freed page is checked out for writing");
    write_bytes_.fetch_sub(removed->len);
  }
}

const uint8_t* CachedFile::buffered_bytes(uint64_t offset) {
  detail::WriteStripe& ws = *write_stripes_[stripe_of(offset)];
  if (ws.cache.empty()) return nullptr;
  std::lock_guard guard(ws.lock);
  const auto* e = ws.cache.peek(offset);
  return e && e->value ? e->value.get() : nullptr;
}

bool CachedFile::can_invalidate(uint64_t offset, uint64_t len) {
  const size_t s = stripe_of(offset);
  detail::WriteStripe& ws = *write_stripes_[s];
  std::lock_guard guard(ws.lock);
  if (auto cached = ws.cache.len_of(offset)) return *cached == len && *ws.cache.get(offset);
  return true;
}

void CachedFile::invalidate_read_cache() {
  for (auto& rs : read_stripes_) {
    std::unique_lock guard(rs.lock);
    while (auto victim = rs.cache.pop_lowest_priority()) read_bytes_.fetch_sub(victim->len);
  }
}

Status CachedFile::close() {
  closed_.store(true);
  io_failed_.store(true);
  auto r = backend_->close();
  if (!r.ok()) return StorageError::io(std::move(r).error());
  return {};
}

}  // namespace vexd
