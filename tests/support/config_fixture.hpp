#pragma once

// Test support for code built on the configuration tree: an error-log callback that records
// every report and throws ConfigFatalError on fatal ones (the default callback would end the
// test process), a fixture with a fresh scratch tree per test, and an event log that can be
// registered as node, attribute or tree-wide listener.

#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ek::test {

struct ConfigReport {
    std::string message;
    bool fatal;
};

// Thrown out of the library call that made a fatal report.
class ConfigFatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reports of the whole process (the callback is a plain function, so there is one log).
class ConfigErrorLog {
public:
    static ConfigErrorLog &instance() {
        static ConfigErrorLog log;
        return log;
    }

    static void callback(const char *msg, bool fatal) {
        instance().add(msg, fatal);
        if (fatal) {
            throw ConfigFatalError(msg);
        }
    }

    std::vector<ConfigReport> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

private:
    void add(const char *msg, bool fatal) {
        std::lock_guard lock(mutex_);
        reports_.push_back(ConfigReport{msg, fatal});
    }

    mutable std::mutex mutex_;
    std::vector<ConfigReport> reports_;
};

// Installs the recording callback (with an empty log) for its lifetime.
class ScopedConfigErrorLog {
public:
    ScopedConfigErrorLog() : previous_(ekConfigTreeErrorLogCallbackGet()) {
        ConfigErrorLog::instance().clear();
        ekConfigTreeErrorLogCallbackSet(&ConfigErrorLog::callback);
    }

    ~ScopedConfigErrorLog() { ekConfigTreeErrorLogCallbackSet(previous_); }

    ScopedConfigErrorLog(const ScopedConfigErrorLog &) = delete;
    ScopedConfigErrorLog &operator=(const ScopedConfigErrorLog &) = delete;

private:
    ekConfigErrorLogCallback previous_;
};

// Records events as text, in the order heard, from any number of nodes and listener kinds:
//   attribute events: "<EVENT> <node path><key>=<value>"   e.g. "MODIFIED /a/x=5"
//   node events:      "<EVENT> <node path><child>/"         e.g. "NODE_ADDED /a/b/"
// prefixed with "<tag> " when the log has a tag. Pass the log as the listener's user data.
class EventLog {
public:
    explicit EventLog(std::string tag = "") : tag_(std::move(tag)) {}

    static void attributeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                  const char *changeKey, enum ekConfigAttributeType changeType,
                                  union ekConfigAttributeValue changeValue) {
        static const char *const names[] = {"ADDED", "MODIFIED", "REMOVED", "MODIFIED_CREATE"};
        static_cast<EventLog *>(userData)->add(std::string(names[event]) + " " + ekConfigNodeGetPath(node) + changeKey +
                                               "=" + valueText(changeType, changeValue));
    }

    static void nodeListener(ekConfigNode node, void *userData, enum ekConfigNodeEvents event, const char *changeNode) {
        const char *name = (event == EK_CONFIG_NODE_ADDED) ? "NODE_ADDED" : "NODE_REMOVED";
        static_cast<EventLog *>(userData)->add(std::string(name) + " " + ekConfigNodeGetPath(node) + changeNode + "/");
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    static std::string valueText(enum ekConfigAttributeType type, union ekConfigAttributeValue value) {
        std::ostringstream text;
        switch (type) {
        case EK_CONFIG_BOOL:
            text << (value.boolValue ? "true" : "false");
            break;
        case EK_CONFIG_INT:
            text << value.intValue;
            break;
        case EK_CONFIG_LONG:
            text << value.longValue;
            break;
        case EK_CONFIG_FLOAT:
            text << value.floatValue;
            break;
        case EK_CONFIG_DOUBLE:
            text << value.doubleValue;
            break;
        case EK_CONFIG_STRING:
            text << value.stringValue;
            break;
        default:
            text << "?";
            break;
        }
        return text.str();
    }

private:
    void add(std::string text) {
        std::lock_guard lock(mutex_);
        events_.push_back(tag_.empty() ? std::move(text) : tag_ + " " + text);
    }

    std::string tag_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A fresh scratch tree per test, with the recording error-log callback installed. Listeners
// are dropped before the tree goes, so their user data may live in the test body.
class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = ekConfigTreeNew();
        ASSERT_NE(tree_, nullptr);
    }

    void TearDown() override {
        ekConfigTreeGlobalNodeListenerSet(tree_, nullptr, nullptr);
        ekConfigTreeGlobalAttributeListenerSet(tree_, nullptr, nullptr);
        dropListeners(ekConfigTreeGetNode(tree_, "/"));
        ekConfigTreeDelete(tree_);
        tree_ = nullptr;
    }

    static void dropListeners(ekConfigNode node) {
        ekConfigNodeRemoveAllNodeListeners(node);
        ekConfigNodeRemoveAllAttributeListeners(node);
        size_t count = 0;
        ekConfigNode *children = ekConfigNodeGetChildren(node, &count);
        for (size_t i = 0; i < count; i++) {
            dropListeners(children[i]);
        }
        std::free(children);
    }

    ekConfigTree tree() const { return tree_; }

    // The node of an absolute path, created when missing.
    ekConfigNode node(const char *path) const { return ekConfigTreeGetNode(tree_, path); }

    std::vector<ConfigReport> reports() const { return ConfigErrorLog::instance().reports(); }

    // The text of the last report, or "" when there is none.
    std::string lastReport() const {
        const auto all = reports();
        return all.empty() ? std::string() : all.back().message;
    }

    void clearReports() { ConfigErrorLog::instance().clear(); }

private:
    ScopedConfigErrorLog errorLog_;
    ekConfigTree tree_ = nullptr;
};

} // namespace ek::test

// Expects the statement to make a fatal report with exactly this text.
#define EK_EXPECT_FATAL_REPORT(statement, text)                                                                        \
    do {                                                                                                               \
        try {                                                                                                          \
            statement;                                                                                                 \
            ADD_FAILURE() << "no fatal report from: " #statement;                                                      \
        } catch (const ::ek::test::ConfigFatalError &fatalError_) {                                                    \
            EXPECT_EQ(std::string(fatalError_.what()), std::string(text));                                             \
        }                                                                                                              \
    } while (false)
