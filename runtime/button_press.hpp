#pragma once

// The runtime's buttons: BOOL attributes that a client sets to true to ask for an action, and that
// the runtime sets back to false once the action has run.

#include "ek-sdk/config_node.h"

#include <string_view>

namespace ek {

// For an attribute listener: when the event is a press of the button `key`, runs `action` and
// releases the button. The action must not throw (the listener is called from C).
template <typename Action>
void onButtonPress(ekConfigNode node, const enum ekConfigAttributeEvents event, const char *changeKey,
                   const enum ekConfigAttributeType changeType, const union ekConfigAttributeValue changeValue,
                   const std::string_view key, Action &&action) noexcept {
    if (event != EK_CONFIG_ATTRIBUTE_MODIFIED || changeType != EK_CONFIG_BOOL || !changeValue.boolValue ||
        std::string_view(changeKey) != key) {
        return;
    }
    action();
    ekConfigNodeAttributeBooleanReset(node, changeKey);
}

} // namespace ek
