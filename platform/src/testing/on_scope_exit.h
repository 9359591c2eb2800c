// Runs a function on every way out of a scope, failed assertions included,
// so that a test never leaves a thread, a host or a child process waiting.
// The function may also be called earlier through `go`; it must then be
// harmless to call again. Test code only.
#pragma once

namespace zelvorin::testing {

template <class Function>
struct OnScopeExit {
  Function go;
  ~OnScopeExit() { go(); }
};

}  // namespace zelvorin::testing
