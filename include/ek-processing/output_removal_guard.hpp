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

    // The outputs, of those given, whose input of the same name is not connected.
    static std::vector<Output> unconnected(const RuntimeInputs &inputs, const std::vector<Output> &outputs) {
        std::vector<Output> unconnectedOutputs;
        for (const Output &output : outputs) {
            if (!inputs.isConnected(output.name)) {
                unconnectedOutputs.push_back(output);
            }
        }
        return unconnectedOutputs;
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
