#pragma once

namespace vell::test {

// True for the Windows build running under Wine, where every process start costs several times
// what it does on Windows itself.
bool running_under_wine();

}  // namespace vell::test
