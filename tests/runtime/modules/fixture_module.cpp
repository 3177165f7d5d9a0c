// A minimal module. Per copy, EK_TEST_MODULE_DESCRIPTION_<stem> replaces its description
// ("<null>" makes it null) and EK_TEST_MODULE_VERSION_<stem> its version. Built with
// EK_FIXTURE_NULL_INFO, the info entry returns null.

#include "fixture_support.hpp"

#include "ek-sdk/module.h"

#include <string>

#ifndef EK_FIXTURE_NULL_INFO
namespace {

void run(ekModuleData /*moduleData*/) {}

const ekModuleFunctionsS functions{nullptr, nullptr, &run, nullptr, nullptr};

std::string description;
ekModuleInfoS info{};

} // namespace
#endif

EK_FIXTURE_EXPORT ekModuleInfo ekModuleGetInfo170(void) {
#ifdef EK_FIXTURE_NULL_INFO
    return nullptr;
#else
    const auto steeredDescription = ek::fixture::steering("EK_TEST_MODULE_DESCRIPTION");
    const auto steeredVersion = ek::fixture::steering("EK_TEST_MODULE_VERSION");

    description = steeredDescription.value_or("Module of the runtime's tests.");
    info.version = steeredVersion ? std::stoi(*steeredVersion) : 1;
    info.description = (description == "<null>") ? nullptr : description.c_str();
    info.stateSize = 0;
    info.functions = &functions;
    return &info;
#endif
}
