// Inputs, outputs and the links between them: registration and removal, linking an input to the output its
// `from` attribute names, unlinking, and the information nodes through which producers describe outputs.
//
// Locks and their order: docs/locking.md.

#include "module.hpp"

#include "code_library.hpp"
#include "deferred_requests.hpp"
#include "main_data.hpp"
#include "module_names.hpp"

#include "ek-sdk/exception_name.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/type_identifiers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ek {

namespace {

const std::regex inputConnRegex("^([a-zA-Z-_\\d\\.]+)\\[([a-zA-Z-_\\d\\.]+)\\]$", std::regex::ECMAScript);

constexpr auto STATISTIC_FLAGS = Config::READ_ONLY | Config::NO_EXPORT;

bool hasAttributes(const Config::Node &node) {
    return !node.getAttributeKeys().empty();
}

// Whether `input` may be linked to `output`: "ANYT" takes every type.
bool takesType(const ModuleInput &input, const ModuleOutput &output) {
    return input.type.id == ANY_TYPE.id || input.type.id == output.type.id;
}

std::string fromTextOf(const ModuleInput &input) {
    return input.node.exists<Config::STRING>("from") ? input.node.get<Config::STRING>("from") : std::string();
}

// "INPUT_xxxx" re-emits a type another module registered (playback): its first registration, whoever made it,
// and that module's code constructs and destructs the packets.
ekType outputType(std::string_view typeIdentifier, const Module *module) {
    constexpr std::string_view BORROWED_PREFIX = "INPUT_";
    const Types::TypeSystem &types = MainData::getGlobal().typeSystem;
    return typeIdentifier.starts_with(BORROWED_PREFIX)
               ? types.getTypeInfo(typeIdentifier.substr(BORROWED_PREFIX.size(), 4), nullptr)
               : types.getTypeInfo(typeIdentifier, module);
}

// Brings one input in line with its `from` text: used when the listener could not act at once. Runs under
// the write side; the module and input are looked up again, as either may be gone by now.
void resyncInput(const std::string &moduleName, const std::string &inputName, bool stopIfRunning)
    EK_REQUIRES(MainData::modulesLock) {
    Module *module = Module::getModule(moduleName);
    if (module == nullptr) {
        return;
    }
    ModuleInput *input = module->getModuleInput(inputName);
    if (input == nullptr) {
        return;
    }

    if (stopIfRunning && module->running()) {
        module->getConfigNode().put<Config::BOOL>("running", false);
    }

    const std::string fromText = fromTextOf(*input);

    // Several changes may have been coalesced into one request; a link that already matches stays as it is.
    if (input->linkedOutput != nullptr) {
        try {
            const auto [sourceModule, sourceOutput] = Module::parseFromString(fromText);
            if (input->linkedOutput->module->getName() == sourceModule && input->linkedOutput->name == sourceOutput) {
                return;
            }
        } catch (const std::invalid_argument &) {
            // Not a usable source any more: unlinked below.
        }
    }

    module->inputDisconnect(inputName);
    module->inputConnect(inputName, fromText);
}

// What the runtime publishes of a port is the port's own, over whatever value a configuration file left in its place
// (a declaration keeps an imported value that fits its range): modules and clients read a port's type there.
void publishPortType(const Config::Node &node, const ekType &type) {
    node.create<Config::STRING>("typeIdentifier", type.identifier, {4, 4}, STATISTIC_FLAGS, "Type identifier.");
    node.create<Config::STRING>("typeDescription", type.description, {1, 200}, STATISTIC_FLAGS, "Type description.");
    node.updateReadOnly<Config::STRING>("typeIdentifier", type.identifier);
    node.updateReadOnly<Config::STRING>("typeDescription", type.description);
}

// A running module whose source changed is stopped, and must be started again for the new link to carry data.
void postStopIfRunning(const std::string &moduleName) {
    DeferredRequests::post([moduleName] {
        MainData::modulesLock.assertHeld();
        Module *module = Module::getModule(moduleName);
        if (module != nullptr && module->running()) {
            module->getConfigNode().put<Config::BOOL>("running", false);
        }
    });
}

} // namespace

void throwUnknownPort(const PortKind kind, const std::string_view name) {
    throw std::out_of_range(
        fmt::format("{:s} with name '{:s}' doesn't exist.", (kind == PortKind::INPUT) ? "Input" : "Output", name));
}

ModuleOutput::ModuleOutput(std::string_view outputName, const ekType &outputType, std::shared_ptr<void> codeLibrary,
                           Module *owner, Config::Node outputNode)
    : name(outputName), type(outputType), typeLibrary(std::move(codeLibrary)), module(owner), node(outputNode),
      infoNode(outputNode.getRelativeNode("info/")), packets(PacketPool::create(type, typeLibrary)) {}

ModuleInput::ModuleInput(std::string_view inputName, const ekType &inputType, bool isOptional, Module *owner,
                         Config::Node inputNode)
    : name(inputName), type(inputType), optional(isOptional), module(owner), node(inputNode), throughput(inputNode) {}

void Module::registerInput(std::string_view inputName, std::string_view typeIdentifier, bool optional) {
    if (!isValidName(inputName)) {
        throw std::invalid_argument(fmt::format("Input name '{:s}' contains invalid characters.", inputName));
    }
    // The module's own thread reads its inputs without the global lock (inputGet, inputAdvance, inputDismiss), so
    // they change only where no such read can run meanwhile: before that thread exists, or on it.
    if (thread.joinable() && std::this_thread::get_id() != thread.get_id()) {
        throw std::logic_error(fmt::format(
            "Input '{:s}': inputs change only before the module's thread starts or on that thread.", inputName));
    }

    MainData &data = MainData::getGlobal();
    WriteLock lock(MainData::modulesLock);

    if (typeIdentifier == "REMOVE") {
        removeInputs(inputName);
        return;
    }

    if (inputs.find(inputName) != inputs.end()) {
        throw std::invalid_argument(fmt::format("Input with name '{:s}' already exists.", inputName));
    }

    const ekType type = data.typeSystem.getTypeInfo(typeIdentifier, this);
    const Config::Node node = configNode.getRelativeNode(fmt::format("inputs/{:s}/", inputName));

    auto [entry, inserted] = inputs.emplace(std::piecewise_construct, std::forward_as_tuple(inputName),
                                            std::forward_as_tuple(inputName, type, optional, this, node));

    try {
        node.create<Config::BOOL>("optional", optional, {}, STATISTIC_FLAGS,
                                  "Module can run without this input being connected.");
        node.updateReadOnly<Config::BOOL>("optional", optional);
        publishPortType(node, type);
        node.create<Config::INT>("queueCapacity", static_cast<int32_t>(INPUT_QUEUE_CAPACITY),
                                 {0, std::numeric_limits<int32_t>::max()}, STATISTIC_FLAGS,
                                 "Maximum capacity of this input's data queue.");
        node.updateReadOnly<Config::INT>("queueCapacity", static_cast<int32_t>(INPUT_QUEUE_CAPACITY));
        node.create<Config::INT>("queueLength", 0, {0, static_cast<int32_t>(INPUT_QUEUE_CAPACITY)}, STATISTIC_FLAGS,
                                 "Current length of this input's data queue.");
        node.create<Config::LONG>("readPacketsNumber", 0, {0, std::numeric_limits<int64_t>::max()}, STATISTIC_FLAGS,
                                  "Number of packets read from input.");
        node.create<Config::LONG>("readPacketsElements", 0, {0, std::numeric_limits<int64_t>::max()}, STATISTIC_FLAGS,
                                  "Number of elements in packets read from input.");
        // A value imported with the configuration is there before the input: read it once it is declared.
        node.addAttributeListener(&entry->second.limit, &QueueLimit::listener);
        node.create<Config::INT>("queueLimit", static_cast<int32_t>(INPUT_QUEUE_CAPACITY),
                                 {1, static_cast<int32_t>(INPUT_QUEUE_CAPACITY)}, Config::NORMAL,
                                 "Packets this input's queue holds before its producer waits. Lower it to bound the "
                                 "delay of data in front of a slow module; the producer then waits more often.");
        entry->second.limit.packets.store(node.get<Config::INT>("queueLimit"));

        // Attached before "from" exists, so that its creation (with a value imported earlier) links at once.
        node.addAttributeListener(this, &moduleFromChangeListener);
        node.create<Config::STRING>("from", "", {0, 256}, Config::NORMAL,
                                    "From which 'moduleName[outputName]' to get data.");
    } catch (...) {
        // No half-made input stays behind.
        inputDisconnect(inputName);
        node.removeNode();
        inputs.erase(entry);
        throw;
    }

    Log(logLevel::DEBUG, "Input '{:s}' registered with type '{:s}' (optional={}).", inputName, type.identifier,
        optional);
}

void Module::registerOutput(std::string_view outputName, std::string_view typeIdentifier) {
    if (!isValidName(outputName)) {
        throw std::invalid_argument(fmt::format("Output name '{:s}' contains invalid characters.", outputName));
    }

    WriteLock lock(MainData::modulesLock, std::defer_lock);
    if (!lock.try_lock()) {
        // The holder may be waiting for a node this thread has locked: a module registers outputs from a
        // listener on its own node (a new file to play), while shutdown writes `running` on every module.
        deferOutputRequest(outputName, typeIdentifier);
        return;
    }

    if (typeIdentifier == "REMOVE" && outputName == "ALL") {
        // Whatever is still pending would be undone at once.
        MutexLock requestsLock(outputRequestsMutex);
        outputRequests.clear();
    } else {
        applyDeferredOutputRequests();
    }
    applyOutputRequest(outputName, typeIdentifier);
}

void Module::applyOutputRequest(std::string_view outputName, std::string_view typeIdentifier) {
    if (typeIdentifier == "REMOVE") {
        removeOutputs(outputName);
        return;
    }

    if (outputs.find(outputName) != outputs.end()) {
        throw std::invalid_argument(fmt::format("Output with name '{:s}' already exists.", outputName));
    }

    const ekType type = outputType(typeIdentifier, this);
    const Config::Node node = configNode.getRelativeNode(fmt::format("outputs/{:s}/", outputName));

    const void *typeCode = (type.destruct != nullptr) ? reinterpret_cast<const void *>(type.destruct)
                                                      : reinterpret_cast<const void *>(type.construct);

    auto [entry, inserted] =
        outputs.emplace(std::piecewise_construct, std::forward_as_tuple(outputName),
                        std::forward_as_tuple(outputName, type, holdLibraryOfCode(typeCode), this, node));

    try {
        publishPortType(node, type);
    } catch (...) {
        node.removeNode();
        outputs.erase(entry);
        throw;
    }

    outputConnect(outputName);

    Log(logLevel::DEBUG, "Output '{:s}' registered with type '{:s}'.", outputName, type.identifier);
}

void Module::deferOutputRequest(std::string_view outputName, std::string_view typeIdentifier) {
    if (typeIdentifier != "REMOVE") {
        // An unknown type is still reported to the caller.
        outputType(typeIdentifier, this);
    }
    {
        MutexLock lock(outputRequestsMutex);
        outputRequests.emplace_back(outputName, typeIdentifier);
    }
    Log(logLevel::DEBUG, "Output '{:s}': registration deferred, the global lock is busy.", outputName);

    // Looked up again when applied: the module may be gone by then, and its requests with it.
    DeferredRequests::post([moduleName = name] {
        MainData::modulesLock.assertHeld();
        if (Module *module = getModule(moduleName); module != nullptr) {
            module->applyDeferredOutputRequests();
        }
    });
}

void Module::applyDeferredOutputRequests() {
    for (;;) {
        std::pair<std::string, std::string> request;
        {
            MutexLock lock(outputRequestsMutex);
            if (outputRequests.empty()) {
                return;
            }
            request = std::move(outputRequests.front());
            outputRequests.pop_front();
        }
        const auto &[outputName, typeIdentifier] = request;

        try {
            // The caller chose this change looking at outputs that the requests queued before it had not
            // changed yet (a module that regenerates its outputs twice in a row): a change that is already
            // made is left alone instead of failing.
            const ModuleOutput *existing = getModuleOutput(outputName);
            const bool alreadyMade =
                (typeIdentifier == "REMOVE")
                    ? (outputName != "ALL" && existing == nullptr)
                    : (existing != nullptr && existing->type.id == outputType(typeIdentifier, this).id);
            if (!alreadyMade) {
                applyOutputRequest(outputName, typeIdentifier);
            }
        } catch (const std::exception &failure) {
            Log(logLevel::ERROR, "Module '{:s}': deferred registration of output '{:s}' failed: '{:s} :: {:s}'.", name,
                outputName, exceptionTypeName(failure), failure.what());
        }
    }
}

void Module::registerType(const ekType &type) {
    MainData::getGlobal().typeSystem.registerModuleType(this, type);
}

void Module::removeInputs(std::string_view inputName) {
    if (inputName == "ALL") {
        for (auto &[key, input] : inputs) {
            destroyInput(input);
        }
        inputs.clear();
        return;
    }

    const auto entry = inputs.find(inputName);
    if (entry == inputs.end()) {
        throwUnknownPort(PortKind::INPUT, inputName);
    }
    destroyInput(entry->second);
    inputs.erase(entry);
}

void Module::destroyInput(ModuleInput &input) {
    // Unlinked before its node goes (the removal of "from" would do the same through the listener), so no
    // output keeps pointing at the record.
    inputDisconnect(input.name);
    input.node.removeNode();
    input.room->endWaits();

    // Queued packets leave with the record; they no longer wait for this module.
    dropQueued(input);
}

void Module::removeOutputs(std::string_view outputName) {
    if (outputName == "ALL") {
        for (auto &[key, output] : outputs) {
            outputDisconnect(output.name);
            output.node.removeNode();
        }
        outputs.clear();
        return;
    }

    const auto entry = outputs.find(outputName);
    if (entry == outputs.end()) {
        throwUnknownPort(PortKind::OUTPUT, outputName);
    }
    outputDisconnect(outputName);
    entry->second.node.removeNode();
    outputs.erase(entry);
}

std::pair<std::string, std::string> Module::parseFromString(std::string_view text) {
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(text.begin(), text.end(), match, inputConnRegex)) {
        throw std::invalid_argument(fmt::format("Invalid format of connectivity attribute '{:s}'.", text));
    }
    return {match[1].str(), match[2].str()};
}

void Module::inputConnect(std::string_view inputName, std::string_view fromText) {
    WriteLock lock(MainData::modulesLock);

    ModuleInput *input = getModuleInput(inputName);
    if (input == nullptr) {
        throwUnknownPort(PortKind::INPUT, inputName);
    }

    if (fromText.empty()) {
        noteLinkProblem(*input, logLevel::DEBUG, {});
        return;
    }

    // What cannot work as written is said at once. A source that is missing may still come (a module added later,
    // an output its module registers when it starts): that is said at DEBUG here, and as a WARNING by the start
    // that waits for it.
    std::pair<std::string, std::string> source;
    try {
        source = parseFromString(fromText);
    } catch (const std::exception &failure) {
        noteLinkProblem(*input, logLevel::ERROR, fmt::format("Input '{:s}': {:s}", inputName, failure.what()));
        return;
    }
    const auto &[moduleName, outputName] = source;

    Module *producer = getModule(moduleName);
    if (producer == nullptr) {
        noteLinkProblem(*input, logLevel::DEBUG,
                        fmt::format("Input '{:s}': invalid connectivity attribute, module '{:s}' does not exist.",
                                    inputName, moduleName));
        return;
    }

    ModuleOutput *output = producer->getModuleOutput(outputName);
    if (output == nullptr) {
        noteLinkProblem(*input, logLevel::DEBUG,
                        fmt::format("Input '{:s}': invalid connectivity attribute, output '{:s}' does not exist in "
                                    "module '{:s}'.",
                                    inputName, outputName, moduleName));
        return;
    }

    if (!takesType(*input, *output)) {
        noteLinkProblem(*input, logLevel::ERROR,
                        fmt::format("Input '{:s}': invalid connectivity attribute, output '{:s}' in module '{:s}' has "
                                    "type '{:s}', but this input requires type '{:s}'.",
                                    inputName, outputName, moduleName, output->type.identifier,
                                    input->type.identifier));
        return;
    }

    noteLinkProblem(*input, logLevel::DEBUG, {});
    output->destinations.push_back(OutputDestination{input, nullptr, &dataAvailable});
    input->linkedOutput = output;
    const uint64_t count = connectedInputs.fetch_add(1) + 1;

    Log(logLevel::DEBUG, "Connected input {:s} to module {:s}, output {:s}, connected {:d}.", inputName, moduleName,
        outputName, count);

    // Only a new link can close a loop, so a loop is said once for each change that makes it, and not again while
    // nothing changes.
    if (const std::vector<std::string> loop = loopClosedBy(*input); !loop.empty()) {
        SharedLog(this).format(logLevel::WARNING, "Input '{:s}' can never receive data: it is connected in a loop {}.",
                               inputName, fmt::join(loop, " → "));
    }
}

std::vector<std::string> Module::loopClosedBy(const ModuleInput &input) const {
    // Followed upstream from the input's source, breadth first so that the shortest loop is named; `reader` leads
    // back down along the data, from each module found to the one that reads from it.
    const Module *source = input.linkedOutput->module;
    std::unordered_map<const Module *, const Module *> reader{{source, this}};
    std::deque<const Module *> pending{source};
    while (!pending.empty()) {
        const Module *current = pending.front();
        pending.pop_front();
        if (current == this) {
            std::vector<std::string> loop{name};
            for (const Module *next = reader.at(this); next != this; next = reader.at(next)) {
                loop.push_back(next->name);
            }
            loop.push_back(name);
            return loop;
        }
        for (const auto &[inputName, upstreamInput] : current->inputs) {
            if (upstreamInput.linkedOutput != nullptr &&
                reader.emplace(upstreamInput.linkedOutput->module, current).second) {
                pending.push_back(upstreamInput.linkedOutput->module);
            }
        }
    }
    return {};
}

void Module::noteLinkProblem(ModuleInput &input, logLevel level, std::string problem) {
    if (problem.empty()) {
        input.linkProblem.clear();
        input.reportedProblem.clear();
        return;
    }
    // The start attempts of every module look at every unlinked input, about twenty times a second each: the input
    // keeps what it said last, and what passes is the module's line, said once by the module's rule.
    if (problem != input.reportedProblem) {
        SharedLog(this).write(level, problem);
        if (level <= logLevel::WARNING) {
            input.reportedProblem = problem;
        }
    }
    input.linkProblem = std::move(problem);
}

void Module::reportMissingLink(ModuleInput &input) {
    if (!input.linkProblem.empty()) {
        noteLinkProblem(input, logLevel::WARNING, input.linkProblem);
    } else if (!input.optional) {
        noteLinkProblem(input, logLevel::WARNING, InputActivation::notLinked(input.name).reason);
    }
}

void Module::inputDisconnect(std::string_view inputName) {
    WriteLock lock(MainData::modulesLock);

    ModuleInput *input = getModuleInput(inputName);
    if (input == nullptr) {
        throwUnknownPort(PortKind::INPUT, inputName);
    }
    // What the input names changes (a new `from`, directly or through a deferred request): a problem it then has is
    // said anew, even in the same words.
    input->reportedProblem.clear();

    ModuleOutput *output = input->linkedOutput;
    if (output == nullptr) {
        return;
    }

    Log(logLevel::DEBUG, "Disconnected input {:s} to module {:s}, output {:s}, connected {:d}.", inputName,
        output->module->getName(), output->node.getName(), connectedInputs.load());

    std::erase_if(output->destinations, [input](const OutputDestination &entry) { return entry.input == input; });
    input->linkedOutput = nullptr;
    // What it held for the module's next start came from the source it no longer reads: the next emptying drops it.
    input->held = false;
    connectedInputs.fetch_sub(1);
}

void Module::outputConnect(std::string_view outputName) {
    WriteLock lock(MainData::modulesLock);

    if (getModuleOutput(outputName) == nullptr) {
        throwUnknownPort(PortKind::OUTPUT, outputName);
    }
    inputsRegenerate(name, outputName);
}

void Module::connectWaitingInputs() {
    WriteLock lock(MainData::modulesLock);
    for (const auto &[outputName, output] : outputs) {
        inputsRegenerate(name, outputName);
    }
}

void Module::outputDisconnect(std::string_view outputName) {
    WriteLock lock(MainData::modulesLock);

    ModuleOutput *output = getModuleOutput(outputName);
    if (output == nullptr) {
        throwUnknownPort(PortKind::OUTPUT, outputName);
    }

    for (const OutputDestination &entry : output->destinations) {
        entry.input->linkedOutput = nullptr;
        entry.input->module->connectedInputs.fetch_sub(1);
    }
    output->destinations.clear();
}

void Module::inputsRegenerate(std::string_view moduleFilter, std::string_view outputFilter) {
    MainData &data = MainData::getGlobal();
    WriteLock lock(MainData::modulesLock);

    for (auto &[moduleName, module] : data.modules) {
        for (auto &[inputName, input] : module->inputs) {
            if (input.linkedOutput != nullptr) {
                continue;
            }

            const std::string fromText = fromTextOf(input);
            std::pair<std::string, std::string> source;
            try {
                source = parseFromString(fromText);
            } catch (const std::exception &) {
                continue;
            }

            if (moduleFilter == "ALL" || (source.first == moduleFilter && source.second == outputFilter)) {
                module->inputConnect(inputName, fromText);
            }
        }
    }
}

Module *Module::sourceOf(const ModuleInput &input) {
    if (input.linkedOutput != nullptr) {
        return input.linkedOutput->module;
    }
    std::pair<std::string, std::string> source;
    try {
        source = parseFromString(fromTextOf(input));
    } catch (const std::invalid_argument &) {
        return nullptr;
    }
    Module *producer = getModule(source.first);
    if (producer == nullptr) {
        return nullptr;
    }
    const ModuleOutput *output = producer->getModuleOutput(source.second);
    return (output != nullptr && takesType(input, *output)) ? producer : nullptr;
}

bool Module::readsFrom(const Module *producer) const {
    for (const auto &[inputName, input] : inputs) {
        if (sourceOf(input) == producer) {
            return true;
        }
    }
    return false;
}

void QueueLimit::listener(ekConfigNode, void *userData, enum ekConfigAttributeEvents event, const char *changeKey,
                          enum ekConfigAttributeType changeType, union ekConfigAttributeValue changeValue) {
    if (event == EK_CONFIG_ATTRIBUTE_REMOVED || changeType != EK_CONFIG_INT ||
        std::strcmp(changeKey, "queueLimit") != 0) {
        return;
    }
    static_cast<QueueLimit *>(userData)->packets.store(
        std::clamp(changeValue.intValue, 1, static_cast<int32_t>(INPUT_QUEUE_CAPACITY)));
}

void Module::moduleFromChangeListener(ekConfigNode node, void *userData, enum ekConfigAttributeEvents event,
                                      const char *changeKey, enum ekConfigAttributeType changeType,
                                      union ekConfigAttributeValue changeValue) {
    if (changeType != EK_CONFIG_STRING || std::strcmp(changeKey, "from") != 0) {
        return;
    }

    auto *module = static_cast<Module *>(userData);
    const std::string inputName = Config::Node(node).getName();
    const bool modified = (event == EK_CONFIG_ATTRIBUTE_MODIFIED);

    WriteLock lock(MainData::modulesLock, std::defer_lock);
    if (!lock.try_lock()) {
        // Someone holds the global lock and may be waiting for this very node: let the runtime apply it.
        DeferredRequests::post([moduleName = module->name, inputName, modified] {
            MainData::modulesLock.assertHeld();
            resyncInput(moduleName, inputName, modified);
        });
        return;
    }

    // Nothing may leave a listener: the tree calls it from C.
    try {
        applyFromChange(module, inputName, event, changeValue.stringValue);
    } catch (const std::exception &failure) {
        Log(logLevel::ERROR, "Input '{:s}': {:s}", inputName, failure.what());
    }
}

void Module::applyFromChange(Module *module, const std::string &inputName, enum ekConfigAttributeEvents event,
                             const char *fromText) {
    switch (event) {
    case EK_CONFIG_ATTRIBUTE_ADDED:
    case EK_CONFIG_ATTRIBUTE_MODIFIED_CREATE:
        module->inputConnect(inputName, fromText);
        break;

    case EK_CONFIG_ATTRIBUTE_MODIFIED:
        module->inputDisconnect(inputName);
        if (module->running()) {
            postStopIfRunning(module->name);
        }
        module->inputConnect(inputName, fromText);
        break;

    case EK_CONFIG_ATTRIBUTE_REMOVED:
        module->inputDisconnect(inputName);
        break;
    }
}

bool Module::inputIsConnected(std::string_view inputName) {
    ModuleInput *input = getModuleInput(inputName);
    if (input == nullptr) {
        throwUnknownPort(PortKind::INPUT, inputName);
    }

    ReadLock lock(MainData::modulesLock);
    return input->connected;
}

Config::Node Module::inputGetInfoNode(std::string_view inputName) {
    ModuleInput *input = getModuleInput(inputName);
    if (input == nullptr) {
        throwUnknownPort(PortKind::INPUT, inputName);
    }

    ReadLock lock(MainData::modulesLock);
    if (!input->connected || input->linkedOutput == nullptr) {
        throw std::runtime_error(fmt::format("Input '{:s}' is unconnected.", inputName));
    }
    if (!hasAttributes(input->linkedOutput->infoNode)) {
        throw std::runtime_error(fmt::format("No informative content present for input '{:s}'.", inputName));
    }
    return input->linkedOutput->infoNode;
}

Config::Node Module::outputGetInfoNode(std::string_view outputName) {
    ModuleOutput *output = getModuleOutput(outputName);
    if (output == nullptr) {
        throwUnknownPort(PortKind::OUTPUT, outputName);
    }
    return output->infoNode;
}

void Module::verifyOutputInfoNodes() const {
    for (const auto &[outputName, output] : outputs) {
        if (!hasAttributes(output.infoNode)) {
            throw std::domain_error(
                fmt::format("Output '{:s}' has no informative attributes in info node.", outputName));
        }
    }
}

Module *Module::getModule(std::string_view moduleName) {
    MainData &data = MainData::getGlobal();
    const auto entry = data.modules.find(std::string(moduleName));
    return (entry == data.modules.end()) ? nullptr : entry->second.get();
}

ModuleOutput *Module::getModuleOutput(std::string_view outputName) {
    const auto entry = outputs.find(outputName);
    return (entry == outputs.end()) ? nullptr : &entry->second;
}

ModuleInput *Module::getModuleInput(std::string_view inputName) {
    const auto entry = inputs.find(inputName);
    return (entry == inputs.end()) ? nullptr : &entry->second;
}

} // namespace ek
