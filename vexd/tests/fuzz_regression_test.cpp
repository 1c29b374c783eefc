// Inputs a fuzz target once failed on, replayed through the target's entry point in every
// build (the target's source is linked in place of libFuzzer's driver).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzRegressions, EveryStoredInputRuns) {
  size_t runs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VEXD_FUZZ_REGRESSIONS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++runs;
  }
  EXPECT_GT(runs, 0u);
}
