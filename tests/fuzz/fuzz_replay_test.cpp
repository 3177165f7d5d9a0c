// Every fuzz target run on its committed corpus and on every input that once made it fail, under this build's
// sanitizers: what fuzzing found stays mended. Each target is a test of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#define EK_FUZZ_TARGET(name) extern "C" int ekFuzz_##name(const uint8_t *data, size_t size);
#include "fuzz_targets.inc"
#undef EK_FUZZ_TARGET

namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const uint8_t *, size_t);

const std::map<std::string, Entry> &targets() {
    static const std::map<std::string, Entry> all{
#define EK_FUZZ_TARGET(name) {#name, &ekFuzz_##name},
#include "fuzz_targets.inc"
#undef EK_FUZZ_TARGET
    };
    return all;
}

const fs::path DATA{EK_FUZZ_DATA};

std::vector<fs::path> filesIn(const fs::path &folder) {
    std::vector<fs::path> files;
    if (fs::is_directory(folder)) {
        for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path());
            }
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> bytesOf(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> targetNames() {
    std::vector<std::string> names;
    for (const auto &[name, entry] : targets()) {
        names.push_back(name);
    }
    return names;
}

class FuzzReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplay, CorpusAndReproducers) {
    const Entry entry = targets().at(GetParam());
    const std::vector<fs::path> corpus = filesIn(DATA / "corpus" / GetParam());
    EXPECT_FALSE(corpus.empty()) << "no corpus for " << GetParam();
    EXPECT_TRUE(fs::is_regular_file(DATA / "dict" / (GetParam() + ".dict"))) << "no dictionary for " << GetParam();

    std::vector<fs::path> inputs = corpus;
    const std::vector<fs::path> reproducers = filesIn(DATA / "reproducers" / GetParam());
    inputs.insert(inputs.end(), reproducers.begin(), reproducers.end());
    for (const fs::path &input : inputs) {
        SCOPED_TRACE(input.string());
        const std::vector<uint8_t> bytes = bytesOf(input);
        // In a block of its own size, as libFuzzer hands it over: a read past its end is one the sanitizers see.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        EXPECT_EQ(entry(exact.get(), bytes.size()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(targetNames()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

// Folders of inputs belong to a target: one named after none is left from a target renamed or removed.
TEST(FuzzReplayFolders, NameTargets) {
    for (const char *kind : {"corpus", "reproducers"}) {
        if (!fs::is_directory(DATA / kind)) {
            continue;
        }
        for (const fs::directory_entry &folder : fs::directory_iterator(DATA / kind)) {
            EXPECT_TRUE(targets().contains(folder.path().filename().string())) << folder.path();
        }
    }
}

} // namespace
