// The calibration files as every module that reads one meets them, through the one loader they share: damaged files
// (nested deep enough to exhaust a parser's stack, truncated, too large, not files at all) refused by the
// undistortion, stereo rectification, calibration (one camera and a stereo pair) and colour calibration modules, each
// in its own words with the reason beside them; entries missing, or there but describing no usable lens, each said
// with what is wrong; none of them stopping a module with the image library's text; a leading "~" read alike by all
// of them; and the nesting count, from which no comment, string, escape or tag hides a level, in any format.

#include "module_harness.hpp"
#include "scoped_home.hpp"
#include "temporary_directory.hpp"

#include "ek-processing/calibration/storage_file.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ek::logLevel;
using ek::test::ModuleHarness;
using namespace ek::Config;

// Far deeper than any parser's stack takes, on any thread.
constexpr size_t DEEP = 50'000;

struct Nesting {
    const char *name;
    // The document with its levels nested `depth` deep.
    std::function<std::string(size_t depth)> document;
    // Deep enough for the check; the indentation of block levels makes a document grow with the square of its depth.
    size_t deep = DEEP;
};

std::string repeated(const std::string &text, size_t count) {
    std::string result;
    result.reserve(text.size() * count);
    for (size_t i = 0; i < count; i++) {
        result += text;
    }
    return result;
}

// Levels that open with `open` and close with `close` around a value, between a head and a tail.
std::function<std::string(size_t)> levels(std::string head, std::string open, std::string close, std::string tail) {
    return [=](size_t depth) { return head + repeated(open, depth) + "1" + repeated(close, depth) + tail; };
}

const std::string XML_HEAD = "<?xml version=\"1.0\"?>\n<opencv_storage>\n";
const std::string XML_TAIL = "\n</opencv_storage>\n";
const std::string YAML_HEAD = "%YAML:1.0\n---\na: ";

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
    {"YAML block maps",
     [](size_t depth) {
         std::string text = "%YAML:1.0\n---\n";
         for (size_t level = 0; level < depth; level++) {
             text += std::string(level, ' ') + "k:\n";
         }
         return text + std::string(depth, ' ') + "v: 1\n";
     },
     200},
    {"JSON arrays", levels("{\"a\": ", "[", "]", "}\n")},
    {"JSON closing brackets in strings", levels("{\"a\": ", "[\"]]\", \"\\\"]]\", ", "]", "}\n")},
    {"JSON closing brackets in comments", levels("{\"a\": ", "[ // ]]\n /* ]] */ ", "]", "}\n")},
};

TEST(StorageNestingTest, LevelsCountWhateverHidesTheirEnds) {
    ek::test::TemporaryDirectory directory("nesting");
    const fs::path path = directory.path() / "nested.yml";
    for (const Nesting &nesting : NESTINGS) {
        SCOPED_TRACE(nesting.name);
        // The construct itself is a document the image library reads.
        std::ofstream(path, std::ios::trunc) << nesting.document(3);
        const auto shallow = ek::calibration::readStorage(path);
        EXPECT_TRUE(shallow.has_value()) << shallow.error().reason;

        std::ofstream(path, std::ios::trunc) << nesting.document(nesting.deep);
        const auto deep = ek::calibration::readStorage(path);
        ASSERT_FALSE(deep.has_value());
        EXPECT_FALSE(deep.error().unopened);
        EXPECT_TRUE(deep.error().reason.starts_with("nested deeper than 64 levels at line ")) << deep.error().reason;
    }

    // The bound itself, where the document's own element is the first level; and where the first too deep one is.
    const auto read = [&](const std::string &text) {
        std::ofstream(path, std::ios::trunc) << text;
        return ek::calibration::readStorage(path);
    };
    EXPECT_TRUE(read(levels(XML_HEAD, "<a>", "</a>", XML_TAIL)(63)).has_value());
    EXPECT_EQ(read(levels(XML_HEAD, "<a>\n", "</a>", XML_TAIL)(64)).error().reason,
              "nested deeper than 64 levels at line 66");
    EXPECT_TRUE(read(levels("{\"a\": ", "[", "]", "}\n")(63)).has_value());
    EXPECT_FALSE(read(levels("{\"a\": ", "[", "]", "}\n")(64)).has_value());
}

// A format as the generator below writes it: a document around one value, and the ends of one level of it.
struct Format {
    const char *name;
    std::string head;
    std::string tail;
    std::string open;
    std::string close;
};

const std::vector<Format> FORMATS{
    {"YAML", "%YAML:1.0\n---\nk: [", "]\n", "[", "]"},
    {"YAML maps", "%YAML:1.0\n---\nk: [", "]\n", "{ b: ", " }"},
    {"JSON", "{\"k\": [", "]}\n", "[", "]"},
    {"JSON objects", "{\"k\": [", "]}\n", "{\"b\": ", "}"},
    {"XML", XML_HEAD + "<k>", "</k>" + XML_TAIL, "<a>", "</a>"},
};

// What a scan might take for the start of a comment, a string, an escape, a tag or a directive, and line ends.
const std::vector<std::string> CONSTRUCTS{"#",  "\"",        "'",       "\\", ":",    ",",  "!",    "&",  "*",   "?",
                                          "|",  ">",         "\n",      "%",  "\r\n", "''", "\\\"", "//", "/*",  "<!--",
                                          "<?", "<![CDATA[", "<a x=\"", "- ", "{ ",   "[ ", "]",    "}",  "</a>"};

// How deep the library nests what it read, the document's own map counting as the first level.
size_t nestingOf(const cv::FileNode &node) {
    if (!node.isMap() && !node.isSeq()) {
        return 0;
    }
    size_t deepest = 0;
    for (const cv::FileNode &child : node) {
        deepest = std::max(deepest, nestingOf(child));
    }
    return deepest + 1;
}

// Each construct in front of a run of levels, and before the end of every level, in each format; YAML's block
// collections after each. The count refuses whatever may nest too deeply, and what it lets through the library reads
// no deeper than the count allows: whatever the construct hides from a scan, no level escapes the count.
TEST(StorageNestingTest, NoConstructHidesALevelFromTheCount) {
    constexpr size_t LEVELS = 1000;
    ek::test::TemporaryDirectory directory("nesting-constructs");
    const fs::path path = directory.path() / "nested";
    // `nested`: the library would nest it LEVELS deep, so the count must refuse it.
    const auto check = [&](const std::string &text, bool nested) {
        std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
        const auto storage = ek::calibration::readStorage(path);
        if (!storage) {
            EXPECT_FALSE(storage.error().unopened);
            EXPECT_TRUE(!nested || storage.error().reason.starts_with("nested deeper than 64 levels"))
                << storage.error().reason;
            return;
        }
        EXPECT_FALSE(nested);
        EXPECT_LE(nestingOf(storage->root()), ek::calibration::MAX_STORAGE_NESTING);
    };
    for (const Format &format : FORMATS) {
        for (const std::string &construct : CONSTRUCTS) {
            SCOPED_TRACE(fmt::format("{:s}, {:?}", format.name, construct));
            // As a value's text ("a#b") or as what the construct starts.
            for (const std::string &prefix : {"a" + construct + "b, ", construct}) {
                check(format.head + prefix + repeated(format.open, LEVELS) + "1" + repeated(format.close, LEVELS) +
                          format.tail,
                      true);
            }
            // The end after the construct ends its level only where the library reads it so.
            for (const std::string &filler : {"a" + construct, construct, "1" + construct}) {
                check(format.head + repeated(format.open + filler + format.close, LEVELS) + "1" +
                          repeated(format.close, LEVELS) + format.tail,
                      false);
            }
        }
    }

    for (const std::string &construct : CONSTRUCTS) {
        SCOPED_TRACE(fmt::format("YAML blocks, {:?}", construct));
        const std::string head = "%YAML:1.0\n---\nk: a" + construct + "\n";
        std::string indented = head;
        for (size_t level = 0; level < 100; level++) {
            indented += std::string(level, ' ') + "k" + construct + ":\n";
        }
        check(indented + std::string(100, ' ') + "v: 1\n", false);
        check(head + "l:\n  " + repeated("- ", LEVELS) + "1\n", true);
        check(head + repeated("l: ", LEVELS) + "1\n", true);
    }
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
            text += fmt::format("<image_width>{1}</image_width><image_height>{2}</image_height></{0}>\n", ids[i],
                                SIZE.width, SIZE.height);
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
    const std::string nested = "nested deeper than 64 levels at line ";
    const std::string unreadable = "not a readable OpenCV file storage document (XML, YAML or JSON)";
    const std::vector<Damage> damages{
        {"deep XML", text(levels(XML_HEAD, "<a>", "</a>", XML_TAIL)(DEEP)), nested + "3", false},
        {"deep YAML", text(levels(YAML_HEAD, "[", "]", "\n")(2 * DEEP)), nested + "3", false},
        {"deep JSON", text(levels("{\"a\": ", "{\"b\": ", "}", "}\n")(DEEP)), nested + "1", false},
        {"truncated", text(truncated.substr(0, truncated.find("</data>"))),
         unreadable + "; the parser stops at line 4: ", false},
        // Where the parser would read beyond the end.
        {"cut short after an attribute's sign", text(truncated.substr(0, truncated.find("type_id=") + 8) + "\n"),
         "cut short within a tag at line 4", false},
        {"a NUL byte", text(XML_HEAD + "<camera x=" + std::string(1, '\0') + "\"1\">1</camera>" + XML_TAIL),
         "a NUL byte at line 3", false},
        {"empty", text(""), unreadable, false},
        {"larger than allowed",
         [](const fs::path &path) {
             std::ofstream file(path, std::ios::trunc);
             file << XML_HEAD << std::string(ek::calibration::MAX_STORAGE_BYTES, ' ') << XML_TAIL;
         },
         "larger than 16 MiB", false},
        {"a folder", [](const fs::path &path) { fs::create_directory(path); }, "not a regular file", true},
        {"missing", nullptr, "no such file", true},
    };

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
                // One line that names the file and says why.
                const std::vector<std::string> warnings = module->messages(logLevel::WARNING);
                ASSERT_EQ(warnings.size(), 1U);
                const std::string said = damage.unopened
                                             ? "Color calibration file '" + path.string() + "' cannot be opened: "
                                             : "Invalid color calibration file '" + path.string() + "': ";
                EXPECT_TRUE(warnings[0].starts_with(said + damage.reason)) << warnings[0];
                EXPECT_EQ(warnings[0].find('\n'), std::string::npos) << warnings[0];
                EXPECT_EQ(module->messages(logLevel::ERROR), std::vector<std::string>{"Could not open calibration."});
                EXPECT_TRUE(module->isRunning());
                continue;
            }
            const std::string kind = stereo(reader) ? "stereo" : "camera";
            EXPECT_TRUE(
                logged(logLevel::ERROR, "Impossible to load the " + kind + " calibration file: " + path.string()));
            EXPECT_TRUE(logged(logLevel::ERROR, "Calibration file '" + path.string() + "': " + damage.reason));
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

// Entries missing are "not present"; entries that are there but that no lens can be made of say which entry, what it
// should hold and what it holds, in every reader's words; none of them stops a module with the image library's text.
TEST_F(CalibrationFileTest, EntriesThatCannotBeUsedSayWhatIsWrong) {
    enum class Part { NOTHING, CAMERA, GEOMETRY };
    struct Damage {
        const char *name;
        Contents contents;
        Part part;
        // The entry and what the file holds instead; empty for an entry not there.
        std::string entry;
        std::string found;
    };
    const std::string K = "camera_matrix";
    const std::string D = "distortion_coefficients";
    const auto cameraMatrix = [](const std::string &data) { return matrixXml("camera_matrix", 3, 3, data); };
    const auto distortion = [](const std::string &data) { return matrixXml("distortion_coefficients", 5, 1, data); };
    const std::vector<Damage> damages{
        {"sound", {}, Part::NOTHING, "", ""},
        {"no distortion coefficients", {.distortion = ""}, Part::CAMERA, "", ""},
        {"no entry for the camera", {.firstCamera = false}, Part::CAMERA, "", ""},
        {"no translation", {.translation = ""}, Part::GEOMETRY, "", ""},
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
