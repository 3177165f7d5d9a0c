#pragma once

// The whole flat configuration interface of libeksdk.

#include "ek-sdk/config_helper.h"
#include "ek-sdk/config_modifiers.h"
#include "ek-sdk/config_node.h"
#include "ek-sdk/config_tree.h"
#include "ek-sdk/config_types.h"
#include "ek-sdk/config_xml.h"
