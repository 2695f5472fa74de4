#include "os2/process.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "log.h"
#include "utils.h"

void termination_signal_handler(int) {
    // Only async-signal-safe calls here: the signal may arrive in the middle
    // of anything, a stdio call or an allocation included.
    static const char message[] = "\nTerminated by signal.\n";
    ssize_t ignored = write(STDOUT_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(3);
}

std::string file_name_escape_os2(std::string_view name) {
    return percent_escape_if(name, [](char c) { return c == '?' || c == '\\'; });
}

void background_spawn(int, char**) {
    // Starting a detached copy is not available yet.
    std::fprintf(stderr, "%s: Going to the background is not available.\n", exec_name.c_str());
    std::exit(1);
}
