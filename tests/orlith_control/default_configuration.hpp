/*
 * Supplies one complete configuration that passes validation, built afresh on each call. Tests
 * take it as a known good start and change single fields, so a refusal can be traced to the
 * changed field. Its values also feed the golden register log, so changing one here means
 * recomputing the expected words there.
 */
#pragma once

// The camera's default sensor configuration (its event-threshold map included), the starting point of the
// configuration tests.

#include <orlith_control/orlith_configuration.hpp>

#include <chrono>

namespace ek::test {

// Returns by value, so a caller may alter its copy without affecting other tests.
inline orlith_control::OrlithConfiguration defaultOrlithConfiguration() {
    using namespace std::chrono_literals;
    using orlith_control::PeMode;
    // Designated initializers must follow the declaration order of the struct. The 19 intervals
    // join without gap or overlap from 0 to 255, and the 10000us exposure fits the 33333us frame
    // at 30 fps.
    return {
        .methodSelect = 2,
        .iFrameRoi = {0, 59, 0, 79},
        .pFrameRoi = {0, 59, 0, 79},
        .iFrameMode = PeMode::wavelet,
        .pFrameMode = PeMode::wavelet_motion,
        .pToIRatio = 30,
        .methodParameter = 128,
        .eventThresholds = {{0, 3, 3},
                            {4, 8, 4},
                            {9, 14, 5},
                            {15, 21, 6},
                            {22, 29, 7},
                            {30, 39, 8},
                            {40, 49, 9},
                            {50, 61, 10},
                            {62, 74, 11},
                            {75, 88, 12},
                            {89, 103, 13},
                            {104, 119, 14},
                            {120, 136, 15},
                            {137, 154, 16},
                            {155, 174, 17},
                            {175, 194, 18},
                            {195, 216, 19},
                            {217, 239, 20},
                            {240, 255, 21}},
        .iFrameCoefficients = {{1, 1, 2, 2, 3, 6, 10}},
        .pFrameCoefficients = {{0, 1, 2, 2, 4, 4, 8}},
        .fps = 30.0,
        .exposure = 10000us,
        .startRow = 3,
        .dataMuxSelect0 = 0,
        .dataMuxSelect1 = 1,
        .evenBias = 0,
        .oddBias = 0,
        .mipiDataType = 42,
        .mipiVirtualChannel = 0,
        .virtualFrameSize = 6144,
        .ulpsexit = 0us,
        .sysclken = 0us,
    };
}

} // namespace ek::test
