// ek_tarin: the sensor biases of the detected family as options under `bias/`. The options start at what the camera
// holds after opening; every change under `bias/` sends the family's whole set again, in the order below.

#include "tarin_module.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

namespace ek_runtime {

namespace {

using Device = ek::io::camera::TARIN;
using ek::ConfigOption;

// Pairs the name stem used in the option keys with the enumerator the device calls take. N has to
// equal the number of rows: a surplus row does not compile, while a missing one leaves a pair with
// an empty name, which would still be turned into an option.
template <typename Bias, size_t N>
using BiasList = std::array<std::pair<std::string_view, Bias>, N>;

using T240 = Device::Tarin240BiasCF;
// Each row becomes two options, so "Diff" gives `bias/DiffCoarse` and `bias/DiffFine`, and the 18
// rows give 36 options. The names are part of the option keys, so renaming one changes the key
// clients and stored configurations use. Row order is the order in which configBias sends the
// biases.
constexpr BiasList<T240, 18> TARIN240_COARSE_FINE{{
    {"Diff", T240::Diff},
    {"On", T240::On},
    {"Off", T240::Off},
    {"ApsCascode", T240::ApsCascode},
    {"DiffCascode", T240::DiffCascode},
    {"ApsReadoutSourceFollower", T240::ApsReadoutSourceFollower},
    {"LocalBuffer", T240::LocalBuffer},
    {"PixelInverter", T240::PixelInverter},
    {"Photoreceptor", T240::Photoreceptor},
    {"PhotoreceptorSourceFollower", T240::PhotoreceptorSourceFollower},
    {"Refractory", T240::Refractory},
    {"AERPullDown", T240::AERPullDown},
    {"LCOLTimeout", T240::LCOLTimeout},
    {"AERPullUpX", T240::AERPullUpX},
    {"AERPullUpY", T240::AERPullUpY},
    {"PadFollower", T240::PadFollower},
    {"ApsOverflowLevel", T240::ApsOverflowLevel},
    {"BiasBuffer", T240::BiasBuffer},
}};

using T346V = Device::Tarin346BiasVDAC;
// Voltage biases have one value each and become one option under the bare name, such as
// `bias/ApsCascode`. A name may be of a different kind in another family: `ApsOverflowLevel` is a
// voltage here but a coarse/fine pair in the list for the 240.
constexpr BiasList<T346V, 5> TARIN346_VOLTAGE{{
    {"ApsOverflowLevel", T346V::ApsOverflowLevel},
    {"ApsCascode", T346V::ApsCascode},
    {"ADCReferenceHigh", T346V::ADCReferenceHigh},
    {"ADCReferenceLow", T346V::ADCReferenceLow},
    {"ADCTestVoltage", T346V::ADCTestVoltage},
}};

using T346 = Device::Tarin346BiasCF;
// Together with the five voltages above this makes 5 + 19 × 2 = 43 options for the family.
constexpr BiasList<T346, 19> TARIN346_COARSE_FINE{{
    {"LocalBuffer", T346::LocalBuffer},
    {"PadFollower", T346::PadFollower},
    {"Diff", T346::Diff},
    {"On", T346::On},
    {"Off", T346::Off},
    {"PixelInverter", T346::PixelInverter},
    {"Photoreceptor", T346::Photoreceptor},
    {"PhotoreceptorSourceFollower", T346::PhotoreceptorSourceFollower},
    {"Refractory", T346::Refractory},
    {"ReadoutBuffer", T346::ReadoutBuffer},
    {"ApsReadoutSourceFollower", T346::ApsReadoutSourceFollower},
    {"ADCComparator", T346::ADCComparator},
    {"COLSelectLow", T346::COLSelectLow},
    {"DACBuffer", T346::DACBuffer},
    {"LCOLTimeout", T346::LCOLTimeout},
    {"AERPullDown", T346::AERPullDown},
    {"AERPullUpX", T346::AERPullUpX},
    {"AERPullUpY", T346::AERPullUpY},
    {"BiasBuffer", T346::BiasBuffer},
}};

using CV = Device::CTarinBiasVDAC;
constexpr BiasList<CV, 8> CTARIN_VOLTAGE{{
    {"ApsCascode", CV::ApsCascode},
    {"OVG1Low", CV::OVG1Low},
    {"OVG2Low", CV::OVG2Low},
    {"TX2OVG2High", CV::TX2OVG2High},
    {"Gnd07", CV::Gnd07},
    {"ADCTestVoltage", CV::ADCTestVoltage},
    {"ADCReferenceHigh", CV::ADCReferenceHigh},
    {"ADCReferenceLow", CV::ADCReferenceLow},
}};

using CCF = Device::CTarinBiasCF;
// With the eight voltages and the three switches added in configBiasCreateDynamic, this family has
// 8 + 22 × 2 + 3 = 55 options.
constexpr BiasList<CCF, 22> CTARIN_COARSE_FINE{{
    {"LocalBuffer", CCF::LocalBuffer},
    {"PadFollower", CCF::PadFollower},
    {"PixelInverter", CCF::PixelInverter},
    {"Diff", CCF::Diff},
    {"On", CCF::On},
    {"Off", CCF::Off},
    {"Photoreceptor", CCF::Photoreceptor},
    {"PhotoreceptorSourceFollower", CCF::PhotoreceptorSourceFollower},
    {"Refractory", CCF::Refractory},
    {"ArrayBiasBuffer", CCF::ArrayBiasBuffer},
    {"ArrayLogicBuffer", CCF::ArrayLogicBuffer},
    {"FallTime", CCF::FallTime},
    {"RiseTime", CCF::RiseTime},
    {"ReadoutBuffer", CCF::ReadoutBuffer},
    {"ApsReadoutSourceFollower", CCF::ApsReadoutSourceFollower},
    {"ADCComparator", CCF::ADCComparator},
    {"DACBuffer", CCF::DACBuffer},
    {"LCOLTimeout", CCF::LCOLTimeout},
    {"AERPullDown", CCF::AERPullDown},
    {"AERPullUpX", CCF::AERPullUpX},
    {"AERPullUpY", CCF::AERPullUpY},
    {"BiasBuffer", CCF::BiasBuffer},
}};

// The three family tests exclude each other, so the order in which they are asked does not matter.
// A model that matches none of them, such as 3 or 4, gets no bias options and has no biases sent.
bool isTarin240(const int32_t model) {
    return model < 3;
}
bool isTarin346(const int32_t model) {
    return model == 5 || model == 6;
}
bool isCTarin(const int32_t model) {
    return model == 7;
}

} // namespace

// The pair is coarse first, fine second. For "Diff" and {4, 39} this declares `bias/DiffCoarse`
// starting at 4 and `bias/DiffFine` starting at 39.
void TARIN::addCoarseFineOptions(const std::string_view name, const std::pair<uint8_t, uint8_t> values) {
    config.add(fmt::format("bias/{}Coarse", name),
               ConfigOption::intOption(fmt::format("{} bias coarse value.", name), values.first, 0, 7));
    config.add(fmt::format("bias/{}Fine", name),
               ConfigOption::intOption(fmt::format("{} bias fine value.", name), values.second, 0, 255));
}

// Reads back the two options that addCoarseFineOptions declares. The keys lack the `bias/` prefix
// because a snapshot is addressed by the keys inside the group's node. The declared ranges, 0 to 7
// and 0 to 255, fit uint8_t, so the casts lose nothing.
std::pair<uint8_t, uint8_t> TARIN::coarseFineOptions(const GroupSnapshot &values, const std::string_view name) {
    const auto fine = static_cast<uint8_t>(values.get<ek::Config::INT>(fmt::format("{}Fine", name)));
    const auto coarse = static_cast<uint8_t>(values.get<ek::Config::INT>(fmt::format("{}Coarse", name)));
    // Same order as the pair addCoarseFineOptions takes; both halves are uint8_t, so a swap would
    // compile unnoticed.
    return {coarse, fine};
}

void TARIN::addVoltageOption(const std::string_view name, const uint8_t value) {
    config.add(fmt::format("bias/{}", name), ConfigOption::intOption(fmt::format("{} bias.", name), value, 0, 63));
}

// Counterpart of addVoltageOption, again without the `bias/` prefix; the declared range of 0 to 63
// fits the cast.
uint8_t TARIN::voltageOption(const GroupSnapshot &values, const std::string_view name) {
    return static_cast<uint8_t>(values.get<ek::Config::INT>(std::string(name)));
}

// Needs the opened camera and a sensorModel that is already set, since the model selects the lists
// and the camera supplies the starting values. The constructor therefore calls it after reading
// the model and before attaching the groups.
void TARIN::configBiasCreateDynamic() {
    // Each bias of a list, its option starting at what the camera holds.
    const auto coarseFine = [this](const auto &list, const auto &get) {
        for (const auto &[name, bias] : list) {
            addCoarseFineOptions(name, get(bias));
        }
    };
    const auto voltage = [this](const auto &list, const auto &get) {
        for (const auto &[name, bias] : list) {
            addVoltageOption(name, get(bias));
        }
    };
    if (isTarin240(sensorModel)) {
        coarseFine(TARIN240_COARSE_FINE, [this](const T240 bias) { return device.getTarin240BiasCoarseFine(bias); });
    } else if (isTarin346(sensorModel)) {
        voltage(TARIN346_VOLTAGE, [this](const T346V bias) { return device.getTarin346BiasVoltage(bias); });
        coarseFine(TARIN346_COARSE_FINE, [this](const T346 bias) { return device.getTarin346BiasCoarseFine(bias); });
    } else if (isCTarin(sensorModel)) {
        voltage(CTARIN_VOLTAGE, [this](const CV bias) { return device.getCTarinBiasVoltage(bias); });
        coarseFine(CTARIN_COARSE_FINE, [this](const CCF bias) { return device.getCTarinBiasCoarseFine(bias); });
        // The three switches are booleans with a getter of their own each, so they do not fit the
        // lists and are declared one by one.
        config.add("bias/AdjustOVG1Low",
                   ConfigOption::boolOption("AdjustOVG1Low bias setting.", device.getCTarinAdjustOVG1Low()));
        config.add("bias/AdjustOVG2Low",
                   ConfigOption::boolOption("AdjustOVG2Low bias setting.", device.getCTarinAdjustOVG2Low()));
        config.add("bias/AdjustTX2OVGHigh",
                   ConfigOption::boolOption("AdjustTX2OVGHigh bias setting.", device.getCTarinAdjustTX2OVGHigh()));
    }
    config.setPriorityOptions({"bias/"});
}

// Has to choose the same family branch and walk the same lists as configBiasCreateDynamic, because
// it reads exactly the keys declared there. A bias added to a list is picked up by both; a switch
// declared outside the lists must be added in both places by hand.
void TARIN::configBias(const GroupSnapshot &values) {
    // Each bias of a list, as its options hold it.
    const auto coarseFine = [&values](const auto &list, const auto &set) {
        for (const auto &[name, bias] : list) {
            const auto [coarse, fine] = coarseFineOptions(values, name);
            set(bias, coarse, fine);
        }
    };
    const auto voltage = [&values](const auto &list, const auto &set) {
        for (const auto &[name, bias] : list) {
            set(bias, voltageOption(values, name));
        }
    };
    if (isTarin240(sensorModel)) {
        coarseFine(TARIN240_COARSE_FINE, [this](const T240 bias, const uint8_t coarse, const uint8_t fine) {
            device.setTarin240BiasCoarseFine(bias, coarse, fine);
        });
    } else if (isTarin346(sensorModel)) {
        // Voltages go out before the coarse/fine biases, in the order of their lists.
        voltage(TARIN346_VOLTAGE,
                [this](const T346V bias, const uint8_t value) { device.setTarin346BiasVoltage(bias, value); });
        coarseFine(TARIN346_COARSE_FINE, [this](const T346 bias, const uint8_t coarse, const uint8_t fine) {
            device.setTarin346BiasCoarseFine(bias, coarse, fine);
        });
    } else if (isCTarin(sensorModel)) {
        voltage(CTARIN_VOLTAGE,
                [this](const CV bias, const uint8_t value) { device.setCTarinBiasVoltage(bias, value); });
        coarseFine(CTARIN_COARSE_FINE, [this](const CCF bias, const uint8_t coarse, const uint8_t fine) {
            device.setCTarinBiasCoarseFine(bias, coarse, fine);
        });
        // The switches come last, after all voltages and coarse/fine biases of the family. An
        // exception from an earlier call leaves them, and whatever else follows it, unsent.
        device.setCTarinAdjustOVG1Low(values.get<ek::Config::BOOL>("AdjustOVG1Low"));
        device.setCTarinAdjustOVG2Low(values.get<ek::Config::BOOL>("AdjustOVG2Low"));
        device.setCTarinAdjustTX2OVGHigh(values.get<ek::Config::BOOL>("AdjustTX2OVGHigh"));
    }
}

} // namespace ek_runtime
