// The module "Decimation" (ek_decimation): passes on a random share of its input events, the same share of the same
// input after every start. The output describes the same pixel array and origin as the input.

#include <ek-processing/data/event.hpp>
#include <ek-processing/filters/decimation_filter.hpp>
#include <ek-processing/filters/event_filter_module.hpp>
#include <ek-processing/module.hpp>

#include <cstdint>
#include <span>
#include <vector>

class Decimation : public ek::ModuleBase {
public:
    static const char *initDescription() {
        return "Reduce the quantity of events to a given random percentage of the input.";
    }

    static void initInputs(ek::InputDefinitionList &in) { in.addEventInput("events"); }

    static void initOutputs(ek::OutputDefinitionList &out) { out.addEventOutput("events"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        config.add("percentage",
                   ek::ConfigOption::intOption("Percentage of total events to pass from 0% to 100%.", 100, 0, 100));
        config.setPriorityOptions({"percentage"});
    }

    Decimation() : eventsInput_(inputs.getEventInput("events")), eventsOutput_(outputs.getEventOutput("events")) {
        eventsOutput_.setup(eventsInput_);
    }

    void run() override {
        const int32_t percentage = config.get<ek::Config::INT>("percentage");
        ek::filterEventPacket(eventsInput_, eventsOutput_,
                              [&](std::span<const ek::Event> events, std::vector<ek::Event> &kept) {
                                  filter_.filter(events, percentage, kept);
                              });
    }

private:
    ek::RuntimeVectorInput<ek::EventPacket, ek::Event> eventsInput_;
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput_;
    ek::DecimationFilter filter_;
};

EK_REGISTER_MODULE_CLASS(Decimation)
