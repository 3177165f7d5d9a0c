// The module "Knoise" (ek_knoise): the Khodamoradi noise filter. Events without enough recent neighbouring activity
// of their polarity are dropped; events outside the input's declared pixel array are dropped with one warning per
// start. The output describes the same pixel array and origin as the input.

#include <ek-processing/filters/event_filter_module.hpp>
#include <ek-processing/filters/khodamoradi_filter.hpp>
#include <ek-processing/module.hpp>

#include <cstdint>

class Knoise : public ek::PixelFilterModule<ek::KhodamoradiFilter> {
public:
    static const char *initDescription() { return "Noise filter using the Khodamoradi algorithm."; }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("deltaT", ek::ConfigOption::intOption("Time delta for filter.", 1000, 1, 1000000));
        config.add("supporters", ek::ConfigOption::intOption("Number of supporting pixels.", 1, 0, 10));
        config.setPriorityOptions({"deltaT", "supporters"});
    }

    void configUpdate() override {
        const int32_t supporters = config.get<ek::Config::INT>("supporters");
        filter_.setParameters(config.get<ek::Config::INT>("deltaT"),
                              static_cast<uint64_t>(supporters < 0 ? 0 : supporters));
    }
};

EK_REGISTER_MODULE_CLASS(Knoise)
