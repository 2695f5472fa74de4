// The program's ties to its platform: the handler of termination signals, the
// escaping of local names, and the start in the background.
#pragma once

#include <string>
#include <string_view>

// Handler of SIGINT and SIGTERM: prints "\nTerminated by signal.\n" on the
// standard output and ends the program with status 3. Async-signal-safe.
[[noreturn]] void termination_signal_handler(int signal_number);

// The name with every '?' and '\' written as "%3F" and "%5C".
std::string file_name_escape_os2(std::string_view name);

// Carries out the background option: returns only in the detached copy; the
// invoking process ends here.
void background_spawn(int argc, char** argv);
