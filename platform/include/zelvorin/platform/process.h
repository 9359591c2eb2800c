// Starting other programs.
#pragma once

#include <string>
#include <vector>

#include "zelvorin/chained_error.h"

namespace zelvorin::platform {

// Starts the program at the path `program` (no search of PATH, no shell) with
// `args` as its separate arguments after its own name, and returns once it is
// running. The child inherits the working folder, the environment and the
// standard descriptors 0, 1 and 2, and no other descriptor, whether or not it
// is marked close-on-exec; its signal mask is emptied and SIGPIPE is restored to
// its default action, so it starts like a program run from a shell. Nothing
// waits for it or keeps anything of it: once it ends it stays a zombie until
// this process ends. Errors: the operating-system error of the start, such
// as ENOENT for a missing program or EACCES for a folder.
[[nodiscard]] Status spawn_detached(const std::string& program,
                                    const std::vector<std::string>& args);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file opened later takes its number and receives log
// lines or error reports. Run first thing in main, before any thread starts.
void ensure_standard_descriptors();

}  // namespace zelvorin::platform
