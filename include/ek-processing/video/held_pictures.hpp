#pragma once

// The pictures an encoder holds back before it gives them out (its look-ahead, its B-frames, the pictures its frame
// threads share out) are all encoded by the stop, however little time the stop has. For large pictures their number is
// bounded by their pixels, through the encoder's own options, so that a stop costs about as much at any picture size.
// Include only where FFmpeg is linked (ek_ffmpeg): its headers come with this one.

#include "ek-processing/video/video_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ek::video {

// The pixels of the pictures an encoder may hold back together: 4 pictures of 4000x3000, 23 of 1920x1080.
constexpr int64_t HELD_PIXELS = 48'000'000;

// How many pictures of width x height an encoder may hold back: at least one.
inline int heldPictures(const int width, const int height) noexcept {
    const int64_t pixels = std::max<int64_t>(1, int64_t{width} * int64_t{height});
    return static_cast<int>(std::clamp<int64_t>(HELD_PIXELS / pixels, 1, 1'000'000));
}

// One option that bounds what an encoder holds back: set on the codec context, on the encoder's private options, or as
// one key of a private option that holds a "key=value:key=value" list of the encoder library's own parameters.
struct HeldPicturesOption {
    enum class Target { CONTEXT, PRIVATE, PARAMETER };
    Target target;
    // The name the user and the log know; a parameter's list option for PARAMETER.
    std::string name;
    std::string value;
    // FFmpeg's name of a context option where it differs from `name`; a parameter's key for PARAMETER.
    std::string key;
};

// An encoder's look-ahead in its own options, for `pictures` held back at most (never more than with the module's
// preset, which holds `unbounded` pictures at most), or its least.
struct HeldPicturesRule {
    std::string_view encoder;
    // What the encoder holds back with the preset and `threads` frame threads; fewer pictures allowed take the rule.
    int (*unbounded)(int threads);
    // The fewest it holds back, with every option below at its least.
    int least;
    std::vector<HeldPicturesOption> (*options)(int pictures);
};

inline const std::vector<HeldPicturesRule> &heldPicturesRules() {
    using Target = HeldPicturesOption::Target;
    static const std::vector<HeldPicturesRule> rules{
        // Slice threads share out each picture instead of holding one picture per thread; trellis B-frame
        // decisions (slower presets) would hold back more than the look-ahead.
        {"libx264", [](const int threads) { return 34 + threads; }, 1,
         [](const int pictures) {
             const int lookAhead = std::min(pictures - 1, 30);
             return std::vector<HeldPicturesOption>{
                 {Target::CONTEXT, "thread_type", "slice", ""},
                 {Target::PRIVATE, "rc-lookahead", std::to_string(lookAhead), ""},
                 {Target::CONTEXT, "max_b_frames", std::to_string(std::min(lookAhead, 3)), "bf"},
                 {Target::PRIVATE, "b_strategy", "1", ""},
             };
         }},
        // One frame thread, the picture shared out in rows; the look-ahead must be longer than the B-frames, and
        // without it the tree of references that uses it is off.
        {"libx265", [](const int /*threads*/) { return 28; }, 0,
         [](const int pictures) {
             const int bFrames = (pictures < 4) ? 0 : std::min(4, (pictures - 4) / 2);
             const int lookAhead = (pictures < 4) ? 0 : std::min(15, pictures - 3 - bFrames);
             std::vector<HeldPicturesOption> options{
                 {Target::PARAMETER, "x265-params", "1", "frame-threads"},
                 {Target::PARAMETER, "x265-params", std::to_string(lookAhead), "rc-lookahead"},
                 {Target::PARAMETER, "x265-params", std::to_string(bFrames), "bframes"},
             };
             if (lookAhead == 0) {
                 options.push_back({Target::PARAMETER, "x265-params", "0", "cutree"});
             }
             return options;
         }},
        {"libvpx-vp9", [](const int /*threads*/) { return 24; }, 0,
         [](const int pictures) {
             return std::vector<HeldPicturesOption>{
                 {Target::PRIVATE, "lag-in-frames", std::to_string(pictures + 1), ""}};
         }},
        {"libaom-av1", [](const int /*threads*/) { return 34; }, 0,
         [](const int pictures) {
             return std::vector<HeldPicturesOption>{
                 {Target::PRIVATE, "lag-in-frames", std::to_string(pictures + 1), ""}};
         }},
        // Without reordering, the look-ahead of its decisions is all it holds back, and three pictures more.
        {"librav1e", [](const int /*threads*/) { return 50; }, 4,
         [](const int pictures) {
             return std::vector<HeldPicturesOption>{
                 {Target::PARAMETER, "rav1e-params", "true", "low_latency"},
                 {Target::PARAMETER, "rav1e-params", std::to_string(std::max(1, pictures - 3)), "rdo_lookahead_frames"},
             };
         }},
        // Its random-access structure holds back a whole group of pictures; the low-delay one three.
        {"libsvtav1", [](const int /*threads*/) { return 70; }, 3,
         [](const int /*pictures*/) {
             return std::vector<HeldPicturesOption>{{Target::PARAMETER, "svtav1-params", "1", "pred-struct"}};
         }},
    };
    return rules;
}

inline const HeldPicturesRule *heldPicturesRule(const std::string_view encoder) {
    const std::vector<HeldPicturesRule> &rules = heldPicturesRules();
    const auto rule = std::find_if(rules.begin(), rules.end(),
                                   [encoder](const HeldPicturesRule &entry) { return entry.encoder == encoder; });
    return (rule == rules.end()) ? nullptr : &*rule;
}

namespace detail {

// Adds the `parameters` (key, value) to the parameter list option `name` of `object` and sets the list once; a list
// that names one of the keys already is the user's look-ahead, kept as it is.
inline void addParameters(void *object, const std::string &name,
                          const std::vector<std::pair<std::string, std::string>> &parameters) {
    AVDictionary *list = nullptr;
    const std::unique_ptr<AVDictionary *, void (*)(AVDictionary **)> ownedList(&list, av_dict_free);
    char *text = nullptr;
    const std::unique_ptr<char *, void (*)(char **)> ownedText(&text, [](char **pointer) { av_freep(pointer); });
    if (av_opt_get_dict_val(object, name.c_str(), 0, &list) < 0) {
        throw std::runtime_error(fmt::format("Failed to read option '{}'.", name));
    }
    for (const auto &parameter : parameters) {
        if (av_dict_get(list, parameter.first.c_str(), nullptr, 0) != nullptr) {
            return;
        }
    }
    for (const auto &[key, value] : parameters) {
        av_dict_set(&list, key.c_str(), value.c_str(), 0);
    }
    if (av_dict_get_string(list, &text, '=', ':') < 0) {
        throw std::runtime_error(fmt::format("Failed to read option '{}'.", name));
    }
    avSetOption(object, name, text);
}

} // namespace detail

// Sets the options of `context` (not opened yet) under which its encoder holds back at most `pictures` pictures, or the
// least it can, when its preset would hold back more. Options named in `given` (those the user set), and a parameter
// list that names one of the rule's keys, are kept as they are. True when the encoder has a rule and needed it.
inline bool boundHeldPictures(AVCodecContext *context, const int pictures, const std::set<std::string> &given) {
    const HeldPicturesRule *rule = heldPicturesRule(context->codec->name);
    if (rule == nullptr) {
        return false;
    }
    const int threads =
        (context->thread_count > 0) ? context->thread_count : static_cast<int>(std::thread::hardware_concurrency());
    if (pictures >= rule->unbounded(threads)) {
        return false;
    }
    std::vector<std::pair<std::string, std::string>> parameters;
    std::string parameterList;
    for (const HeldPicturesOption &option : rule->options(pictures)) {
        using Target = HeldPicturesOption::Target;
        if (option.target == Target::PARAMETER) {
            parameterList = option.name;
            parameters.emplace_back(option.key, option.value);
        } else if (given.count(option.name) == 0) {
            if (option.target == Target::CONTEXT) {
                avSetOption(context, option.name, option.value, option.key.empty() ? nullptr : option.key.c_str());
            } else {
                avSetOption(context->priv_data, option.name, option.value);
            }
        }
    }
    if (!parameters.empty()) {
        detail::addParameters(context->priv_data, parameterList, parameters);
    }
    return true;
}

} // namespace ek::video
