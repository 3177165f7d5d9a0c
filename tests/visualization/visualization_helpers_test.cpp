// The visualisation modules' pure helpers: colour options read as RRGGBB with the standard string-to-integer
// conversion, the window's place on the screen, the letterbox fit of a frame in the window and the display's limit
// of the frame window's texture.

#include "texture_limit.hpp"
#include "window_geometry.hpp"

#include "ek-processing/visualization/hex_color.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ek::ColorBGR;
using ek::PixelRect;

TEST(HexColor, ReadsRRGGBBIntoBlueGreenRed) {
    struct Case {
        std::string text;
        ColorBGR expected;
    };
    const std::vector<Case> cases{
        {"FFFFFF", {255, 255, 255}},
        {"005DB7", {0xB7, 0x5D, 0x00}},
        {"2B2B2B", {0x2B, 0x2B, 0x2B}},
        {"00ff00", {0, 255, 0}},
        {"FF0000", {0, 0, 255}},
        // The pair "-1" converts to -1, outside a byte.
        {"-1FFFF", {255, 255, 0}},
        // Conversion stops at the first character that is no hexadecimal digit.
        {"1G2H3I", {3, 2, 1}},
        // Leading white space and a plus sign are part of the standard conversion.
        {" F+A0C", {0x0C, 0x0A, 0x0F}},
        {"-0-0-0", {0, 0, 0}},
    };
    for (const Case &testCase : cases) {
        EXPECT_EQ(ek::parseHexColor("color", testCase.text), testCase.expected) << testCase.text;
    }
}

// A pair without a digit, or a text of another length, is refused with an error naming the option and the value.
TEST(HexColor, RefusesWhatItCannotReadNamingTheOptionAndTheValue) {
    const std::vector<std::string> texts{"GGGGGG", "FFFFGG", "GG0000",  "00  00",   "#FFFFF",
                                         "",       "FFFFF",  "#FFFFFF", "FFFFFFFF", std::string("\tGG\n00", 6)};
    for (const std::string &text : texts) {
        try {
            (void)ek::parseHexColor("positiveColor", text);
            ADD_FAILURE() << text << " was accepted";
        } catch (const std::invalid_argument &error) {
            EXPECT_EQ(error.what(), "Option positiveColor: cannot read '" + ek::printable(text) +
                                        "' as a colour (six hexadecimal digits RRGGBB are needed).")
                << text;
        }
    }
}

TEST(WindowGeometry, PlacementInPerCentOfTheScreen) {
    struct Case {
        int32_t screenWidth;
        int32_t screenHeight;
        float x;
        float y;
        float width;
        float height;
        PixelRect expected;
    };
    const std::vector<Case> cases{
        // Default options on a full-HD screen.
        {1920, 1080, 0, 0, 20, 20, {0, 0, 384, 216}},
        {1920, 1080, 50, 50, 20, 20, {960, 540, 384, 216}},
        {1920, 1080, 0, 0, 100, 100, {0, 0, 1920, 1080}},
        // Truncated toward zero: 1024 * 0.2 = 204.8, 768 * 0.333 = 255.74.
        {1024, 768, 0, 0, 20, 33.3f, {0, 0, 204, 255}},
        {1366, 768, 33.3f, 66.6f, 2, 2, {454, 511, 27, 15}},
        // A display mode that could not be read is all zero.
        {0, 0, 50, 50, 20, 20, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ek::windowPlacement(c.screenWidth, c.screenHeight, c.x, c.y, c.width, c.height), c.expected)
            << c.screenWidth << "x" << c.screenHeight << " " << c.x << "," << c.y << " " << c.width << "x" << c.height;
    }
}

TEST(WindowGeometry, LetterboxKeepsTheAspectRatioAndCentres) {
    struct Case {
        int32_t cols;
        int32_t rows;
        int32_t areaWidth;
        int32_t areaHeight;
        PixelRect expected;
    };
    const std::vector<Case> cases{
        // Too wide a window: bars left and right.
        {640, 480, 384, 216, {48, 0, 288, 216}},
        // Too tall a window: bars above and below.
        {640, 480, 384, 400, {0, 56, 384, 288}},
        // Exactly in proportion: the whole area.
        {640, 480, 384, 288, {0, 0, 384, 288}},
        {1920, 1080, 384, 216, {0, 0, 384, 216}},
        // Smaller images are scaled up.
        {160, 60, 640, 480, {0, 120, 640, 240}},
        // Odd leftovers round the offset down.
        {100, 100, 301, 200, {50, 0, 200, 200}},
        // Before the first configuration the area is empty.
        {640, 480, 0, 0, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ek::letterbox(c.cols, c.rows, c.areaWidth, c.areaHeight), c.expected)
            << c.cols << "x" << c.rows << " in " << c.areaWidth << "x" << c.areaHeight;
    }
}

TEST(WindowGeometry, EmptyImageHasNoPlace) {
    EXPECT_EQ(ek::letterbox(0, 480, 384, 216), PixelRect{});
    EXPECT_EQ(ek::letterbox(640, 0, 384, 216), PixelRect{});
}

// Frames larger than the renderer's largest texture, in either direction, are refused naming both sizes; a renderer
// that states no limit (0) takes any size.
TEST(TextureLimit, FramesLargerThanTheRendererTakesAreNamedWithTheLimit) {
    struct Case {
        int32_t width, height, maxWidth, maxHeight;
        bool refused;
    };
    const std::vector<Case> cases{
        {640, 480, 16384, 16384, false},  {16384, 16384, 16384, 16384, false}, {16385, 480, 16384, 16384, true},
        {640, 16385, 16384, 16384, true}, {20000, 20000, 16384, 16384, true},  {20000, 480, 8192, 16384, true},
        {20000, 20000, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const std::string problem = ek::textureLimitProblem(c.width, c.height, c.maxWidth, c.maxHeight);
        if (c.refused) {
            EXPECT_EQ(problem, "Failed to create texture. Frames of " + std::to_string(c.width) + " × " +
                                   std::to_string(c.height) + " px exceed the display's limit of " +
                                   std::to_string(c.maxWidth) + " × " + std::to_string(c.maxHeight) + " px.");
        } else {
            EXPECT_EQ(problem, "");
        }
    }
}

} // namespace
