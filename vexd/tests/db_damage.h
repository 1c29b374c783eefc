// Damaged database files: two base images written by the engine (a cleanly closed file and
// one whose process died after its last commit), and the exercise a damaged copy must
// survive: open, read every table, commit a step, close and open again. Any answer but a
// crash, a hang or a read outside the file's bytes is acceptable.
#pragma once

#include <algorithm>
#include <vector>

#include "vexd/tests/db_harness.h"

namespace vexd::testing {

struct DamageBase {
  std::vector<uint8_t> clean;
  std::vector<uint8_t> abandoned;
  size_t used_end = 0;  // the bytes after this offset are zero in both images
  std::vector<Contents> models;
};

inline const DamageBase& damage_base() {
  static const DamageBase base = [] {
    DamageBase b;
    b.models.resize(1);
    DbFile f;
    {
      auto db = f.open_ok();
      for (uint64_t n = 1; n <= 12; ++n) {
        KQ_CHECK(run_workload_step(*db, n, b.models.back()).ok(), "damage base step");
        b.models.push_back(b.models.back());
        apply_to_model(n, b.models.back());
      }
      b.abandoned = f.file->data;
    }
    b.clean = f.file->data;
    for (const auto* image : {&b.clean, &b.abandoned}) {
      auto last = std::find_if(image->rbegin(), image->rend(), [](uint8_t c) { return c != 0; });
      b.used_end = std::max(b.used_end, static_cast<size_t>(image->rend() - last));
    }
    return b;
  }();
  return base;
}

inline void exercise_damaged(std::vector<uint8_t> data) {
  DbFile f;
  f.file->data = std::move(data);
  for (int round = 0; round < 2; ++round) {
    auto db = f.open();
    if (!db.ok()) return;
    auto contents = read_contents(*db.value());
    if (!contents.ok()) return;
    const uint64_t n = committed_step(contents.value());
    if (!run_workload_step(*db.value(), n + 1, contents.value()).ok()) return;
  }
}

}  // namespace vexd::testing
