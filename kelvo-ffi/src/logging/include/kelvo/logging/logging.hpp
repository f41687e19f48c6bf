// What the rest of the host interface uses of host logging.
#pragma once

namespace kelvo::logging {

// Installs the process-wide event subscriber (level filter at info, then the host log dispatcher) the first
// time it is called; later calls, and calls racing with the first, return once it is done. kelvo_open calls
// it first of all.
void init_logging();

// Replaces the dependency allow-list and then the component allow-list with empty lists. kelvo_close calls it
// at its very end for every non-null handle, also when the close failed inside.
void reset_allow_lists() noexcept;

}  // namespace kelvo::logging
