#pragma once

// The lists in which a module class declares its inputs (static initInputs) and outputs (static
// initOutputs); the glue registers their entries with the runtime in list order.

#include <string>
#include <utility>
#include <vector>

namespace ek {

struct InputDefinition {
    std::string name;
    // Four characters; "ANYT" accepts an output of any type.
    std::string typeIdentifier;
    // The module can run while this input is not connected.
    bool optional;
};

struct OutputDefinition {
    std::string name;
    // Four characters, or "INPUT_" and four characters for a type any module registered.
    std::string typeIdentifier;
};

class InputDefinitionList {
public:
    void addInput(std::string name, std::string typeIdentifier, bool optional = false) {
        inputs.push_back({std::move(name), std::move(typeIdentifier), optional});
    }

    void addEventInput(std::string name, bool optional = false) { addInput(std::move(name), "EVTS", optional); }

    void addFrameInput(std::string name, bool optional = false) { addInput(std::move(name), "FRME", optional); }

    const std::vector<InputDefinition> &getInputs() const noexcept { return inputs; }

private:
    std::vector<InputDefinition> inputs;
};

class OutputDefinitionList {
public:
    void addOutput(std::string name, std::string typeIdentifier) {
        outputs.push_back({std::move(name), std::move(typeIdentifier)});
    }

    void addEventOutput(std::string name) { addOutput(std::move(name), "EVTS"); }

    void addFrameOutput(std::string name) { addOutput(std::move(name), "FRME"); }

    void addIMUOutput(std::string name) { addOutput(std::move(name), "IMUS"); }

    void addTriggerOutput(std::string name) { addOutput(std::move(name), "TRIG"); }

    const std::vector<OutputDefinition> &getOutputs() const noexcept { return outputs; }

private:
    std::vector<OutputDefinition> outputs;
};

} // namespace ek
