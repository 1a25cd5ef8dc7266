// Start-up internals shared with the test fixture.
#pragma once

namespace zelko {

// Creates the fourteen global tables, empty, with their record sizes and key
// words. initTables does this once; a test that has emptied them does it again.
void createTables();

// Unloads the crypto providers initTables loaded. Only for a test process
// that exits normally and wants a leak check without the providers' state.
void unloadProviders();

}  // namespace zelko
