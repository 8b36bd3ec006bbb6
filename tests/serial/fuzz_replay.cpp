// Replays a fuzz target's seed corpus through its entry point, so that builds without
// libFuzzer (gcc, the sanitizer presets) run the same checks. A failed check aborts the test.
// Every prefix of every file is replayed too: truncated frames are what a port delivers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzCorpusReplay, ZRCCC_FUZZ_REPLAY_NAME) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(ZRCCC_FUZZ_CORPUS_DIR)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no corpus in " << ZRCCC_FUZZ_CORPUS_DIR;

  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    std::cerr << "replaying " << file.filename() << " (" << bytes.size() << " bytes)\n";
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
      EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), size), 0) << file << " prefix " << size;
    }
  }
}

}  // namespace
