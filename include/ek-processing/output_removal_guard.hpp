#pragma once

// Takes away the outputs a module cannot feed while it runs (their input is not connected) and gives them back when
// the module goes, so a stopped module offers every output for connection. Every output left after a start needs
// information attributes, which an output without its input cannot have.
//
// A module holds the guard as a member declared before every step of its construction that can throw: the outputs
// come back both when the module is destroyed and when a later constructor step fails, since the runtime calls no
// exit for a failed init. Called from init and exit, the registration acts at once: the module thread holds the
// runtime's global lock there.

#include "ek-sdk/inputs_outputs.hpp"
#include "ek-sdk/module.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ek {

class OutputRemovalGuard {
public:
    struct Output {
        std::string name;
        std::string typeIdentifier;
    };

    // Removes each output now.
    OutputRemovalGuard(ekModuleData moduleData, std::vector<Output> outputs)
        : moduleData_(moduleData), outputs_(std::move(outputs)) {
        for (const Output &output : outputs_) {
            ekModuleRegisterOutput(moduleData_, output.name.c_str(), "REMOVE");
        }
    }

    // For a module whose inputs are all optional and named as its outputs: the outputs, of those given, whose input
    // is not connected. Throws std::runtime_error "No input is connected." when none is, before anything is removed.
    static std::vector<Output> ofUnconnectedInputs(const RuntimeInputs &inputs, const std::vector<Output> &outputs) {
        std::vector<Feed> feeds;
        for (const Output &output : outputs) {
            feeds.push_back({output.name, output});
        }
        return ofUnconnectedFeeds(inputs, feeds);
    }

    // An output and the optional input whose data it carries.
    struct Feed {
        std::string input;
        Output output;
    };

    // The same for inputs named otherwise than their outputs.
    static std::vector<Output> ofUnconnectedFeeds(const RuntimeInputs &inputs, const std::vector<Feed> &feeds) {
        std::vector<Output> unconnected;
        for (const Feed &feed : feeds) {
            if (!inputs.isConnected(feed.input)) {
                unconnected.push_back(feed.output);
            }
        }
        if (unconnected.size() == feeds.size()) {
            throw std::runtime_error("No input is connected.");
        }
        return unconnected;
    }

    OutputRemovalGuard(const OutputRemovalGuard &) = delete;
    OutputRemovalGuard &operator=(const OutputRemovalGuard &) = delete;

    // Declares each output again with its type. The gateway logs a failure and throws nothing.
    ~OutputRemovalGuard() {
        for (const Output &output : outputs_) {
            ekModuleRegisterOutput(moduleData_, output.name.c_str(), output.typeIdentifier.c_str());
        }
    }

private:
    ekModuleData moduleData_;
    std::vector<Output> outputs_;
};

} // namespace ek
