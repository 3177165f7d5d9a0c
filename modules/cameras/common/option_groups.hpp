#pragma once

// What camera modules share around their option groups: list texts to codes, the module's `logLevel` text as a USB
// level, the option groups (`system/`, `events/`, `imu/` …) each re-applied whole on any change of its node, and the
// run loop's hand-over of a batch and its idle wait.
//
// `OptionGroups` starts the groups in the constructor's order: a counting listener on each group node, the first
// application of every group, the group listeners, then a second application of each group changed meanwhile (by
// another thread, before its listener was in place). A failure on the way removes every listener added so far. A
// listener's failure is logged as "{group} configuration failed: {text}" and goes on to whoever made the change (a
// client gets an error reply): as the exception itself, or, for `FailureReply::SUMMARY_LINE`, as a
// std::runtime_error holding that line with the exception's summary for text (the full text of the processing
// library's exceptions holds a stack trace, too long for a reply).
//
// Every application reads its group's options from the group's node alone (a `GroupSnapshot`) before it takes the
// module's configuration mutex, and holds the mutex only while the module sends the values to the camera. A listener
// already holds its group node's lock: reading sibling groups (as a refresh of the whole option table does) would
// take their locks in both orders, and reading under the mutex would let the start-up's re-application hold the
// mutex while it waits for a node that a listener holds while that listener waits for the mutex. Reads are numbered
// as they begin; an application whose read is older than one applied already is skipped, so the last change of a
// group always ends on the camera.

#include "cameras/common/group_snapshot.hpp"

#include "ek-processing/io/camera/usb_device.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ek_runtime {

// The position of `text` among `choices`, or `otherwise` for a text that is none of them.
inline size_t choiceIndex(const std::vector<std::string> &choices, const std::string &text, const size_t otherwise) {
    const auto found = std::find(choices.begin(), choices.end(), text);
    return found == choices.end() ? otherwise : static_cast<size_t>(found - choices.begin());
}

// "ERROR", "EMERGENCY", "ALERT" and "CRITICAL" 1, "WARNING" 2, "DEBUG" 4, any other text 3.
inline ek::io::camera::USBDevice::LogLevel cameraUsbLevel(const std::string &level) noexcept {
    using UsbLevel = ek::io::camera::USBDevice::LogLevel;
    if (level == "ERROR" || level == "EMERGENCY" || level == "ALERT" || level == "CRITICAL") {
        return UsbLevel::ERROR;
    }
    if (level == "WARNING") {
        return UsbLevel::WARNING;
    }
    return level == "DEBUG" ? UsbLevel::DEBUG : UsbLevel::INFO;
}

// Replaces the pending packet's elements with `elements`; only a non-empty packet is published.
template <typename Output, typename Elements>
void commitElements(const Output &output, Elements elements) {
    auto *packet = output.allocateUnwrapped();
    packet->elements = std::move(elements);
    if (!packet->elements.empty()) {
        output.commit();
    }
}

// The run loop's wait when no batch was taken: 500 µs, resumed when a signal interrupts it.
inline void idleWait() noexcept {
    struct timespec wait {
        0, 500000
    };
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// What the writer of a change gets when its group fails to apply.
enum class FailureReply : uint8_t {
    EXCEPTION,
    SUMMARY_LINE,
};

template <size_t GROUPS>
class OptionGroups {
public:
    struct Group {
        // Relative to the module node, ending in "/".
        std::string_view node;
        // As the failure line names it: "System", "Events", "IMU" …
        std::string_view name;
    };

    // `apply(i, values)` sends group i whole, as `values` holds it; it runs with `configLock` held and reads no
    // option node. Nothing is attached until `attach`.
    OptionGroups(const ek::Config::Node moduleNode, const std::array<Group, GROUPS> groups, const ek::SharedLog log,
                 std::mutex &configLock, std::function<void(size_t, const GroupSnapshot &)> apply,
                 const FailureReply failureReply = FailureReply::EXCEPTION)
        : moduleNode_(moduleNode), groups_(groups), log_(log), configLock_(configLock), apply_(std::move(apply)),
          failureReply_(failureReply) {
        for (size_t group = 0; group < GROUPS; ++group) {
            nodes_[group] = moduleNode_.getRelativeNode(std::string(groups_[group].node));
            listeners_[group] = {this, group};
            counters_[group] = {this, group};
        }
    }

    // For a module whose apply writes back into its group's node (the value the camera took): `writeBack(i)` runs
    // after the configuration mutex is released, on the applying thread, and an event on group i's node for which
    // `ownWrite(i)` holds on the thread it arrives on is that write: neither applied nor counted. Before `attach`.
    void setWriteBack(std::function<void(size_t)> writeBack, std::function<bool(size_t)> ownWrite) {
        writeBack_ = std::move(writeBack);
        ownWrite_ = std::move(ownWrite);
    }

    OptionGroups(const OptionGroups &) = delete;
    OptionGroups &operator=(const OptionGroups &) = delete;

    ~OptionGroups() { detach(); }

    // `whileCounting` runs once the group listeners are in place, before the counters go (a further listener of
    // the module); whatever it added is the caller's to remove if `attach` fails.
    void attach(const std::function<void()> &whileCounting = {}) {
        for (size_t group = 0; group < GROUPS; ++group) {
            node(group).addAttributeListener(&counters_[group], &countChange);
            countersAttached_[group] = true;
        }
        try {
            for (size_t group = 0; group < GROUPS; ++group) {
                apply(group);
            }
            for (size_t group = 0; group < GROUPS; ++group) {
                node(group).addAttributeListener(&listeners_[group], &onChange);
                listenersAttached_[group] = true;
            }
            if (whileCounting) {
                whileCounting();
            }
            detachCounters();
            for (size_t group = 0; group < GROUPS; ++group) {
                if (changesDuringStart_[group].load() != 0) {
                    apply(group);
                }
            }
        } catch (...) {
            detach();
            throw;
        }
    }

    // Removes every listener this object added; safe to call more than once.
    void detach() noexcept {
        detachCounters();
        for (size_t group = 0; group < GROUPS; ++group) {
            if (listenersAttached_[group]) {
                node(group).removeAttributeListener(&listeners_[group], &onChange);
                listenersAttached_[group] = false;
            }
        }
    }

private:
    struct Listener {
        OptionGroups *owner = nullptr;
        size_t group = 0;
    };

    [[nodiscard]] const ek::Config::Node &node(const size_t group) const { return nodes_[group]; }

    // Reads the group, then sends it under the configuration mutex unless a later read was sent already; a write-back
    // follows once the mutex is released.
    void apply(const size_t group) {
        const uint64_t read = reads_[group].fetch_add(1) + 1;
        const GroupSnapshot values(node(group));
        {
            std::lock_guard lock(configLock_);
            if (read < applied_[group]) {
                return;
            }
            applied_[group] = read;
            apply_(group, values);
        }
        if (writeBack_) {
            writeBack_(group);
        }
    }

    [[nodiscard]] bool ownWrite(const size_t group) const { return ownWrite_ && ownWrite_(group); }

    void detachCounters() noexcept {
        for (size_t group = 0; group < GROUPS; ++group) {
            if (countersAttached_[group]) {
                node(group).removeAttributeListener(&counters_[group], &countChange);
                countersAttached_[group] = false;
            }
        }
    }

    // Any event on a group's node re-applies the group.
    static void onChange(ekConfigNode /*node*/, void *userData, enum ekConfigAttributeEvents /*event*/,
                         const char * /*changeKey*/, enum ekConfigAttributeType /*changeType*/,
                         union ekConfigAttributeValue /*changeValue*/) {
        const auto *listener = static_cast<const Listener *>(userData);
        OptionGroups &owner = *listener->owner;
        if (owner.ownWrite(listener->group)) {
            return;
        }
        try {
            owner.apply(listener->group);
        } catch (const std::exception &error) {
            const std::string_view name = owner.groups_[listener->group].name;
            if (owner.failureReply_ == FailureReply::SUMMARY_LINE) {
                const std::string line = fmt::format("{} configuration failed: {}", name, ek::exceptionSummary(error));
                owner.log_.write(ek::logLevel::ERROR, line);
                throw std::runtime_error(line);
            }
            owner.log_.format(ek::logLevel::ERROR, "{} configuration failed: {}", name, error.what());
            throw;
        }
    }

    static void countChange(ekConfigNode /*node*/, void *userData, enum ekConfigAttributeEvents /*event*/,
                            const char * /*changeKey*/, enum ekConfigAttributeType /*changeType*/,
                            union ekConfigAttributeValue /*changeValue*/) noexcept {
        const auto *counter = static_cast<const Listener *>(userData);
        OptionGroups &owner = *counter->owner;
        try {
            if (owner.ownWrite(counter->group)) {
                return;
            }
        } catch (...) {
            // Counted: one application too many is harmless.
        }
        owner.changesDuringStart_[counter->group].fetch_add(1);
    }

    ek::Config::Node moduleNode_;
    std::array<Group, GROUPS> groups_;
    ek::SharedLog log_;
    std::mutex &configLock_;
    std::function<void(size_t, const GroupSnapshot &)> apply_;
    FailureReply failureReply_;
    std::function<void(size_t)> writeBack_;
    std::function<bool(size_t)> ownWrite_;
    std::array<ek::Config::Node, GROUPS> nodes_;
    // Reads begun and the latest read sent (under `configLock_`), per group.
    std::array<std::atomic<uint64_t>, GROUPS> reads_{};
    std::array<uint64_t, GROUPS> applied_{};
    std::array<Listener, GROUPS> listeners_{};
    std::array<Listener, GROUPS> counters_{};
    std::array<std::atomic<uint64_t>, GROUPS> changesDuringStart_{};
    std::array<bool, GROUPS> countersAttached_{};
    std::array<bool, GROUPS> listenersAttached_{};
};

} // namespace ek_runtime
