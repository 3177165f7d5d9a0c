#pragma once

// The option groups of a camera module (`system/`, `events/`, `imu/` …), each re-applied whole on any change of its
// node.
//
// `OptionGroups` starts the groups in the constructor's order: a counting listener on each group node, the first
// application of every group, the group listeners, then a second application of each group changed meanwhile (by
// another thread, before its listener was in place). A failure on the way removes every listener added so far. A
// listener's failure is logged as "{group} configuration failed: {text}" and goes on to whoever made the change (a
// client gets an error reply holding that line), the text being the exception's summary (failure_text.hpp).
//
// Every application reads its group's options from the group's node alone (a `GroupSnapshot`) before it takes the
// module's configuration lock, and holds the lock only while the module sends the values to the camera. A listener
// already holds its group node's lock: reading sibling groups (as a refresh of the whole option table does) would
// take their locks in both orders, and reading under the lock would let the start-up's re-application hold the lock
// while it waits for a node that a listener holds while that listener waits for the lock. Reads are numbered as they
// begin; an application whose read is older than one applied already is skipped, so the last change of a group always
// ends on the camera.

#include "cameras/common/failure_text.hpp"
#include "cameras/common/group_snapshot.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/mutex.hpp"
#include "ek-sdk/thread_annotations.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace ek_runtime {

// One attribute event on a group's node, as `OptionGroups` asks a module whether it is the module's own write.
struct GroupChange {
    size_t group = 0;
    enum ekConfigAttributeEvents event = EK_CONFIG_ATTRIBUTE_MODIFIED;
    std::string_view key;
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
                 ek::Mutex &configLock, std::function<void(size_t, const GroupSnapshot &)> apply)
        : groups_(groups), log_(log), configLock_(configLock), apply_(std::move(apply)) {
        for (size_t group = 0; group < GROUPS; ++group) {
            nodes_[group] = moduleNode.getRelativeNode(std::string(groups_[group].node));
            listeners_[group] = {this, group};
            counters_[group] = {this, group};
        }
    }

    // For a module whose apply writes back into its group's node (what the camera took): `writeBack(i)` runs after
    // the configuration lock is released, on the applying thread, and an event for which `ownWrite` holds on the
    // thread it arrives on is the module's own write: neither applied nor counted. Before `attach`.
    void setWriteBack(std::function<void(size_t)> writeBack, std::function<bool(const GroupChange &)> ownWrite) {
        writeBack_ = std::move(writeBack);
        ownWrite_ = std::move(ownWrite);
    }

    OptionGroups(const OptionGroups &) = delete;
    OptionGroups &operator=(const OptionGroups &) = delete;

    ~OptionGroups() { detach(); }

    // `whileCounting` runs once the group listeners are in place, before the counters go (further listeners of the
    // module); whatever it added is the caller's to remove if `attach` fails.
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

    [[nodiscard]] const ek::Config::Node &node(const size_t group) const { return nodes_[group]; }

private:
    struct Listener {
        OptionGroups *owner = nullptr;
        size_t group = 0;
    };

    // Reads the group, then sends it under the configuration lock unless a later read was sent already; a write-back
    // follows once the lock is released.
    void apply(const size_t group) EK_EXCLUDES(configLock_) {
        const uint64_t read = reads_[group].fetch_add(1) + 1;
        const GroupSnapshot values(node(group));
        {
            ek::MutexLock lock(configLock_);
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

    [[nodiscard]] bool ownWrite(const GroupChange &change) const { return ownWrite_ && ownWrite_(change); }

    void detachCounters() noexcept {
        for (size_t group = 0; group < GROUPS; ++group) {
            if (countersAttached_[group]) {
                node(group).removeAttributeListener(&counters_[group], &countChange);
                countersAttached_[group] = false;
            }
        }
    }

    static GroupChange change(const Listener &listener, const enum ekConfigAttributeEvents event,
                              const char *changeKey) {
        return {listener.group, event, changeKey == nullptr ? std::string_view() : std::string_view(changeKey)};
    }

    // Any event on a group's node re-applies the group.
    static void onChange(ekConfigNode /*node*/, void *userData, enum ekConfigAttributeEvents event,
                         const char *changeKey, enum ekConfigAttributeType /*changeType*/,
                         union ekConfigAttributeValue /*changeValue*/) {
        const auto *listener = static_cast<const Listener *>(userData);
        OptionGroups &owner = *listener->owner;
        if (owner.ownWrite(change(*listener, event, changeKey))) {
            return;
        }
        try {
            owner.apply(listener->group);
        } catch (const std::exception &error) {
            throw reportedFailure(owner.log_, fmt::format("{} configuration", owner.groups_[listener->group].name),
                                  error);
        }
    }

    static void countChange(ekConfigNode /*node*/, void *userData, enum ekConfigAttributeEvents event,
                            const char *changeKey, enum ekConfigAttributeType /*changeType*/,
                            union ekConfigAttributeValue /*changeValue*/) noexcept {
        const auto *counter = static_cast<const Listener *>(userData);
        OptionGroups &owner = *counter->owner;
        try {
            if (owner.ownWrite(change(*counter, event, changeKey))) {
                return;
            }
        } catch (...) {
            // Counted: one application too many is harmless.
        }
        owner.changesDuringStart_[counter->group].fetch_add(1);
    }

    std::array<Group, GROUPS> groups_;
    ek::SharedLog log_;
    ek::Mutex &configLock_;
    std::function<void(size_t, const GroupSnapshot &)> apply_;
    std::function<void(size_t)> writeBack_;
    std::function<bool(const GroupChange &)> ownWrite_;
    std::array<ek::Config::Node, GROUPS> nodes_;
    // Reads begun, per group.
    std::array<std::atomic<uint64_t>, GROUPS> reads_{};
    // The latest read sent to the camera, per group.
    std::array<uint64_t, GROUPS> applied_ EK_GUARDED_BY(configLock_){};
    std::array<Listener, GROUPS> listeners_{};
    std::array<Listener, GROUPS> counters_{};
    std::array<std::atomic<uint64_t>, GROUPS> changesDuringStart_{};
    std::array<bool, GROUPS> countersAttached_{};
    std::array<bool, GROUPS> listenersAttached_{};
};

} // namespace ek_runtime
