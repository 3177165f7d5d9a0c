// The calibration files as every module that reads one meets them, through the one loader they share: damaged files
// (deep and cut short, truncated, too large, not files at all, one whose parse never ends) refused by the undistortion,
// stereo rectification, calibration (one camera and a stereo pair) and colour calibration modules, each in its own
// words with the reason beside them; deep documents leaving each of them running; entries missing, or there but
// describing no usable lens, each said with what is wrong; an entry for another image size than the input's used by
// none of them; none of them stopping a module with the image library's text; a leading "~" read alike by all of them.
// And the loader itself: any document up to the length it takes parsed or refused with the parser's account, however
// deep it nests, on a stack that the parser's measured use per level shows to be enough; and files of the sizes users
// have loaded whole.

#include "input_targets.hpp"
#include "module_harness.hpp"
#include "scoped_home.hpp"
#include "stack_use.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/calibration/calibration_file.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::logLevel;
using ek::test::ModuleHarness;
using namespace ek::Config;
using ek::calibration::MAX_STORAGE_BYTES;
using ek::calibration::parseStorage;
using ek::calibration::parseStorageHere;
using ek::calibration::StorageNode;

// Far deeper than the stack of a thread takes by default.
constexpr size_t DEEP = 50'000;

std::string repeated(const std::string &text, size_t count) {
    std::string result;
    result.reserve(text.size() * count);
    for (size_t done = 0; done < count;) {
        const size_t copies = std::min(std::max<size_t>(done, 1), count - done);
        result += (done == 0) ? text : result.substr(0, copies * text.size());
        done += copies;
    }
    return result;
}

// Levels that open with `open` and close with `close` around a value, between a head and a tail.
std::function<std::string(size_t)> levels(std::string head, std::string open, std::string close, std::string tail,
                                          std::string value = "1") {
    return [=](size_t depth) { return head + repeated(open, depth) + value + repeated(close, depth) + tail; };
}

const std::string XML_HEAD = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
// A document on which the image library's parser never ends (found by fuzzing).
const std::string NEVER_ENDS = "%YAML:1.0t\xb7"
                               "e\n---------- . ]\n2, -2.0000000000000000e-02, 0. ]\nT: !!opencv-matrix\n   rows: 1\n"
                               "   cols: 3\n   dt: f\n   data: [ -5.9999998";
const std::string XML_TAIL = "\n</opencv_storage>\n";
const std::string YAML_HEAD = "%YAML:1.0\n---\na: ";

struct Nesting {
    const char *name;
    // The document with its levels nested `depth` deep.
    std::function<std::string(size_t depth)> document;
};

// Documents nesting one construct each, among them those that a scan ahead of the parser once counted as more levels
// than the parser reads, or as fewer.
const std::vector<Nesting> NESTINGS{
    {"XML elements", levels(XML_HEAD, "<a>", "</a>", XML_TAIL)},
    {"XML closing tags in comments", levels(XML_HEAD, "<a><!-- </a></a> -->", "</a>", XML_TAIL)},
    {"XML closing tags in quoted attributes", levels(XML_HEAD, "<a x=\"</a></a>\">", "</a>", XML_TAIL)},
    {"YAML sequences", levels(YAML_HEAD, "[", "]", "\n")},
    {"YAML maps", levels(YAML_HEAD, "{ b: ", " }", "\n")},
    {"YAML closing brackets in strings", levels(YAML_HEAD, "[ \"]]\", ']]', \"\\\"]]\", ", "]", "\n")},
    {"YAML closing brackets in comments", levels(YAML_HEAD, "[ # ]]]\n  ", "]", "\n")},
    {"YAML closing brackets in doubled quotes", levels(YAML_HEAD, "[ 'a'']]', ", "]", "\n")},
    {"YAML closing braces in keys", levels(YAML_HEAD, "{ 1}: ", "}", "\n")},
    {"YAML opening brackets after a '#' within a value", levels(YAML_HEAD, "[ a#b, ", "]", "\n")},
    {"YAML dashes without blanks", levels(YAML_HEAD, "-", "", "\n")},
    {"YAML keys without blanks", levels(YAML_HEAD, "b:", "", "\n", " 1")},
    {"YAML block maps",
     [](size_t depth) {
         std::string text = "%YAML:1.0\n---\n";
         for (size_t level = 0; level < depth; level++) {
             text += std::string(level, ' ') + "k:\n";
         }
         return text + std::string(depth, ' ') + "v: 1\n";
     }},
    {"YAML block sequences", levels(YAML_HEAD + "\n  ", "- ", "", "\n")},
    {"JSON arrays", levels("{\"a\": ", "[", "]", "}\n")},
    {"JSON objects", levels("{\"a\": ", "{\"b\": ", "}", "}\n")},
    {"JSON closing brackets in strings", levels("{\"a\": ", "[\"]]\", \"\\\"]]\", ", "]", "}\n")},
    {"JSON closing brackets in comments", levels("{\"a\": ", "[ // ]]\n /* ]] */ ", "]", "}\n")},
};

// The construct nested `depth` deep, or as deep as the length the loader takes allows where that is less.
std::string nestedUpTo(const Nesting &nesting, size_t depth) {
    size_t shallow = 0;
    size_t shallowSize = nesting.document(0).size();
    size_t deep = 1;
    size_t deepSize = nesting.document(deep).size();
    while (deepSize <= MAX_STORAGE_BYTES && deep < depth) {
        shallow = deep;
        shallowSize = deepSize;
        deep = std::min(2 * deep, depth);
        deepSize = nesting.document(deep).size();
    }
    if (deepSize <= MAX_STORAGE_BYTES) {
        return nesting.document(deep);
    }
    // Between the two, where the length would reach the limit if it grew evenly.
    while (shallow + 1 < deep) {
        const size_t guess =
            std::clamp(shallow + (MAX_STORAGE_BYTES - shallowSize) * (deep - shallow) / (deepSize - shallowSize),
                       shallow + 1, deep - 1);
        const size_t size = nesting.document(guess).size();
        (size <= MAX_STORAGE_BYTES ? shallow : deep) = guess;
        (size <= MAX_STORAGE_BYTES ? shallowSize : deepSize) = size;
    }
    return nesting.document(shallow);
}

// Each construct, 3 levels deep and far deeper than the stack of a thread takes by default (as deep as the length
// allows, where its levels grow), is a document the loader reads: no nesting refuses a valid file or overruns the
// stack the parser is given (parsed here only: each construct's parse ends, and the parse apart is the same call on a
// thread of the same stack). The deepest document of all, one level per byte up to the length the loader takes, is
// read as a reader reads it, apart first within the limits of its length; one byte more, and it is refused, saying
// so.
TEST(StorageReaderTest, EveryConstructIsReadHoweverDeep) {
    for (const Nesting &nesting : NESTINGS) {
        SCOPED_TRACE(nesting.name);
        const auto shallow = parseStorageHere(nesting.document(3));
        EXPECT_TRUE(shallow.has_value()) << shallow.error().reason;
        const auto deep = parseStorageHere(nestedUpTo(nesting, DEEP));
        EXPECT_TRUE(deep.has_value()) << deep.error().reason;
    }

    const std::string head = "%YAML:1.0\n---\nk: ";
    const std::string longest = head + repeated("-", MAX_STORAGE_BYTES - head.size() - 2) + "1\n";
    const auto read = parseStorage(longest);
    EXPECT_TRUE(read.has_value()) << read.error().reason;
    const auto refused = parseStorage("-" + longest);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().reason, "1048577 bytes, larger than the reader takes (1 MiB)");
}

// What the loader gives the parser per level holds what each of the library's parsers uses per level of each
// construct, as linked into this build: a version of the library that needs more fails here instead of overrunning
// a stack.
TEST(StorageReaderTest, StackUsePerLevelIsWithinWhatTheParserIsGiven) {
    const auto parse = [](const std::string &text) {
        try {
            const cv::FileStorage storage(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
            EXPECT_TRUE(storage.isOpened());
        } catch (const cv::Exception &exception) {
            ADD_FAILURE() << exception.what();
        }
    };
    for (const Nesting &nesting : NESTINGS) {
        SCOPED_TRACE(nesting.name);
        const double perLevel = ek::test::stackPerLevel(nesting.document, parse);
        EXPECT_GT(perLevel, 0.0) << "the parser does not recurse on this construct";
        EXPECT_LE(perLevel, ek::calibration::STORAGE_STACK_PER_LEVEL);
    }
}

// The start of a document in one format, and the format's indicator characters.
struct RunStart {
    const char *name;
    std::string head;
    std::string indicators;
};

class StorageRunTest : public testing::TestWithParam<RunStart> {};

// Runs of every byte value, and of every pair of the format's indicator characters, after the start of a document:
// whatever the parser makes of them, it parses them or refuses them with a reason. A run of 64 KiB nests up to 64 Ki
// levels, which the stack of a thread takes only when sized for them: a construct that needed much more stack per
// byte than the loader gives would overrun it at this length already (the loader's margin is 1 MiB); the longest
// documents the loader takes are read by the tests above.
TEST_P(StorageRunTest, RunsOfAnyBytesAreParsedOrRefused) {
    constexpr size_t RUN_BYTES = size_t{64} << 10;
    const RunStart &start = GetParam();
    std::vector<std::string> runs;
    for (int byte = 0; byte < 256; byte++) {
        runs.emplace_back(1, static_cast<char>(byte));
    }
    for (const char first : start.indicators) {
        for (const char second : start.indicators) {
            runs.push_back({first, second});
        }
    }
    for (const std::string &run : runs) {
        SCOPED_TRACE(fmt::format("{:?}", run));
        const auto storage = parseStorageHere(start.head + repeated(run, (RUN_BYTES - start.head.size()) / run.size()));
        EXPECT_TRUE(storage.has_value() || !storage.error().reason.empty());
    }
}

const std::string YAML_INDICATORS = "-?:,[]{}#&*!|>'\"%@` a";

INSTANTIATE_TEST_SUITE_P(Formats, StorageRunTest,
                         testing::Values(RunStart{"YAML_after_a_key", "%YAML:1.0\n---\nk: ", YAML_INDICATORS},
                                         RunStart{"YAML_below_a_key", "%YAML:1.0\n---\nk:\n", YAML_INDICATORS},
                                         RunStart{"JSON", "{\"k\": ", "{}[],:\"\\ a1"},
                                         RunStart{"XML", XML_HEAD + "<k>", "<>/!?=\"'&;[]- a"}),
                         [](const testing::TestParamInfo<RunStart> &info) { return std::string(info.param.name); });

// Files of the sizes users have, holding what a scan ahead of the parser once took for levels that never end (quoted
// texts, '.Nan', texts in lists, many matrices), load whole.
TEST(StorageReaderTest, FilesOfTheSizesUsersHaveLoad) {
    // As the library writes them.
    const auto matrices = [](const std::string &extension, int count) {
        cv::FileStorage storage("calibration." + extension, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
        for (int i = 0; i < count; i++) {
            storage << fmt::format("m{:d}", i) << (cv::Mat_<double>(3, 3) << i, 0.1, 48.5, 0, i, 36.25, 0, 0, 1);
        }
        return storage.releaseAndGetString();
    };
    const std::string quoted = "a \"quoted\" text and 'another'";
    cv::FileStorage texts("texts.xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    std::string lists = "%YAML:1.0\n---\n";
    for (int i = 0; i < 1000; i++) {
        texts << fmt::format("t{:d}", i) << quoted;
        lists += (i < 200) ? fmt::format("l{:d}: [ .Nan, \"a 'quoted' text\", 'it''s', -.Inf ]\n", i) : "";
    }
    const struct {
        const char *name;
        std::string text;
        size_t entries;
        // The text of the last entry; empty for a list, which holds 4 values.
        std::string last;
    } files[]{
        {"JSON, 200 matrices", matrices("json", 200), 200, ""},
        {"YAML, 200 matrices", matrices("yml", 200), 200, ""},
        {"XML, 200 matrices", matrices("xml", 200), 200, ""},
        {"YAML, 200 lists of .Nan and texts", lists, 200, ""},
        {"XML, 1000 quoted texts", texts.releaseAndGetString(), 1000, quoted},
    };
    for (const auto &file : files) {
        SCOPED_TRACE(file.name);
        const auto root = parseStorage(file.text);
        ASSERT_TRUE(root.has_value()) << root.error().reason;
        ASSERT_EQ(root->size(), file.entries);
        ASSERT_EQ(root->keys().size(), file.entries);
        const ek::calibration::StorageNode &last = (*root)[root->keys().back()];
        if (last.isMap()) {
            const auto matrix = ek::calibration::readMatrix(last);
            ASSERT_TRUE(matrix.has_value()) << matrix.error();
            EXPECT_EQ(matrix->at<double>(1, 1), static_cast<double>(file.entries - 1));
        } else if (last.isSeq()) {
            EXPECT_EQ(last.size(), 4U);
        } else {
            EXPECT_EQ(last.string(), file.last);
        }
    }
}

// `node`, as the readers take it, holds what the image library read at `level` below the top level: each value, the
// length of each list and map, the entries of the top level and of the maps in it, and for the maps below the top
// level the matrix they hold.
void expectAsRead(const StorageNode &node, const cv::FileNode &read, int level, const std::string &name = "") {
    SCOPED_TRACE(name);
    ASSERT_EQ(
        std::vector<bool>({node.isNone(), node.isInt(), node.isReal(), node.isString(), node.isSeq(), node.isMap()}),
        std::vector<bool>({read.isNone(), read.isInt(), read.isReal(), read.isString(), read.isSeq(), read.isMap()}));
    if (read.isInt()) {
        EXPECT_EQ(node.integer(), static_cast<int>(read));
    } else if (read.isReal()) {
        EXPECT_EQ(std::bit_cast<uint64_t>(node.real()), std::bit_cast<uint64_t>(read.real()));
    } else if (read.isString()) {
        EXPECT_EQ(node.string(), read.string());
    }
    if (!read.isSeq() && !read.isMap()) {
        return;
    }
    EXPECT_EQ(node.size(), read.size());
    if (!read.isMap()) {
        return;
    }
    if (level > 0) {
        // The library's writer gives each matrix its element type; no other map here has one.
        const auto &matrix = node.matrix();
        ASSERT_EQ(matrix.has_value(), read["dt"].isString()) << (matrix ? "" : matrix.error());
        if (matrix) {
            cv::Mat expected;
            read >> expected;
            ASSERT_EQ(matrix->type(), expected.type());
            ASSERT_EQ(matrix->size(), expected.size());
            EXPECT_EQ(std::memcmp(matrix->data, expected.data, expected.total() * expected.elemSize()), 0);
        }
    }
    if (level >= 2) {
        EXPECT_TRUE(node.keys().empty());
        return;
    }
    ASSERT_EQ(node.keys(), read.keys());
    for (auto entry = read.begin(); entry != read.end(); ++entry) {
        expectAsRead(node[(*entry).name()], *entry, level + 1, (*entry).name());
    }
}

// A document of every kind of value the library writes, with maps nested deeper than the readers look; `matrices`:
// matrices of each depth, channel count and shape among them.
std::string everyKindOfValue(const std::string &extension, bool matrices) {
    cv::FileStorage writer("document." + extension, cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    cv::RNG random(11);
    int index = 0;
    const std::vector<int> depths =
        matrices ? std::vector<int>{CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F} : std::vector<int>{};
    for (const int depth : depths) {
        for (const int channels : {1, 2, 4}) {
            for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(1, 5)}) {
                cv::Mat matrix(size, CV_MAKETYPE(depth, channels));
                random.fill(matrix, cv::RNG::UNIFORM, -100, 100);
                writer << fmt::format("m{:d}", index++) << matrix;
            }
        }
    }
    writer << "integer" << -7 << "real" << 0.1 << "large" << 1e300 << "text"
           << "a \"quoted\" text"
           << "list" << std::vector<int>{1, 2, 3} << "empty_list" << std::vector<int>{};
    writer << "camera"
           << "{"
           << "camera_matrix" << cv::Mat::eye(3, 3, CV_64F) << "image_width" << 96 << "name"
           << "left"
           << "sizes" << std::vector<double>{0.5, 1.5} << "deeper"
           << "{"
           << "m" << cv::Mat::eye(2, 2, CV_32F) << "level"
           << "{"
           << "x" << 1 << "}"
           << "}"
           << "rows_only"
           << "{"
           << "rows" << 3 << "}"
           << "}";
    writer << "empty_map"
           << "{"
           << "}";
    return writer.releaseAndGetString();
}

// What the library read is what the readers take, in each format, as the worker answers it and as the parse here does.
TEST(StorageReaderTest, TheAnswerHoldsWhatTheLibraryRead) {
    for (const std::string extension : {"xml", "yml", "json"}) {
        SCOPED_TRACE(extension);
        const std::string text = everyKindOfValue(extension, true);
        const cv::FileStorage library(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        ASSERT_TRUE(library.isOpened());
        for (const auto &[where, root] :
             {std::pair{"apart", parseStorage(text)}, std::pair{"here", parseStorageHere(text)}}) {
            SCOPED_TRACE(where);
            ASSERT_TRUE(root.has_value()) << root.error().reason;
            expectAsRead(*root, library.root(), 0);
        }
    }
}

// Answers written byte by byte, as the worker never writes them.
class Answer {
public:
    Answer &byte(uint8_t value) { return put(value); }
    Answer &i32(int32_t value) { return put(value); }
    Answer &u64(uint64_t value) { return put(value); }
    Answer &text(std::string_view text) {
        u64(text.size());
        bytes_ += text;
        return *this;
    }
    Answer &raw(std::string_view bytes) {
        bytes_ += bytes;
        return *this;
    }
    // The start of a document whose top level is a map of one entry, `key`.
    Answer &document(std::string_view key) { return byte(DOCUMENT).byte(MAP).u64(1).u64(1).text(key); }
    // A matrix of `type` and shape, holding `values` bytes.
    Answer &matrix(int32_t type, int32_t rows, int32_t cols, size_t values) {
        return byte(1).i32(type).i32(rows).i32(cols).text(std::string(values, '\0'));
    }
    const std::string &bytes() const { return bytes_; }

    static constexpr uint8_t REFUSED = 0;
    static constexpr uint8_t DOCUMENT = 1;
    static constexpr uint8_t NONE = 0;
    static constexpr uint8_t INTEGER = 1;
    static constexpr uint8_t TEXT = 3;
    static constexpr uint8_t LIST = 4;
    static constexpr uint8_t MAP = 5;

private:
    template <typename T>
    Answer &put(T value) {
        bytes_.append(reinterpret_cast<const char *>(&value), sizeof(value));
        return *this;
    }
    std::string bytes_{"EKSA\x01"};
};

const std::string DAMAGED = "cannot be read: its parse gave an answer damaged at byte ";

// Answers the worker would never give are refused, whatever length or count they state, before anything of that
// length is made; answers it may give are read.
TEST(StorageReaderTest, AnswersThatCannotBeReadAreRefused) {
    using A = Answer;
    const auto map = [](uint64_t size, uint64_t kept) {
        return A().byte(A::DOCUMENT).byte(A::MAP).u64(size).u64(kept);
    };
    const struct {
        const char *name;
        std::string answer;
        // The refusal, or for a document the text of its entry "t" or the shape of the matrix of its entry "m".
        std::string read;
    } cases[]{
        {"a refusal", A().byte(A::REFUSED).text("why").bytes(), "why"},
        {"a text", A().document("t").byte(A::TEXT).text("value").bytes(), "value"},
        {"a matrix", A().document("m").byte(A::MAP).u64(0).matrix(CV_64FC2, 2, 3, 96).u64(0).bytes(),
         "a 2 x 3 matrix of 2 channels"},
        {"an empty matrix", A().document("m").byte(A::MAP).u64(0).matrix(CV_8U, 0, 7, 0).u64(0).bytes(),
         "a 0 x 0 matrix"},
        {"another start", "EKSB" + A().byte(A::REFUSED).text("why").bytes().substr(4), DAMAGED},
        {"another version", "EKSA\x02" + A().byte(A::REFUSED).text("why").bytes().substr(5), DAMAGED},
        {"no outcome", A().bytes(), DAMAGED},
        {"an unknown outcome", A().byte(2).text("why").bytes(), DAMAGED},
        {"an empty refusal", A().byte(A::REFUSED).text("").bytes(), DAMAGED},
        {"a refusal followed by more", A().byte(A::REFUSED).text("why").byte(0).bytes(), DAMAGED},
        {"a document followed by more", A().document("t").byte(A::NONE).byte(0).bytes(), DAMAGED},
        {"an unknown kind", A().document("t").byte(6).bytes(), DAMAGED},
        {"an integer cut short", A().document("t").byte(A::INTEGER).raw("\x01\x02").bytes(), DAMAGED},
        {"a text longer than the answer", A().document("t").byte(A::TEXT).u64(uint64_t{1} << 63).raw("abc").bytes(),
         DAMAGED},
        {"a key longer than the answer", map(1, 1).u64(~uint64_t{0}).bytes(), DAMAGED},
        {"more entries than the answer holds", map(uint64_t{1} << 62, uint64_t{1} << 62).bytes(), DAMAGED},
        {"fewer entries kept than the top level holds", map(2, 1).text("t").byte(A::NONE).bytes(), DAMAGED},
        {"a list longer than a document can be", A().document("t").byte(A::LIST).u64(uint64_t{1} << 40).bytes(),
         DAMAGED},
        {"entries kept below the maps of the top level",
         A().document("c")
             .byte(A::MAP)
             .u64(1)
             .byte(0)
             .text("not a matrix")
             .u64(1)
             .text("d")
             .byte(A::MAP)
             .u64(1)
             .byte(0)
             .text("not a matrix")
             .u64(1)
             .text("e")
             .byte(A::NONE)
             .bytes(),
         DAMAGED},
        {"a matrix of no type", A().document("m").byte(A::MAP).u64(0).matrix(-1, 1, 1, 1).u64(0).bytes(), DAMAGED},
        {"a matrix of a type beyond the library's",
         A().document("m").byte(A::MAP).u64(0).matrix(CV_MAT_TYPE_MASK + 1, 1, 1, 1).u64(0).bytes(), DAMAGED},
        {"a matrix of rows below none", A().document("m").byte(A::MAP).u64(0).matrix(CV_8U, -1, 1, 0).u64(0).bytes(),
         DAMAGED},
        {"a matrix of fewer values than its shape",
         A().document("m").byte(A::MAP).u64(0).matrix(CV_64F, 2, 2, 24).u64(0).bytes(), DAMAGED},
        {"a matrix of more values than its shape",
         A().document("m").byte(A::MAP).u64(0).matrix(CV_64F, 2, 2, 40).u64(0).bytes(), DAMAGED},
        {"a matrix of values not whole elements",
         A().document("m").byte(A::MAP).u64(0).matrix(CV_64F, 1, 1, 12).u64(0).bytes(), DAMAGED},
        {"a matrix larger than any answer",
         A().document("m").byte(A::MAP).u64(0).matrix(CV_64FC(512), INT32_MAX, INT32_MAX, 0).u64(0).bytes(), DAMAGED},
        {"a matrix neither held nor not", A().document("m").byte(A::MAP).u64(0).byte(2).u64(0).bytes(), DAMAGED},
        {"no reason for a map that holds no matrix",
         A().document("m").byte(A::MAP).u64(0).byte(0).text("").u64(0).bytes(), DAMAGED},
    };
    for (const auto &item : cases) {
        SCOPED_TRACE(item.name);
        const auto root = ek::calibration::readStorageAnswer(item.answer, MAX_STORAGE_BYTES);
        if (item.read == DAMAGED) {
            ASSERT_FALSE(root.has_value());
            EXPECT_TRUE(root.error().starts_with(DAMAGED)) << root.error();
        } else if (!root) {
            EXPECT_EQ(root.error(), item.read);
        } else if ((*root)["t"].isString()) {
            EXPECT_EQ((*root)["t"].string(), item.read);
        } else {
            const auto matrix = ek::calibration::readMatrix((*root)["m"]);
            ASSERT_TRUE(matrix.has_value()) << matrix.error();
            EXPECT_EQ(ek::calibration::describeMatrix(*matrix), item.read);
        }
    }
    // No more nodes than a document of the length taken can have.
    const std::string three = map(2, 2).text("a").byte(A::NONE).text("b").byte(A::NONE).bytes();
    EXPECT_TRUE(ek::calibration::readStorageAnswer(three, 3).has_value());
    EXPECT_FALSE(ek::calibration::readStorageAnswer(three, 2).has_value());
}

// The worker's answer for a document of every kind, cut at every length and with each byte changed: whatever is
// read is read within its bytes (under the sanitizers), refused as damaged or taken by the readers.
TEST(StorageReaderTest, DamagedAnswersAreRefusedOrReadWithinTheirBytes) {
    const std::string text = everyKindOfValue("yml", false);
    const std::string answer = ek::calibration::storage_detail::parseAnswer(text);
    ASSERT_TRUE(ek::calibration::readStorageAnswer(answer, MAX_STORAGE_BYTES).has_value());
    const auto readers = [](const StorageNode &root) {
        (void)ek::calibration::fileType(root);
        for (const std::string &key : root.keys()) {
            (void)ek::calibration::readCamera(root, key, true);
            (void)ek::calibration::readMatrix(root[key]);
        }
        (void)ek::calibration::readTopLevelCamera(root);
        (void)ek::calibration::readStereoGeometry(root);
    };
    for (size_t length = 0; length < answer.size(); length++) {
        const auto cut =
            ek::calibration::readStorageAnswer(std::string_view(answer).substr(0, length), MAX_STORAGE_BYTES);
        ASSERT_FALSE(cut.has_value()) << length;
        ASSERT_TRUE(cut.error().starts_with(DAMAGED)) << cut.error();
    }
    size_t read = 0;
    for (size_t at = 0; at < answer.size(); at++) {
        for (const uint8_t change : {0x01, 0x80, 0xFF}) {
            std::string changed = answer;
            changed[at] = static_cast<char>(changed[at] ^ change);
            if (const auto root = ek::calibration::readStorageAnswer(changed, MAX_STORAGE_BYTES)) {
                readers(*root);
                read++;
            } else {
                ASSERT_FALSE(root.error().empty());
            }
        }
    }
    // Values changed are values read.
    EXPECT_GT(read, 0U);
}

// The modules that read calibration files.
enum class Reader { UNDISTORT, STEREO_RECTIFICATION, CALIBRATION, STEREO_CALIBRATION, COLOR_CALIBRATION };

const char *nameOf(Reader reader) {
    switch (reader) {
    case Reader::UNDISTORT:
        return "undistort";
    case Reader::STEREO_RECTIFICATION:
        return "stereo rectification";
    case Reader::CALIBRATION:
        return "calibration";
    case Reader::STEREO_CALIBRATION:
        return "stereo calibration";
    case Reader::COLOR_CALIBRATION:
        break;
    }
    return "colour calibration";
}

bool stereo(Reader reader) {
    return reader == Reader::STEREO_RECTIFICATION || reader == Reader::STEREO_CALIBRATION;
}

// The calibration modules read a file at their start and run on without it.
bool startsAnyway(Reader reader) {
    return reader == Reader::CALIBRATION || reader == Reader::STEREO_CALIBRATION;
}

const std::vector<Reader> LENS_READERS{Reader::UNDISTORT, Reader::STEREO_RECTIFICATION, Reader::CALIBRATION,
                                       Reader::STEREO_CALIBRATION};

const cv::Size SIZE(96, 72);

class CalibrationFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The colour calibration's chart detector leaves buffers in the image library's worker threads, which the
        // leak checker would report at exit.
        threadsBefore_ = cv::getNumThreads();
        cv::setNumThreads(0);
    }

    void TearDown() override {
        module.reset();
        cv::setNumThreads(threadsBefore_);
    }

    // The reader given the file at `path` and started; the colour calibration then opens it.
    void read(Reader reader, const fs::path &path) {
        module.reset();
        const std::string file = path.string();
        switch (reader) {
        case Reader::UNDISTORT:
            module = std::make_unique<ModuleHarness>("undistort", EK_UNDISTORT_MODULE);
            camera("events", "camera");
            module->node().put<STRING>("calibrationFile", file);
            break;
        case Reader::STEREO_RECTIFICATION:
            module = std::make_unique<ModuleHarness>("rectify", EK_STEREO_RECTIFICATION_EVENTS_MODULE);
            camera("camera0", "left");
            camera("camera1", "right");
            module->node().put<STRING>("calibrationFile", file);
            break;
        case Reader::CALIBRATION:
            module = std::make_unique<ModuleHarness>("calibrate", EK_CALIBRATION_MODULE);
            camera("input1", "camera");
            module->node().put<STRING>("input1CalibrationFile", file);
            break;
        case Reader::STEREO_CALIBRATION:
            module = std::make_unique<ModuleHarness>("calibrate", EK_CALIBRATION_MODULE);
            camera("input1", "left");
            camera("input2", "right");
            module->node().put<STRING>("inputStereoCalibrationFile", file);
            break;
        case Reader::COLOR_CALIBRATION:
            module = std::make_unique<ModuleHarness>("color", EK_FRAME_COLOR_CALIBRATION_MODULE);
            camera("frames", "camera");
            module->node().put<STRING>("fileIn", file);
            break;
        }
        started = module->start();
        if (reader == Reader::COLOR_CALIBRATION && started) {
            module->node().put<BOOL>("open", true);
            module->step();
        }
    }

    bool logged(logLevel level, const std::string &text) const { return module->contains(level, text); }

    // No line says only what the image library said.
    void expectNoLibraryText() const {
        for (const logLevel level : {logLevel::ERROR, logLevel::WARNING}) {
            for (const std::string &message : module->messages(level)) {
                EXPECT_EQ(message.find("OpenCV("), std::string::npos) << message;
            }
        }
    }

    std::unique_ptr<ModuleHarness> module;
    bool started = false;
    ek::test::TemporaryDirectory directory{"calibration-file"};

private:
    void camera(const std::string &input, const std::string &source) {
        const Node info = module->connectInput(input);
        info.create<INT>("sizeX", SIZE.width, {SIZE.width, SIZE.width}, READ_ONLY | NO_EXPORT, "Width.");
        info.create<INT>("sizeY", SIZE.height, {SIZE.height, SIZE.height}, READ_ONLY | NO_EXPORT, "Height.");
        info.create<STRING>("source", source, {0, 8192}, READ_ONLY | NO_EXPORT, "Origin.");
    }

    int threadsBefore_ = 0;
};

std::string matrixXml(const std::string &key, int rows, int cols, const std::string &data) {
    return fmt::format(
        "<{0} type_id=\"opencv-matrix\"><rows>{1}</rows><cols>{2}</cols><dt>d</dt><data>{3}</data></{0}>\n", key, rows,
        cols, data);
}

const std::string SOUND_CAMERA_MATRIX = matrixXml("camera_matrix", 3, 3, "100. 0. 48. 0. 100. 36. 0. 0. 1.");
const std::string SOUND_DISTORTION = matrixXml("distortion_coefficients", 5, 1, "-0.1 0.01 0. 0. 0.");
const std::string SOUND_ROTATION = matrixXml("R", 3, 3, "1. 0. 0. 0. 1. 0. 0. 0. 1.");
const std::string SOUND_TRANSLATION = matrixXml("T", 3, 1, "-0.1 0. 0.");

// A file of the reader's kind, for its cameras.
struct Contents {
    std::string cameraMatrix = SOUND_CAMERA_MATRIX;
    std::string distortion = SOUND_DISTORTION;
    bool firstCamera = true;
    std::string rotation = SOUND_ROTATION;
    std::string translation = SOUND_TRANSLATION;
    // The image size the first camera's entry states.
    cv::Size size = SIZE;

    // The first camera's entry is the one damaged.
    std::string xml(Reader reader) const {
        const std::vector<std::string> ids =
            stereo(reader) ? std::vector<std::string>{"left", "right"} : std::vector<std::string>{"camera"};
        std::string text = XML_HEAD;
        for (size_t i = 0; i < ids.size(); i++) {
            if (i == 0 && !firstCamera) {
                continue;
            }
            text += fmt::format("<{0}>\n", ids[i]);
            text += (i == 0) ? cameraMatrix + distortion : SOUND_CAMERA_MATRIX + SOUND_DISTORTION;
            const cv::Size stated = (i == 0) ? size : SIZE;
            text += fmt::format("<image_width>{1}</image_width><image_height>{2}</image_height></{0}>\n", ids[i],
                                stated.width, stated.height);
        }
        if (stereo(reader)) {
            text += rotation + translation + matrixXml("E", 3, 3, "0. 0. 0. 0. 0. 0.1 0. -0.1 0.") +
                    matrixXml("F", 3, 3, "0. 0. 0. 0. 0. 0.001 0. -0.001 0.");
        }
        return text + fmt::format("<type>{:s}</type>", stereo(reader) ? "stereo" : "camera") + XML_TAIL;
    }
};

TEST_F(CalibrationFileTest, DamagedFilesAreRefusedInEachReadersWordsAndSayWhy) {
    const fs::path folder = directory.path();
    const std::string truncated = Contents().xml(Reader::CALIBRATION);
    struct Damage {
        const char *name;
        // Writes the file, if any.
        std::function<void(const fs::path &)> write;
        // Why the loader says it was refused.
        std::string reason;
        bool unopened;
    };
    const auto text = [](const std::string &contents) {
        return [contents](const fs::path &path) { std::ofstream(path, std::ios::trunc) << contents; };
    };
    const std::string unreadable = "not a readable OpenCV file storage document (XML, YAML or JSON)";
    const std::string stops = unreadable + "; the parser stops at line ";
    // The parser's account comes back through every level it had entered.
    std::vector<Damage> damages{
        {"deep XML cut short", text(XML_HEAD + repeated("<a>", DEEP) + "1"), stops, false},
        {"deep YAML cut short", text(YAML_HEAD + repeated("[", 2 * DEEP) + "1\n"), stops, false},
        {"deep JSON cut short", text("{\"a\": " + repeated("{\"b\": ", DEEP) + "1"), stops, false},
        {"truncated", text(truncated.substr(0, truncated.find("</data>"))),
         unreadable + "; the parser stops at line 4: ", false},
        // Where the parser would read beyond the end.
        {"cut short after an attribute's sign", text(truncated.substr(0, truncated.find("type_id=") + 8) + "\n"),
         "cut short within a tag at line 4", false},
        {"a NUL byte", text(XML_HEAD + "<camera x=" + std::string(1, '\0') + "\"1\">1</camera>" + XML_TAIL),
         "a NUL byte at line 3", false},
        // A limit of a document of its length, the processor time's or, on a machine too busy to give the parse that
        // much, the clock's.
        {"a parse that never ends", text(NEVER_ENDS), "cannot be read: its parse did not finish within ", false},
        {"empty", text(""), unreadable, false},
        {"larger than allowed",
         [](const fs::path &path) {
             std::ofstream file(path, std::ios::trunc);
             file << XML_HEAD << std::string(MAX_STORAGE_BYTES, ' ') << XML_TAIL;
         },
         fmt::format("{:d} bytes, larger than the reader takes (1 MiB)",
                     XML_HEAD.size() + MAX_STORAGE_BYTES + XML_TAIL.size()),
         false},
    };
    // What stands where the file should be, as the one check of input files names it.
    const std::vector<ek::test::InputTarget> targets = ek::test::wrongInputTargets();
    for (const ek::test::InputTarget &target : targets) {
        if (target.applies) {
            damages.push_back({target.name.c_str(), target.make, target.reason, true});
        }
    }

    for (const Damage &damage : damages) {
        const fs::path path = folder / (std::string(damage.name) + ".yml");
        if (damage.write) {
            damage.write(path);
        }
        for (const Reader reader : {Reader::UNDISTORT, Reader::STEREO_RECTIFICATION, Reader::CALIBRATION,
                                    Reader::STEREO_CALIBRATION, Reader::COLOR_CALIBRATION}) {
            SCOPED_TRACE(fmt::format("{:s}, {:s}", damage.name, nameOf(reader)));
            read(reader, path);
            expectNoLibraryText();
            if (reader == Reader::COLOR_CALIBRATION) {
                ASSERT_TRUE(started);
                // One line that says what failed, names the file and says why.
                const std::vector<std::string> warnings = module->messages(logLevel::WARNING);
                ASSERT_EQ(warnings.size(), 1U);
                const std::string said = damage.unopened
                                             ? "Color calibration file '" + path.string() + "' cannot be opened: "
                                             : "Invalid color calibration file '" + path.string() + "': ";
                EXPECT_TRUE(warnings[0].starts_with("Could not open calibration. " + said + damage.reason))
                    << warnings[0];
                EXPECT_EQ(warnings[0].find('\n'), std::string::npos) << warnings[0];
                EXPECT_TRUE(module->messages(logLevel::ERROR).empty());
                EXPECT_TRUE(module->isRunning());
                continue;
            }
            // One line that says what failed, names the file and says why.
            const std::string kind = stereo(reader) ? "stereo" : "camera";
            const std::string line =
                "Impossible to load the " + kind + " calibration file: " + path.string() + ": " + damage.reason;
            const std::vector<std::string> errors = module->messages(logLevel::ERROR);
            EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                    [&](const std::string &error) { return error.starts_with(line); }),
                      1)
                << testing::PrintToString(errors);
            EXPECT_EQ(
                std::count_if(errors.begin(), errors.end(),
                              [&](const std::string &error) { return error.find(path.string()) != std::string::npos; }),
                1)
                << testing::PrintToString(errors);
            EXPECT_EQ(started, startsAnyway(reader));
            if (startsAnyway(reader)) {
                module->step();
                EXPECT_TRUE(module->isRunning());
                EXPECT_FALSE(module->node().getRelativeNode("info/").get<BOOL>("calibrated"));
            } else {
                EXPECT_TRUE(module->recorded(logLevel::DEBUG, "Could not load calibration data."));
            }
        }
    }
}

// Documents nested far deeper than the stack of a thread takes by default, among them dashes and keys without blanks
// after them with each kind of line end, through every module that reads calibration files: each module reads them
// without harm, says in a line that names the file what it lacks, and goes on as it does for any file without its
// entries.
TEST_F(CalibrationFileTest, DeepDocumentsLeaveEveryReaderRunning) {
    const std::vector<std::string> documents{
        "%YAML:1.0\n---\nk:\n" + repeated("-", 200'000) + "1\n",
        "%YAML:1.0\r\n---\r\nk:\r\n" + repeated("-", 200'000) + "1\r\n",
        "%YAML:1.0\n---\nk:\t" + repeated("-", 200'000) + "1\n",
        "%YAML:1.0\n---\nk: " + repeated("a:", 200'000) + " 1\n",
        nestedUpTo(NESTINGS.front(), MAX_STORAGE_BYTES),
    };
    const std::vector<Reader> readers{Reader::UNDISTORT, Reader::STEREO_RECTIFICATION, Reader::CALIBRATION,
                                      Reader::STEREO_CALIBRATION, Reader::COLOR_CALIBRATION};
    const fs::path path = directory.path() / "deep.yml";
    // The loader is the same for all: each document goes through one module, each module takes one.
    for (size_t i = 0; i < documents.size(); i++) {
        const Reader reader = readers[i % readers.size()];
        SCOPED_TRACE(fmt::format("document {:d}, {:s}", i, nameOf(reader)));
        std::ofstream(path, std::ios::trunc | std::ios::binary) << documents[i];
        read(reader, path);
        expectNoLibraryText();
        EXPECT_EQ(started, startsAnyway(reader) || reader == Reader::COLOR_CALIBRATION);
        bool named = false;
        for (const logLevel level : {logLevel::ERROR, logLevel::WARNING}) {
            for (const std::string &message : module->messages(level)) {
                named = named || message.find(path.string()) != std::string::npos;
            }
        }
        EXPECT_TRUE(named);
        if (started) {
            module->step();
            EXPECT_TRUE(module->isRunning());
        }
    }
}

// Entries missing are "not present"; entries that are there but lack part of what a lens is made of name what they
// lack, and those that no lens can be made of say which entry, what it should hold and what it holds, in every
// reader's words; none of them stops a module with the image library's text.
TEST_F(CalibrationFileTest, EntriesThatCannotBeUsedSayWhatIsWrong) {
    enum class Part { NOTHING, CAMERA, GEOMETRY };
    struct Damage {
        const char *name;
        Contents contents;
        Part part;
        // The entry and what the file holds instead; empty for an entry not there, and `found` empty for a part of one
        // that is missing.
        std::string entry;
        std::string found;
    };
    const std::string K = "camera_matrix";
    const std::string D = "distortion_coefficients";
    const auto cameraMatrix = [](const std::string &data) { return matrixXml("camera_matrix", 3, 3, data); };
    const auto distortion = [](const std::string &data) { return matrixXml("distortion_coefficients", 5, 1, data); };
    const std::vector<Damage> damages{
        {"sound", {}, Part::NOTHING, "", ""},
        {"no distortion coefficients", {.distortion = ""}, Part::CAMERA, D, ""},
        {"no entry for the camera", {.firstCamera = false}, Part::CAMERA, "", ""},
        {"no translation", {.translation = ""}, Part::GEOMETRY, "T", ""},
        {"camera matrix as text",
         {.cameraMatrix = "<camera_matrix>three</camera_matrix>\n"},
         Part::CAMERA,
         K,
         "a text"},
        {"3 x 2 camera matrix",
         {.cameraMatrix = matrixXml("camera_matrix", 3, 2, "1. 0. 0. 1. 0. 0.")},
         Part::CAMERA,
         K,
         "a 3 x 2 matrix"},
        {"1000 distortion coefficients",
         {.distortion = matrixXml("distortion_coefficients", 1000, 1, repeated("0. ", 1000))},
         Part::CAMERA,
         D,
         "a 1000 x 1 matrix"},
        {"a size stated beyond the values",
         {.cameraMatrix = matrixXml("camera_matrix", 100'000, 100'000, "1.")},
         Part::CAMERA,
         K,
         "a matrix stated as 100000 x 100000 of type 'd' but holding 1 value"},
        {"NaN in the camera matrix",
         {.cameraMatrix = cameraMatrix("100. 0. .Nan 0. 100. 36. 0. 0. 1.")},
         Part::CAMERA,
         K,
         "nan at row 1, column 3"},
        {"infinite focal length",
         {.cameraMatrix = cameraMatrix(".Inf 0. 48. 0. 100. 36. 0. 0. 1.")},
         Part::CAMERA,
         K,
         "inf at row 1, column 1"},
        {"zero focal length",
         {.cameraMatrix = cameraMatrix("100. 0. 48. 0. 0. 36. 0. 0. 1.")},
         Part::CAMERA,
         K,
         "100 and 0"},
        {"absurd focal length",
         {.cameraMatrix = cameraMatrix("1e300 0. 48. 0. 1e300 36. 0. 0. 1.")},
         Part::CAMERA,
         K,
         "1e+300 and 1e+300"},
        {"camera matrix whose last row is not 0, 0, 1",
         {.cameraMatrix = cameraMatrix("100. 0. 48. 0. 100. 36. 0. 0. 0.")},
         Part::CAMERA,
         K,
         "found 0, 0 and 0"},
        {"NaN distortion", {.distortion = distortion("-0.1 .Nan 0. 0. 0.")}, Part::CAMERA, D, "nan at row 2, column 1"},
        {"rotation as text", {.rotation = "<R>identity</R>\n"}, Part::GEOMETRY, "R", "a text"},
        {"NaN in the rotation",
         {.rotation = matrixXml("R", 3, 3, "1. 0. 0. 0. .Nan 0. 0. 0. 1.")},
         Part::GEOMETRY,
         "R",
         "nan at row 2, column 2"},
        {"a mirror for the rotation",
         {.rotation = matrixXml("R", 3, 3, "1. 0. 0. 0. 1. 0. 0. 0. -1.")},
         Part::GEOMETRY,
         "R",
         "up to 0 from the identity, of determinant -1"},
        {"zeros for the rotation",
         {.rotation = matrixXml("R", 3, 3, repeated("0. ", 9))},
         Part::GEOMETRY,
         "R",
         "up to 1 from the identity, of determinant 0"},
        {"a rotation written to three decimals",
         {.rotation = matrixXml("R", 3, 3, "0.999 -0.035 0. 0.035 0.999 0. 0. 0. 1.")},
         Part::NOTHING,
         "",
         ""},
        {"translation of two values",
         {.translation = matrixXml("T", 2, 1, "-0.1 0.")},
         Part::GEOMETRY,
         "T",
         "a 2 x 1 matrix"},
        {"translation of 1000 rows",
         {.translation = matrixXml("T", 1000, 1, repeated("0.1 ", 1000))},
         Part::GEOMETRY,
         "T",
         "a 1000 x 1 matrix"},
        {"cameras in one place",
         {.translation = matrixXml("T", 3, 1, "0. 0. 0.")},
         Part::GEOMETRY,
         "T",
         "found (0, 0, 0)"},
    };

    for (const Damage &damage : damages) {
        for (const Reader reader : LENS_READERS) {
            if (damage.part == Part::GEOMETRY && !stereo(reader)) {
                continue;
            }
            SCOPED_TRACE(fmt::format("{:s}, {:s}", damage.name, nameOf(reader)));
            const fs::path path = directory.path() / "calibration.xml";
            std::ofstream(path, std::ios::trunc) << damage.contents.xml(reader);
            read(reader, path);
            expectNoLibraryText();

            const std::string file = path.string();
            const std::string camera = stereo(reader) ? "left" : "camera";
            const logLevel level = startsAnyway(reader) ? logLevel::WARNING : logLevel::ERROR;
            std::string subject = "Calibration data for camera " + camera;
            if (damage.part == Part::GEOMETRY) {
                subject = startsAnyway(reader) ? "Stereo parameters" : "Stereo calibration data";
            }
            const std::string entry = (damage.part == Part::CAMERA) ? camera + "/" + damage.entry : damage.entry;
            switch (damage.part) {
            case Part::NOTHING:
                EXPECT_TRUE(started);
                if (reader == Reader::CALIBRATION) {
                    EXPECT_TRUE(logged(logLevel::INFO, "Loaded camera matrix and distortion coefficients for camera "
                                                       "camera from file: " +
                                                           file));
                } else if (reader == Reader::STEREO_CALIBRATION) {
                    EXPECT_TRUE(logged(logLevel::INFO, "Loaded stereo parameters from file: " + file));
                }
                break;
            case Part::CAMERA:
            case Part::GEOMETRY:
                if (damage.entry.empty()) {
                    EXPECT_TRUE(logged(level, subject + " not present in file: " + file));
                    break;
                }
                if (damage.found.empty()) {
                    const std::string line =
                        subject + " in file " + file + " cannot be used: '" + entry + "' is missing.";
                    EXPECT_TRUE(logged(level, line)) << line << "\n" << testing::PrintToString(module->messages(level));
                    EXPECT_FALSE(logged(level, "not present"));
                    break;
                }
                {
                    const std::string prefix =
                        subject + " in file " + file + " cannot be used: '" + entry + "': expected ";
                    const std::vector<std::string> messages = module->messages(level);
                    const auto said = std::ranges::find_if(messages, [&](const std::string &message) {
                        return message.starts_with(prefix) && message.find(damage.found) != std::string::npos &&
                               message.ends_with(".");
                    });
                    EXPECT_NE(said, messages.end()) << prefix << "... " << damage.found << "\n"
                                                    << testing::PrintToString(messages);
                    EXPECT_FALSE(logged(level, "not present"));
                }
                break;
            }
            if (damage.part != Part::NOTHING) {
                EXPECT_EQ(started, startsAnyway(reader));
                EXPECT_EQ(startsAnyway(reader), !module->recorded(logLevel::DEBUG, "Could not load calibration data."));
            }
            if (started) {
                module->step();
                EXPECT_TRUE(module->isRunning());
                if (startsAnyway(reader) && damage.part != Part::NOTHING) {
                    EXPECT_FALSE(module->node().getRelativeNode("info/").get<BOOL>("calibrated"));
                }
            }
        }
    }
}

// A lens calibrated at one image size describes no other: every reader of a lens uses an entry that states its size
// for inputs of that size only, and says which size the entry is for and which the input has, in its own words and at
// its own level (the calibration modules go on without the entry, the others do not start).
TEST_F(CalibrationFileTest, AnEntryServesInputsOfTheSizeItStatesInEveryReader) {
    const std::vector<cv::Size> sizes{SIZE, {640, 480}, {173, 130}, {SIZE.width, 130}, {173, SIZE.height}};
    for (const cv::Size &size : sizes) {
        for (const Reader reader : LENS_READERS) {
            SCOPED_TRACE(fmt::format("{:d} x {:d}, {:s}", size.width, size.height, nameOf(reader)));
            const fs::path path = directory.path() / "calibration.xml";
            std::ofstream(path, std::ios::trunc) << Contents{.size = size}.xml(reader);
            read(reader, path);

            const std::string camera = stereo(reader) ? "left" : "camera";
            std::string input = startsAnyway(reader) ? "input1" : "events";
            if (reader == Reader::STEREO_RECTIFICATION) {
                input = "camera0";
            }
            const std::string fact =
                fmt::format("; its entry is for {:d} x {:d} pixels, the input '{:s}' has {:d} x {:d}.", size.width,
                            size.height, input, SIZE.width, SIZE.height);
            std::string line = "Size of camera " + camera + " does not match image size in calibration file: ";
            if (startsAnyway(reader)) {
                line = "Calibration data for camera " + camera + " not present in file: ";
            }
            const logLevel level = startsAnyway(reader) ? logLevel::WARNING : logLevel::ERROR;
            const bool served = size == SIZE;
            EXPECT_EQ(logged(level, line + path.string() + fact), !served);
            EXPECT_EQ(started, served || startsAnyway(reader));
            if (startsAnyway(reader)) {
                EXPECT_EQ(logged(logLevel::INFO, "Loaded camera matrix and distortion coefficients for camera " +
                                                     camera + " from file: " + path.string()),
                          served);
            }
            if (started) {
                module->step();
                EXPECT_TRUE(module->isRunning());
                if (!served) {
                    EXPECT_FALSE(module->node().getRelativeNode("info/").get<BOOL>("calibrated"));
                }
            }
        }
    }
}

// A leading "~" is the home directory for every reader, and the lines about the file name it in full; another
// account's home directory ("~name") is refused with a line that names the text.
TEST_F(CalibrationFileTest, TildeIsTheHomeDirectoryForEveryReader) {
    const ek::test::ScopedHome home(directory.path());
    for (const Reader reader : {Reader::UNDISTORT, Reader::STEREO_RECTIFICATION, Reader::CALIBRATION,
                                Reader::STEREO_CALIBRATION, Reader::COLOR_CALIBRATION}) {
        SCOPED_TRACE(nameOf(reader));
        if (reader == Reader::COLOR_CALIBRATION) {
            read(reader, "~/absent.yml");
            EXPECT_TRUE(logged(logLevel::WARNING, "Color calibration file '" +
                                                      (directory.path() / "absent.yml").string() +
                                                      "' cannot be opened: no such file."));
        } else {
            const fs::path path = directory.path() / "sound.xml";
            std::ofstream(path, std::ios::trunc) << Contents().xml(reader);
            read(reader, "~/sound.xml");
            EXPECT_TRUE(started);
            EXPECT_TRUE(module->messages(logLevel::ERROR).empty())
                << testing::PrintToString(module->messages(logLevel::ERROR));
            if (startsAnyway(reader)) {
                EXPECT_TRUE(logged(logLevel::INFO, (stereo(reader) ? "Loaded stereo parameters from file: "
                                                                   : "Loaded camera matrix and distortion coefficients "
                                                                     "for camera camera from file: ") +
                                                       path.string()));
            }
        }

        read(reader, "~bob/sound.xml");
        EXPECT_TRUE(logged((reader == Reader::COLOR_CALIBRATION) ? logLevel::WARNING : logLevel::ERROR,
                           "Path '~bob/sound.xml' starts with '~bob': only '~' and '~/'"));
        EXPECT_EQ(started, startsAnyway(reader) || reader == Reader::COLOR_CALIBRATION);
        EXPECT_FALSE(fs::exists(fs::current_path() / "~bob"));
    }
}

} // namespace
