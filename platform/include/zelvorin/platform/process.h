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

// Opens /dev/null read-only on each of the standard descriptors 0, 1 and 2
// that is closed, so that no file opened later takes its number and receives
// log lines or error reports. Reads give the end of the file at once and
// writes fail with EBADF, as on the closed descriptor, so that a program
// started without a standard output still sees its lines lost (and says so
// on standard error, if that is open). A program started from this one (the
// updater) inherits the same descriptors, and so the same behaviour. Run
// first thing in main, before any thread starts.
void ensure_standard_descriptors();

}  // namespace zelvorin::platform
