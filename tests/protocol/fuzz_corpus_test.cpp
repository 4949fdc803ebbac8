// Replays the fuzz targets' seed corpus (fuzz/corpus/<target>/) through the
// same entry points, without libFuzzer. A broken invariant aborts the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "tests/protocol/stream_builder.h"

namespace rtk {
namespace {

namespace fs = std::filesystem;

fs::path corpusRoot() {
#ifdef RTKHOST_SOURCE_DIR
    return fs::path(RTKHOST_SOURCE_DIR) / "fuzz" / "corpus";
#else
    // This file is tests/protocol/fuzz_corpus_test.cpp in the source tree.
    return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "corpus";
#endif
}

void replay(const char* target, int (*run)(const uint8_t*, std::size_t)) {
    const fs::path dir = corpusRoot() / target;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        rtktest::QuietStdout quiet;
        run(data.data(), data.size());
        ++files;
    }
    EXPECT_GT(files, 0) << dir;
}

TEST(FuzzCorpus, Feed) {
    replay("feed", rtkfuzz::runFeed);
}
TEST(FuzzCorpus, Decode) {
    replay("decode", rtkfuzz::runDecode);
}
TEST(FuzzCorpus, Nmea) {
    replay("nmea", rtkfuzz::runNmea);
}

}  // namespace
}  // namespace rtk
