#pragma once
// The soak's oracle: a quiet phase that lets every home settle, then the rules every home, the
// remote and every token must satisfy afterwards. What breaks a rule goes to the ledger.

#include "operations.hpp"
#include "world.hpp"

namespace vell::soak {

// The remote back, background vells ended, sync resumed where a home backed off, then rounds of
// `sync-pull` on every agent of every home until a round changes no branch anywhere.
// The rounds it took.
int quiet_down(World& world, Ledger& ledger);

// Checks every rule; the number of tokens looked at.
int check(World& world, Ledger& ledger);

}  // namespace vell::soak
