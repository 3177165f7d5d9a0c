#pragma once

// Adding module instances to the running system and removing them again: at start-up and shutdown, and at
// run time on a client's request. Both run on the caller's thread and take the write side of the global lock.

#include <string>

namespace ek {

// Creates the module `name` from the module library `library` and puts it into the module map; with
// startModule its thread is started too. Returns whether the module was created: one that cannot be created is
// logged and its node removed; a name already in the map is refused (logged) and the existing module left alone.
// std::out_of_range "Invalid absolute node path." when the node of a failed module cannot even be named.
bool addModule(const std::string &name, const std::string &library, bool startModule);

// Stops the module `name`, ends its thread and erases it from the map; returns when all of that is done.
// Must be called without the global lock. std::out_of_range "Module '<name>' doesn't exist." when no such module
// exists.
void removeModule(const std::string &name);

} // namespace ek
