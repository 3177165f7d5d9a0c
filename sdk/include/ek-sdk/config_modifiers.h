#pragma once

// Presentation hints for configuration clients, stored as hidden STRING attributes
// ("_" + key + kind) on the node of the attribute they describe. A second call with
// another text keeps the first text.

#include "ek-sdk/config_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Shows the BOOL attribute as a button with this label.
EK_SDK_EXPORT void ekConfigNodeAttributeModifierButton(ekConfigNode node, const char *key, const char *buttonLabel);
// Comma-separated choices of a STRING attribute (not empty).
EK_SDK_EXPORT void ekConfigNodeAttributeModifierListOptions(ekConfigNode node, const char *key, const char *listOptions,
                                                            bool allowMultipleSelections);
// "DIRECTORY", "OPEN" or "SAVE", optionally followed by ':' and comma-separated extensions.
EK_SDK_EXPORT void ekConfigNodeAttributeModifierFileChooser(ekConfigNode node, const char *key,
                                                            const char *typeAndExtensions);
// Unit of an INT, LONG, FLOAT or DOUBLE attribute (not empty).
EK_SDK_EXPORT void ekConfigNodeAttributeModifierUnit(ekConfigNode node, const char *key, const char *unitInformation);
// Comma-separated keys a client should show first (may be empty).
EK_SDK_EXPORT void ekConfigNodeAttributeModifierPriorityAttributes(ekConfigNode node, const char *priorityAttributes);
// A free attribute in which a GUI client keeps its own data.
EK_SDK_EXPORT void ekConfigNodeAttributeModifierGUISupport(ekConfigNode node);

#ifdef __cplusplus
}
#endif
