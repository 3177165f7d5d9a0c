// Locks and their order: docs/locking.md.

#include "type_system.hpp"

#include "ek-types/type_functions.hpp"

#include "ek-processing/data.hpp"
#include "ek-sdk/config.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/type_identifiers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace ek::Types {

namespace {

constexpr const char *SYSTEM_TYPES_PATH = "/system/types/system/";
constexpr const char *USER_TYPES_PATH = "/system/types/user/";

// A system data type with all six functions of its record class T and element class E.
template <typename T, typename E>
ekType systemType(const char *identifier, const char *description) {
    return ekType{TypeSystem::idOf(identifier),
                  identifier,
                  description,
                  sizeof(T),
                  &Packer<T>,
                  &Unpacker<T>,
                  &Constructor<T>,
                  &Destructor<T>,
                  &TimeElementExtractor<T, E>,
                  &UnpackTimeElementRange<T, E>};
}

// In the order they are registered and published.
std::vector<ekType> makeSystemTypes() {
    return {
        NULL_TYPE,
        ANY_TYPE,
        systemType<EventPacket, Event>("EVTS", "Array of events (polarity ON/OFF)."),
        systemType<Frame, Frame>("FRME", "Standard frame (8-bit image)."),
        systemType<IMUPacket, IMU>("IMUS", "Inertial Measurement Unit data samples."),
        systemType<TriggerPacket, Trigger>("TRIG", "External triggers and special signals."),
        systemType<BoundingBoxPacket, BoundingBox>("BBOX", "Bounding boxes for object tracking."),
        systemType<DepthEventPacket, DepthEvent>("DEVT", "Array of events with depth."),
        systemType<DepthFrame, DepthFrame>("DFRM", "Frame representing a depth map."),
        systemType<LandmarksPacket, Landmark>("LMRS", "Tracking landmarks."),
        systemType<Pose, Pose>("POSE", "Camera pose."),
        systemType<TimedKeyPointPacket, TimedKeyPoint>("TKPS", "Key points with timestamps."),
        systemType<PowerMeasurementPacket, PowerMeasurement>("PWRM", "Power measurements."),
    };
}

std::string nodeNameOf(const ekType &type) {
    return std::string(type.identifier) + "/";
}

// The node of one type with its description and size; only these three fields are read.
void makeTypeNode(const ekType &type, const Config::Node &parent) {
    // A relative path may also climb ("../") or stay ("./") or descend further ("a/b/"): an
    // identifier doing so would publish onto, and later remove, some other node than its own.
    const std::string_view identifier(type.identifier);
    if (identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..") {
        throw std::out_of_range("Invalid relative node path.");
    }
    const Config::Node node = parent.getRelativeNode(nodeNameOf(type));
    node.create<Config::STRING>("description", type.description, {0, 2000}, Config::READ_ONLY | Config::NO_EXPORT,
                                "Type description.");
    node.create<Config::LONG>("size", static_cast<int64_t>(type.sizeOfType), {0, std::numeric_limits<int64_t>::max()},
                              Config::READ_ONLY | Config::NO_EXPORT, "Type size.");
}

} // namespace

TypeSystem::TypeSystem() : TypeSystem(ekConfigTreeGlobal()) {}

TypeSystem::TypeSystem(const ekConfigTree tree) : tree_(tree) {
    // Runs before any other thread can reach this object, so it takes no lock.
    const Config::Node parent = Config::Tree(tree_).getNode(SYSTEM_TYPES_PATH);
    for (const ekType &type : makeSystemTypes()) {
        systemTypes_.push_back(type);
        makeTypeNode(type, parent);
    }
}

uint32_t TypeSystem::idOf(const std::string_view typeIdentifier) {
    return typeIdOf(typeIdentifier);
}

std::string TypeSystem::identifierOf(const uint32_t typeId) {
    std::string identifier;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto character = static_cast<char>((typeId >> shift) & 0xFFU);
        if (character == '\0') {
            break;
        }
        identifier.push_back(character);
    }
    return identifier;
}

ekType TypeSystem::getTypeInfo(const uint32_t typeId, const ekModuleDataS *module) const {
    MutexLock lock(mutex_);
    return findLocked(typeId, module);
}

ekType TypeSystem::getTypeInfo(const std::string_view typeIdentifier, const ekModuleDataS *module) const {
    if (typeIdentifier.size() != 4) {
        throw std::invalid_argument("Identifier must be 4 characters long.");
    }
    return getTypeInfo(idOf(typeIdentifier), module);
}

ekType TypeSystem::getTypeInfo(const char *typeIdentifier, const ekModuleDataS *module) const {
    if (typeIdentifier == nullptr) {
        throw std::invalid_argument("Identifier must not be null.");
    }
    return getTypeInfo(std::string_view(typeIdentifier), module);
}

ekType TypeSystem::findLocked(const uint32_t typeId, const ekModuleDataS *module) const {
    const auto system = std::find_if(systemTypes_.begin(), systemTypes_.end(),
                                     [typeId](const ekType &type) { return type.id == typeId; });
    if (system != systemTypes_.end()) {
        return *system;
    }

    if (const auto user = userTypes_.find(typeId); user != userTypes_.end()) {
        const auto &registrations = user->second.registrations;
        if (module == nullptr) {
            return registrations.front().second;
        }
        const auto own = std::find_if(registrations.begin(), registrations.end(),
                                      [module](const auto &registration) { return registration.first == module; });
        if (own != registrations.end()) {
            return own->second;
        }
    }

    throw std::out_of_range(fmt::format("Type '{:s}' not found in type system.", identifierOf(typeId)));
}

void TypeSystem::registerModuleType(const ekModuleDataS *module, const ekType &type) {
    // Every later reader of the record (lookups, input and output nodes) prints these texts.
    if (type.identifier == nullptr) {
        throw std::invalid_argument("Identifier must not be null.");
    }
    if (type.description == nullptr) {
        throw std::invalid_argument("Description must not be null.");
    }

    MutexLock lock(mutex_);

    if (std::any_of(systemTypes_.begin(), systemTypes_.end(),
                    [&type](const ekType &system) { return system.id == type.id; })) {
        throw std::invalid_argument("Already present as a system type.");
    }

    if (const auto user = userTypes_.find(type.id); user != userTypes_.end()) {
        auto &registrations = user->second.registrations;
        if (std::any_of(registrations.begin(), registrations.end(),
                        [module](const auto &registration) { return registration.first == module; })) {
            throw std::invalid_argument("User type already registered for this module.");
        }
        if (std::any_of(registrations.begin(), registrations.end(), [&type](const auto &registration) {
                return registration.second.sizeOfType != type.sizeOfType;
            })) {
            throw std::invalid_argument("User type has different object size than already registered ones.");
        }
        // The published node stays as the first registrant made it.
        registrations.emplace_back(module, type);
        return;
    }

    // Publishing refuses an identifier that cannot name a node before anything is stored.
    makeTypeNode(type, Config::Tree(tree_).getNode(USER_TYPES_PATH));
    userTypes_.emplace(type.id, UserType{nodeNameOf(type), {{module, type}}});
}

void TypeSystem::unregisterModuleTypes(const ekModuleDataS *module) noexcept {
    MutexLock lock(mutex_);

    std::vector<std::string> emptied;
    for (auto user = userTypes_.begin(); user != userTypes_.end();) {
        auto &registrations = user->second.registrations;
        // erase keeps the order of the others: a later registrant becomes the first.
        std::erase_if(registrations, [module](const auto &registration) { return registration.first == module; });
        if (registrations.empty()) {
            emptied.push_back(std::move(user->second.nodeName));
            user = userTypes_.erase(user);
        } else {
            ++user;
        }
    }

    if (emptied.empty()) {
        return;
    }
    // Runs when a module goes away, from its destructor: a failure is logged, not thrown.
    try {
        const Config::Node parent = Config::Tree(tree_).getNode(USER_TYPES_PATH);
        for (const std::string &nodeName : emptied) {
            if (parent.existsRelativeNode(nodeName)) {
                parent.getRelativeNode(nodeName).removeNode();
            }
        }
    } catch (const std::exception &exception) {
        try {
            Log(logLevel::ERROR, "unregisterModuleTypes(): failed to remove a type node: '{:s}'.", exception.what());
        } catch (...) {
            // Nothing is left to report through.
        }
    }
}

} // namespace ek::Types
