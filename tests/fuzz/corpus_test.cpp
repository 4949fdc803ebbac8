// Replays the fuzz targets' seed corpora (fuzz/corpus/<target>/) through the
// same entry points, without libFuzzer, and checks that every target has
// seeds. A broken invariant aborts the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "fuzz/link_targets.h"
#include "tests/protocol/stream_builder.h"

namespace rtk {
namespace {

namespace fs = std::filesystem;

fs::path corpusRoot() {
#ifdef RTKHOST_SOURCE_DIR
    return fs::path(RTKHOST_SOURCE_DIR) / "fuzz" / "corpus";
#else
    // This file is tests/fuzz/corpus_test.cpp in the source tree.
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

// Every fuzz target fuzz/<name>_fuzz.cpp has its seeds in fuzz/corpus/<name>/,
// where the fuzz run looks for them.
TEST(FuzzCorpus, EveryTargetHasSeeds) {
    const fs::path fuzzDir = corpusRoot().parent_path();
    int targets = 0;
    for (const auto& entry : fs::directory_iterator(fuzzDir)) {
        const std::string file = entry.path().filename().string();
        const std::string suffix = "_fuzz.cpp";
        if (file.size() <= suffix.size() ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        ++targets;
        const fs::path seeds = corpusRoot() / file.substr(0, file.size() - suffix.size());
        EXPECT_TRUE(fs::is_directory(seeds) && !fs::is_empty(seeds)) << file << ": no seeds in " << seeds;
    }
    EXPECT_GE(targets, 5);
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
TEST(FuzzCorpus, Framed) {
    replay("framed", rtkfuzz::runFramed);
}
TEST(FuzzCorpus, SourceTable) {
    replay("source_table", rtkfuzz::runSourceTable);
}

}  // namespace
}  // namespace rtk
