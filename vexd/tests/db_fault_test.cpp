// Fault injection over a scripted workload: the k-th write, sync or set-length fails, for
// every k; the file as the operating system holds it then, and images of what a power loss
// can leave of the writes since the last sync, reopen to the last committed state (or the
// one whose commit was under way).
#include <gtest/gtest.h>

#include <random>

#include "vexd/tests/db_harness.h"

namespace vexd {
namespace {

using testing::Contents;
using testing::DbFile;
using testing::MemFile;
using testing::Op;

constexpr uint64_t kSteps = 24;

struct Outcome {
  uint64_t acknowledged = 0;  // the last step whose commit returned success
  bool failed = false;
};

// Creates the database and runs the steps, stopping at the first failure; the database is
// dropped (closed as far as it can be) at the end.
Outcome run(DbFile& f, const std::vector<Contents>& models) {
  Outcome out;
  auto db = f.open();
  if (!db.ok()) {
    out.failed = true;
    return out;
  }
  for (uint64_t n = 1; n <= kSteps; ++n) {
    if (!testing::run_workload_step(*db.value(), n, models[n - 1]).ok()) {
      out.failed = true;
      return out;
    }
    out.acknowledged = n;
  }
  return out;
}

// The reopened file holds step `acknowledged`, or the step after it when its commit was cut.
void expect_recovered(std::vector<uint8_t> data, const Outcome& outcome, const std::vector<Contents>& models,
                      const std::string& what) {
  DbFile image;
  image.file->data = std::move(data);
  auto db = image.open();
  ASSERT_TRUE(db.ok()) << what << ": "
                       << (db.error().storage_error() ? db.error().storage_error()->to_string() : "open failed");
  auto contents = testing::read_contents(*db.value());
  ASSERT_TRUE(contents.ok()) << what << ": " << contents.error().to_string();
  const uint64_t n = testing::committed_step(contents.value());
  ASSERT_TRUE(n == outcome.acknowledged || (outcome.failed && n == outcome.acknowledged + 1))
      << what << ": holds step " << n << ", acknowledged " << outcome.acknowledged;
  EXPECT_EQ(testing::without_empty_tables(contents.value()), testing::without_empty_tables(models[n])) << what;
  // The repaired database takes the next step too.
  if (n < kSteps) {
    EXPECT_TRUE(testing::run_workload_step(*db.value(), n + 1, models[n]).ok()) << what;
  }
}

std::vector<Contents> models() {
  std::vector<Contents> m(1);
  for (uint64_t n = 1; n <= kSteps; ++n) {
    m.push_back(m.back());
    testing::apply_to_model(n, m.back());
  }
  return m;
}

TEST(FaultInjection, EveryFailedWriteSyncOrSetLengthRecovers) {
  const std::vector<Contents> m = models();
  DbFile clean;
  const Outcome full = run(clean, m);
  ASSERT_FALSE(full.failed);
  ASSERT_EQ(full.acknowledged, kSteps);
  std::mt19937 rng(7);
  for (Op op : {Op::Write, Op::Sync, Op::SetLen}) {
    const int calls = clean.file->count(op);
    ASSERT_GT(calls, 0);
    for (int k = 1; k <= calls; ++k) {
      DbFile f;
      f.file->fail_op = op;
      f.file->fail_at = k;
      f.file->crash_on_fail = true;
      // A failure that spares every step hits the close.
      const Outcome outcome = run(f, m);
      const std::string what = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(k);
      // The process goes on after the failure: nothing more reaches the file.
      EXPECT_EQ(f.file->calls_after_failure, 0) << what;
      expect_recovered(f.file->data, outcome, m, what);
      if (op != Op::Sync) continue;
      // A power loss at that sync: any subset of the writes since the last sync survives,
      // one of them torn.
      const auto& events = f.file->crash_events;
      for (int image = 0; image < 3; ++image) {
        std::vector<bool> take(events.size());
        for (size_t i = 0; i < take.size(); ++i) take[i] = rng() % 2 == 0;
        std::optional<size_t> torn;
        if (!events.empty()) torn = rng() % events.size();
        expect_recovered(MemFile::image(f.file->crash_base, events, take, torn, 512), outcome, m,
                         what + " power loss " + std::to_string(image));
      }
    }
  }
}

}  // namespace
}  // namespace vexd
