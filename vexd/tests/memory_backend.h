// Test backends: an in-memory file that counts every call, can fail the k-th call of one
// kind, and logs the writes since the last sync for crash images.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "vexd/tree_store/page_store/cached_file.h"

namespace vexd::testing {

enum class Op { Len, Read, SetLen, Sync, Write, Close };
inline constexpr int kOps = 6;

struct MemFile {
  struct Event {
    bool is_set_len = false;
    uint64_t offset = 0;  // the new length for set_len
    std::vector<uint8_t> bytes;
  };

  std::vector<uint8_t> data;    // what the OS sees
  std::vector<uint8_t> synced;  // what the medium holds after the last sync
  std::vector<Event> unsynced;  // writes and length changes since the last sync
  int calls[kOps] = {};

  std::optional<Op> fail_op;
  int fail_at = 0;  // 1-based call number of fail_op that fails
  bool failed = false;
  int calls_after_failure = 0;  // len, read, set_len, sync or write after the failure
  bool crash_on_fail = false;   // a failing sync keeps the pending events for crash images
  std::vector<Event> crash_events;
  std::vector<uint8_t> crash_base;

  int count(Op op) const { return calls[static_cast<int>(op)]; }

  // Applies events (in order) to a copy of `base`; `torn` cuts one write to `torn_len` bytes.
  static std::vector<uint8_t> image(std::vector<uint8_t> base, const std::vector<Event>& events,
                                    const std::vector<bool>& take, std::optional<size_t> torn = {},
                                    size_t torn_len = 0) {
    for (size_t i = 0; i < events.size(); ++i) {
      if (!take[i]) continue;
      const Event& e = events[i];
      if (e.is_set_len) {
        base.resize(e.offset);
        continue;
      }
      size_t n = (torn && *torn == i) ? std::min(torn_len, e.bytes.size()) : e.bytes.size();
      if (base.size() < e.offset + e.bytes.size()) base.resize(e.offset + e.bytes.size());
      std::memcpy(base.data() + e.offset, e.bytes.data(), n);
    }
    return base;
  }
};

class MemoryBackend final : public StorageBackend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemFile> file) : f_(std::move(file)) {}

  std::string debug_string() const override { return "MemoryBackend"; }

  Result<uint64_t, IoError> len() override {
    if (auto e = enter(Op::Len)) return *e;
    return f_->data.size();
  }
  Result<void, IoError> read(uint64_t offset, std::span<uint8_t> out) override {
    if (auto e = enter(Op::Read)) return *e;
    if (out.empty()) return {};
    if (offset + out.size() > f_->data.size())
      return IoError::with_message(IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
    std::memcpy(out.data(), f_->data.data() + offset, out.size());
    return {};
  }
  Result<void, IoError> set_len(uint64_t len) override {
    if (auto e = enter(Op::SetLen)) return *e;
    f_->data.resize(len);
    f_->unsynced.push_back({true, len, {}});
    return {};
  }
  Result<void, IoError> sync_data() override {
    if (auto e = enter(Op::Sync)) return *e;
    f_->synced = f_->data;
    f_->unsynced.clear();
    return {};
  }
  Result<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    if (auto e = enter(Op::Write)) return *e;
    if (f_->data.size() < offset + data.size()) f_->data.resize(offset + data.size());
    std::memcpy(f_->data.data() + offset, data.data(), data.size());
    f_->unsynced.push_back({false, offset, std::vector<uint8_t>(data.begin(), data.end())});
    return {};
  }
  Result<void, IoError> close() override {
    ++f_->calls[static_cast<int>(Op::Close)];
    return {};
  }

 private:
  std::optional<IoError> enter(Op op) {
    if (f_->failed) ++f_->calls_after_failure;
    const int n = ++f_->calls[static_cast<int>(op)];
    if (f_->fail_op == op && n == f_->fail_at) {
      f_->failed = true;
      if (f_->crash_on_fail) {
        f_->crash_base = f_->synced;
        f_->crash_events = f_->unsynced;
      }
      return IoError::from_os(5);  // EIO
    }
    return std::nullopt;
  }
  std::shared_ptr<MemFile> f_;
};

}  // namespace vexd::testing
