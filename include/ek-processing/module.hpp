#pragma once

// Everything a module library is written with: the module base class with its logger, option
// table and typed inputs and outputs, the glue that exports the module class (all from the SDK's
// class layer), and the processing library's exceptions. The packet
// types a module reads or fills come from their own headers (ek-processing/data/...), so that
// modules without frames stay free of the image library.

#include "ek-processing/exception.hpp"

#include "ek-sdk/config.hpp"
#include "ek-sdk/config_option.hpp"
#include "ek-sdk/inputs_outputs.hpp"
#include "ek-sdk/io_definitions.hpp"
#include "ek-sdk/log.hpp"
#include "ek-sdk/logged_failure.hpp"
#include "ek-sdk/logger.hpp"
#include "ek-sdk/module_base.hpp"
#include "ek-sdk/module_statics.hpp"
#include "ek-sdk/runtime_config.hpp"
