// Attribute modifiers: presentation hints stored as hidden STRING attributes next to the
// attribute they describe. Each runs under the node's attributeLock (the only lock it takes),
// so its existence check and its creation see the same node.

#include "ek-sdk/config_modifiers.h"
#include "error.hpp"
#include "node.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// Upper end of the length range that every hint gets, so hints differ only in the lower end: 0
// admits an empty text, 1 demands at least one byte.
constexpr int32_t maxLength = std::numeric_limits<int32_t>::max();

// Expects the caller to hold attributeLock and to have found the node alive, since nothing is
// checked again here. `text` must not be null, because a std::string is built from it.
void createHint(ek_config_node *node, std::string_view hiddenKey, const char *text, int32_t minLength, uint32_t flags,
                std::string_view description) {
    node->createAttributeModifier(hiddenKey, ek_value(std::string(text)), ek_ranges{minLength, maxLength}, flags,
                                  description);
}

// Joins underscore, key and kind: "gain" with "Unit" gives "_gainUnit". The leading underscore
// also makes collectUnclaimed pass the hint over when it looks for imported keys that nobody
// declared.
std::string hiddenKey(std::string_view key, std::string_view kind) {
    std::string result;
    // The extra 1 is for the underscore; "gain" and "Unit" need 4 + 4 + 1 = 9.
    result.reserve(key.size() + kind.size() + 1);
    result.append("_").append(key).append(kind);
    return result;
}

constexpr uint32_t readOnlyNoExport = EK_CONFIG_FLAGS_READ_ONLY | EK_CONFIG_FLAGS_NO_EXPORT;

// Whether the hint may be added: the node is alive (else ENOENT) and holds the attribute it
// describes (else the missing attribute is reported). Caller holds the node's attributeLock.
bool describesAttribute(const ek_config_node *node, std::string_view functionName, const char *key,
                        enum ekConfigAttributeType type) {
    // Tested before the attribute lookup, so a dead node yields only ENOENT and no report of a
    // missing attribute.
    if (node->isDead()) {
        errno = ENOENT;
        return false;
    }
    if (!node->attributeExists(key, type)) {
        ekConfigNodeErrorNoAttribute(functionName, key, type);
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// `node` must not be null, here and in the functions below: its lock is taken before anything is
// tested. The label may be empty, as the hint's minimum length is 0.
EK_SDK_EXPORT void ekConfigNodeAttributeModifierButton(ekConfigNode node, const char *key, const char *buttonLabel) {
    std::lock_guard lock(node->attributeLock);

    if (!describesAttribute(node, "ekConfigNodeAttributeModifierButton", key, EK_CONFIG_BOOL)) {
        return;
    }

    createHint(node, hiddenKey(key, "Button"), buttonLabel, 0, readOnlyNoExport, "Label for the button to display.");
}

EK_SDK_EXPORT void ekConfigNodeAttributeModifierListOptions(ekConfigNode node, const char *key, const char *listOptions,
                                                            bool allowMultipleSelections) {
    constexpr std::string_view functionName{"ekConfigNodeAttributeModifierListOptions"};
    std::lock_guard lock(node->attributeLock);

    if (!describesAttribute(node, functionName, key, EK_CONFIG_STRING)) {
        return;
    }
    // Refused here with a message of its own, in keeping with the minimum length of 1 given to the
    // hint below.
    if (std::string_view(listOptions).empty()) {
        ekConfigNodeError(functionName, key, EK_CONFIG_STRING, "List options cannot be empty.");
        return;
    }

    // The selection mode is carried by the key, not the text: "mode" gives "_modeListOptionsMulti"
    // or "_modeListOptions", so calls with different settings address two separate hidden
    // attributes.
    createHint(node, hiddenKey(key, allowMultipleSelections ? "ListOptionsMulti" : "ListOptions"), listOptions, 1,
               readOnlyNoExport, "Comma separated list of possible choices for attribute value.");
}

EK_SDK_EXPORT void ekConfigNodeAttributeModifierFileChooser(ekConfigNode node, const char *key,
                                                            const char *typeAndExtensions) {
    constexpr std::string_view functionName{"ekConfigNodeAttributeModifierFileChooser"};
    std::lock_guard lock(node->attributeLock);

    if (!describesAttribute(node, functionName, key, EK_CONFIG_STRING)) {
        return;
    }

    const std::string_view chooserSpec(typeAndExtensions);
    // Takes what precedes the first colon: "OPEN:png,jpg" gives "OPEN". Without a colon find
    // returns npos and substr keeps the whole text, so plain "DIRECTORY" passes. The comparison is
    // case-sensitive, and an empty text matches none of the three.
    const std::string_view chooserType = chooserSpec.substr(0, chooserSpec.find(':'));
    if (chooserType != "DIRECTORY" && chooserType != "OPEN" && chooserType != "SAVE") {
        ekConfigNodeError(functionName, key, EK_CONFIG_STRING,
                          "Unknown FileChooser type; permitted are: DIRECTORY, OPEN or SAVE.");
        return;
    }

    // The whole text is stored, extensions included; only the part before the colon was checked.
    createHint(node, hiddenKey(key, "FileChooser"), typeAndExtensions, 1, readOnlyNoExport,
               "Type of file chooser dialog plus optional comma separated list of allowed extensions.");
}

EK_SDK_EXPORT void ekConfigNodeAttributeModifierUnit(ekConfigNode node, const char *key, const char *unitInformation) {
    constexpr std::string_view functionName{"ekConfigNodeAttributeModifierUnit"};
    std::lock_guard lock(node->attributeLock);

    // describesAttribute tests a single type, while a unit suits four numeric ones, so both of its
    // checks are written out here.
    if (node->isDead()) {
        errno = ENOENT;
        return;
    }
    if (!node->attributeExists(key, EK_CONFIG_INT) && !node->attributeExists(key, EK_CONFIG_LONG) &&
        !node->attributeExists(key, EK_CONFIG_FLOAT) && !node->attributeExists(key, EK_CONFIG_DOUBLE)) {
        // The report has room for one type, so INT stands for all four.
        ekConfigNodeErrorNoAttribute(functionName, key, EK_CONFIG_INT);
        return;
    }
    if (std::string_view(unitInformation).empty()) {
        ekConfigNodeError(functionName, key, EK_CONFIG_INT, "Unit information cannot be empty.");
        return;
    }

    // Unlike the other hints tied to a key, this one is created without NO_EXPORT.
    createHint(node, hiddenKey(key, "Unit"), unitInformation, 1, EK_CONFIG_FLAGS_READ_ONLY,
               "Information about the units that apply to a numeric attribute (ms, Km, m, Kg, mg, ...).");
}

// Describes the node as a whole, so the key is fixed and no attribute has to exist first. The
// names in the list are not compared with the node's attributes.
EK_SDK_EXPORT void ekConfigNodeAttributeModifierPriorityAttributes(ekConfigNode node, const char *priorityAttributes) {
    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        errno = ENOENT;
        return;
    }

    createHint(node, "_priorityAttributes", priorityAttributes, 0, EK_CONFIG_FLAGS_NORMAL,
               "Comma separated list of attributes to prioritize regarding visualization in the UI (can be empty).");
}

EK_SDK_EXPORT void ekConfigNodeAttributeModifierGUISupport(ekConfigNode node) {
    std::lock_guard lock(node->attributeLock);

    if (node->isDead()) {
        errno = ENOENT;
        return;
    }

    // Starts out empty, which the minimum length of 0 admits, and without READ_ONLY because a GUI
    // client is to store its own text here.
    createHint(node, "_guiSupport", "", 0, EK_CONFIG_FLAGS_NORMAL,
               "Attribute used by a GUI client to store information only concerning itself.");
}

} // extern "C"
