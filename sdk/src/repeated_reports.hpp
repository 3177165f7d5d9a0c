#pragma once

// The process-wide counts of repeated module messages (ekModuleReportRepeated), as the tree's node removal sees them.

struct ek_config_node;

namespace ek {

// Logs what the runs of repeats of the modules whose node is `node` or lies below it counted and did not report, and
// forgets them. Called before the node is removed, with no lock of the tree held.
void repeatedReportsNodeRemoved(const ek_config_node *node);

} // namespace ek
