#pragma once
// For tests only: the generic algorithm module is kept for the life of the
// process, so tests that build installation folders of their own forget it
// between cases. Call only while no slot of the process holds it.

// Frees the generic module, if any, and forgets it and its saved table.
void forget_generic_algorithm_module();
