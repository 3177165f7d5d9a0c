// ThreadSanitizer's suppression for the stress programs of the camera modules that synchronise their timestamps
// (ek_tarin, ek_pelgrin, ek_quarl): one lock-order cycle of three tree nodes' locks and the module's configuration
// lock, which the lock-order graph, keeping every order it ever saw, reports though it cannot close:
//   - a group listener holds its group node's lock and takes the module's configuration lock (option_groups.hpp);
//   - the synchronisation takes the module node's lock under the configuration lock (TimeSync::execute in the
//     configuration update) or under a group node's lock and the configuration lock (TimeSync::checkConfigFields and
//     resetConfigFields, from ek_quarl's system group);
//   - removing the module node takes its children's locks, the group nodes', after its own.
// The module removes its group listeners before its node can go, so the removal never meets the other two. Of the
// three, only the second edge is the synchronisation's own (modules that do not synchronise have no report), so the
// suppression names the functions that make it: a report with a node removal or a group listener in it, the camera
// device's locks included, is still reported unless one of these functions made an edge of it (docs/locking.md).

extern "C" const char *__tsan_default_suppressions() {
    return "deadlock:ek_runtime::TimeSync::execute\n"
           "deadlock:ek_runtime::TimeSync::checkConfigFields\n"
           "deadlock:ek_runtime::TimeSync::resetConfigFields\n";
}
