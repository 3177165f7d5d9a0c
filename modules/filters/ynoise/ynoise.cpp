// The module "Ynoise" (ek_ynoise): the Yang noise filter. Events whose neighbourhood density in the pixels' last
// events stays below the threshold are dropped; events outside the input's declared pixel array are dropped with
// one warning per start. The output describes the same pixel array and origin as the input.

#include <ek-processing/data/event.hpp>
#include <ek-processing/filters/event_filter_module.hpp>
#include <ek-processing/filters/yang_filter.hpp>
#include <ek-processing/module.hpp>

#include <cstdint>
#include <span>
#include <vector>

class Ynoise : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Noise filter using the Yang algorithm."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addEventInput("events"); }

    static void initOutputs(ek::OutputDefinitionList &out) { out.addEventOutput("events"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("deltaT", ek::ConfigOption::intOption("Time delta for filter.", 10000, 1, 1000000));
        config.add("lParam",
                   ek::ConfigOption::intOption("Value L of LxL matrix for density Matrix (odd number).", 3, 3, 15));
        config.add("threshold", ek::ConfigOption::intOption("Threshold value for density pixels.", 2, 0, 1000));
        config.setPriorityOptions({"deltaT", "lParam", "threshold"});
    }

    Ynoise()
        : eventsInput_(inputs.getEventInput("events")), eventsOutput_(outputs.getEventOutput("events")),
          filter_(eventsInput_.sizeX(), eventsInput_.sizeY(),
                  static_cast<uint8_t>(config.get<ek::Config::INT>("lParam"))) {
        eventsOutput_.setup(eventsInput_);
    }

    // The attribute keeps an even value, so the warning comes again at every update until it is corrected.
    void configUpdate() override {
        if (filter_.configure(config.get<ek::Config::INT>("deltaT"), config.get<ek::Config::INT>("lParam"),
                              config.get<ek::Config::INT>("threshold"))) {
            log.warning.format("lParam must be odd, using value: {:d}", filter_.lParam());
        }
    }

    void run() override {
        ek::filterEventPacket(
            eventsInput_, eventsOutput_,
            [this](std::span<const ek::Event> events, std::vector<ek::Event> &kept) { filter_.filter(events, kept); });
        ek::warnAboutEventsOutside(filter_.pixelArray(), log);
    }

private:
    ek::RuntimeVectorInput<ek::EventPacket, ek::Event> eventsInput_;
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput_;
    ek::YangFilter filter_;
};

EK_REGISTER_MODULE_CLASS(Ynoise)
