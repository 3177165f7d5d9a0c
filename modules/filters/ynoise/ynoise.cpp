// The module "Ynoise" (ek_ynoise): the Yang noise filter. Events whose neighbourhood density in the pixels' last
// events stays below the threshold are dropped; events outside the input's declared pixel array are dropped with
// one warning per start. The output describes the same pixel array and origin as the input.

#include <ek-processing/filters/event_filter_module.hpp>
#include <ek-processing/filters/yang_filter.hpp>
#include <ek-processing/module.hpp>

#include <cstdint>

class Ynoise : public ek::PixelFilterModule<ek::YangFilter> {
public:
    static const char *initDescription() { return "Noise filter using the Yang algorithm."; }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("deltaT", ek::ConfigOption::intOption("Time delta for filter.", 10000, 1, 1000000));
        config.add("lParam",
                   ek::ConfigOption::intOption("Value L of LxL matrix for density Matrix (odd number).", 3, 3, 15));
        config.add("threshold", ek::ConfigOption::intOption("Threshold value for density pixels.", 2, 0, 1000));
        config.setPriorityOptions({"deltaT", "lParam", "threshold"});
    }

    Ynoise()
        : PixelFilterModule([](int32_t sizeX, int32_t sizeY, const ek::RuntimeConfig &config) {
              return ek::YangFilter(sizeX, sizeY, static_cast<uint8_t>(config.get<ek::Config::INT>("lParam")));
          }) {}

    // The attribute keeps an even value, so the warning comes again at every update until it is corrected.
    void configUpdate() override {
        if (filter_.configure(config.get<ek::Config::INT>("deltaT"), config.get<ek::Config::INT>("lParam"),
                              config.get<ek::Config::INT>("threshold"))) {
            log.warning.format("lParam must be odd, using value: {:d}", filter_.lParam());
        }
    }
};

EK_REGISTER_MODULE_CLASS(Ynoise)
