// The module "EKSNoiseFilter" (ek_eksnoisefilter): drops noise events by the hot-pixel, refractory period and
// background activity filters, counting the drops of each, and learns hot pixels on request into its
// `hotPixelList`, as many of the hottest as a client can read in one configuration message. A list learned on another
// camera is not loaded (INFO), a coordinate that is no number fails the configuration and so disables the module,
// with a line naming it; events outside the input's declared pixel array are dropped with one warning per
// start. The output describes the same pixel array and origin as the input.

#include <ek-processing/data/event.hpp>
#include <ek-processing/filters/event_filter_module.hpp>
#include <ek-processing/filters/event_noise_filter.hpp>
#include <ek-processing/filters/hot_pixel_list.hpp>
#include <ek-processing/module.hpp>
#include <ek-sdk/printable_text.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr const char *HOT_PIXEL_LIST = "hotPixelList";
constexpr const char *HOT_PIXEL_LIST_DESCRIPTION =
    "List of hot pixels currently being filtered (comma separated 'x,y' addresses with '|' separated pixels).";
// The longest range text of a string option: "0|2147483647".
constexpr size_t RANGE_TEXT_MAX = 12;

using ek::Config::BOOL;
using ek::Config::INT;
using ek::Config::LONG;
using ek::Config::STRING;

} // namespace

class EKSNoiseFilter : public ek::ModuleBase {
public:
    static const char *initDescription() { return "Filters out noise from EKS change (polarity) events."; }

    static void initInputs(ek::InputDefinitionList &in) { in.addEventInput("events"); }

    static void initOutputs(ek::OutputDefinitionList &out) { out.addEventOutput("events"); }

    static void initConfigOptions(ek::RuntimeConfig &config) {
        using ek::ConfigOption;
        config.add("hotPixelEnable", ConfigOption::boolOption("Enable the hot pixel filter.", false));
        config.add("hotPixelLearn",
                   ConfigOption::buttonOption("Learn the position of current hot (abnormally active) pixels, so they "
                                              "can be filtered out.",
                                              "Run"));
        config.add(HOT_PIXEL_LIST, ConfigOption::stringOption(HOT_PIXEL_LIST_DESCRIPTION, "", 0, 2147483647));
        config.add("hotPixelTime",
                   ConfigOption::intOption("Time in µs to accumulate events for learning new hot pixels.", 1000000, 0,
                                           30000000));
        config.add("hotPixelCount",
                   ConfigOption::intOption(
                       "Number of events needed in a learning time period for a pixel to be considered hot.", 10000, 0,
                       10000000));
        config.add("statistics/hotPixelFilteredOn",
                   ConfigOption::statisticOption("Number of ON events filtered out by the hot pixel filter."));
        config.add("statistics/hotPixelFilteredOff",
                   ConfigOption::statisticOption("Number of OFF events filtered out by the hot pixel filter."));
        config.add("backgroundActivityEnable",
                   ConfigOption::boolOption("Enable the background activity filter.", true));
        config.add("backgroundActivityTwoLevels",
                   ConfigOption::boolOption("Use two-level background activity filtering.", false));
        config.add("backgroundActivityCheckPolarity",
                   ConfigOption::boolOption("Consider polarity when filtering background activity.", false));
        config.add("backgroundActivitySupportMin",
                   ConfigOption::intOption("Minimum number of direct neighbor pixels that must support this pixel for "
                                           "it to be valid.",
                                           1, 1, 8));
        config.add("backgroundActivitySupportMax",
                   ConfigOption::intOption("Maximum number of direct neighbor pixels that can support this pixel for "
                                           "it to be valid.",
                                           8, 1, 8));
        config.add("backgroundActivityTime",
                   ConfigOption::intOption(
                       "Maximum time difference in µs for events to be considered correlated and not be filtered out.",
                       2000, 0, 10000000));
        config.add(
            "statistics/backgroundActivityFilteredOn",
            ConfigOption::statisticOption("Number of ON events filtered out by the background activity filter."));
        config.add(
            "statistics/backgroundActivityFilteredOff",
            ConfigOption::statisticOption("Number of OFF events filtered out by the background activity filter."));
        config.add("refractoryPeriodEnable", ConfigOption::boolOption("Enable the refractory period filter.", true));
        config.add("refractoryPeriodTime",
                   ConfigOption::intOption("Minimum time between events to not be filtered out.", 100, 0, 10000000));
        config.add("statistics/refractoryPeriodFilteredOn",
                   ConfigOption::statisticOption("Number of ON events filtered out by the refractory period filter."));
        config.add("statistics/refractoryPeriodFilteredOff",
                   ConfigOption::statisticOption("Number of OFF events filtered out by the refractory period filter."));

        config.setPriorityOptions({"backgroundActivityEnable", "backgroundActivityTime"});
    }

    // Sizes are taken as 16-bit values, the width of event coordinates.
    EKSNoiseFilter()
        : eventsInput_(inputs.getEventInput("events")), eventsOutput_(outputs.getEventOutput("events")),
          filter_(static_cast<int16_t>(eventsInput_.sizeX()), static_cast<int16_t>(eventsInput_.sizeY())) {
        eventsOutput_.setup(eventsInput_);
    }

    // The statistics are rate-limited; the last values are written regardless, so the tree ends on the totals.
    ~EKSNoiseFilter() override {
        try {
            publishCounters(true);
        } catch (const std::exception &exception) {
            log.error.format("Publishing the final statistics failed: {:s}", ek::exceptionSummary(exception));
        }
    }

    // Runs before the first packet after every start and after every option change, the module's own writes of a
    // learned list included, so a new list is in force from the next packet.
    void configUpdate() override { hotPixelLoadConfig(); }

    // The events of the earlier time support none of the new one, and a learning period under way starts over.
    void timeStartsAnew() override { filter_.startAnew(); }

    void run() override {
        const ek::EventNoiseSettings settings = readSettings();
        ek::HotPixelLearningReport learning;
        ek::filterEventPacket(eventsInput_, eventsOutput_,
                              [&](std::span<const ek::Event> events, std::vector<ek::Event> &kept) {
                                  learning = filter_.filter(events, settings, kept);
                              });
        if (learning.startedAt) {
            log.debug.format("HotPixel Learning: started on ts={:d}.", *learning.startedAt);
        }
        if (learning.completedAt) {
            hotPixelGenerateArray(learning.hotPixels);
            config.set<BOOL>("hotPixelLearn", false);
            log.debug.format("HotPixel Learning: completed on ts={:d}.", *learning.completedAt);
        }
        ek::warnAboutEventsOutside(filter_.pixelArray(), moduleData);
        publishCounters(false);
    }

private:
    ek::EventNoiseSettings readSettings() const {
        ek::EventNoiseSettings settings;
        settings.hotPixelEnable = config.get<BOOL>("hotPixelEnable");
        settings.hotPixelLearn = config.get<BOOL>("hotPixelLearn");
        settings.hotPixelTime = config.get<INT>("hotPixelTime");
        settings.hotPixelCount = config.get<INT>("hotPixelCount");
        settings.backgroundActivityEnable = config.get<BOOL>("backgroundActivityEnable");
        settings.backgroundActivityTwoLevels = config.get<BOOL>("backgroundActivityTwoLevels");
        settings.backgroundActivityCheckPolarity = config.get<BOOL>("backgroundActivityCheckPolarity");
        settings.backgroundActivitySupportMin = config.get<INT>("backgroundActivitySupportMin");
        settings.backgroundActivitySupportMax = config.get<INT>("backgroundActivitySupportMax");
        settings.backgroundActivityTime = config.get<INT>("backgroundActivityTime");
        settings.refractoryPeriodEnable = config.get<BOOL>("refractoryPeriodEnable");
        settings.refractoryPeriodTime = config.get<INT>("refractoryPeriodTime");
        return settings;
    }

    // Per-pixel messages only when they would be shown: a list can hold hundreds of thousands of pixels.
    bool debugShown() const { return config.get<STRING>("logLevel") == "DEBUG"; }

    // The list keeps the hottest pixels that a client can still read and edit in one configuration message.
    void hotPixelGenerateArray(const std::vector<ek::PixelWithCount> &found) {
        const size_t limit =
            ek::hotPixelListLimit(moduleNode.getPath().size() + std::string_view(HOT_PIXEL_LIST).size() +
                                  std::string_view(HOT_PIXEL_LIST_DESCRIPTION).size() + RANGE_TEXT_MAX);
        const ek::FormattedHotPixelList list =
            ek::formatHotPixelList(eventsInput_.getOriginDescription(), found, limit);
        if (list.pixels < found.size()) {
            log.warning.format("HotPixel Learning: found {:d} hot pixels, {:s} keeps the {:d} hottest: a longer list "
                               "would not fit into one configuration message ({:d} bytes).",
                               found.size(), HOT_PIXEL_LIST, list.pixels, ek::CONFIG_MESSAGE_LIMIT);
        }
        config.set<STRING>(HOT_PIXEL_LIST, list.text);
        if (debugShown()) {
            for (size_t i = 0; i < found.size(); i++) {
                log.debug.format("HotPixel found {:d}: X={:d}, Y={:d}, count={:d}.", i, found[i].x, found[i].y,
                                 found[i].count);
            }
        }
    }

    // A coordinate that is no number stops the module with an error that says where the list went wrong; the pixels
    // before it are loaded.
    void hotPixelLoadConfig() {
        filter_.setHotPixels({});
        const ek::HotPixelListText list = ek::splitHotPixelList(config.get<STRING>(HOT_PIXEL_LIST));
        if (list.origin) {
            const std::string origin = eventsInput_.getOriginDescription();
            if (*list.origin != origin) {
                log.info.format("Hot-pixels list origin '{}' differs from current origin '{}', not loading "
                                "hot-pixels list. Please learn new hot-pixels.",
                                *list.origin, origin);
                return;
            }
        }
        ek::HotPixelEntries entries = ek::parseHotPixelEntries(list.entries);
        if (entries.skipped > 0) {
            log.warning.format("Option {:s}: skipped {:d} entries without a comma, the first '{:s}'.", HOT_PIXEL_LIST,
                               entries.skipped, ek::printable(entries.firstSkipped));
        }
        filter_.setHotPixels(std::move(entries.pixels));
        if (debugShown()) {
            const std::vector<ek::PixelWithCount> &loaded = filter_.hotPixels();
            for (size_t i = 0; i < loaded.size(); i++) {
                log.debug.format("HotPixel loaded {:d}: X={:d}, Y={:d}.", i, loaded[i].x, loaded[i].y);
            }
        }
        if (entries.error) {
            ek::throwHotPixelListError(HOT_PIXEL_LIST, *entries.error);
        }
    }

    void publishCounters(bool force) {
        const ek::EventNoiseCounters &counters = filter_.counters();
        const std::pair<const char *, uint64_t> values[]{
            {"statistics/hotPixelFilteredOn", counters.hotPixelFilteredOn},
            {"statistics/hotPixelFilteredOff", counters.hotPixelFilteredOff},
            {"statistics/backgroundActivityFilteredOn", counters.backgroundActivityFilteredOn},
            {"statistics/backgroundActivityFilteredOff", counters.backgroundActivityFilteredOff},
            {"statistics/refractoryPeriodFilteredOn", counters.refractoryPeriodFilteredOn},
            {"statistics/refractoryPeriodFilteredOff", counters.refractoryPeriodFilteredOff},
        };
        for (const auto &[key, value] : values) {
            config.set<LONG>(key, static_cast<int64_t>(value), force);
        }
    }

    ek::RuntimeVectorInput<ek::EventPacket, ek::Event> eventsInput_;
    ek::RuntimeVectorOutput<ek::EventPacket, ek::Event> eventsOutput_;
    ek::EventNoiseFilter filter_;
};

EK_REGISTER_MODULE_CLASS(EKSNoiseFilter)
