// The program's ties to its platform: the handler of termination signals, the
// escaping of local names, and the start in the background.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Handler of SIGINT and SIGTERM: prints "\nTerminated by signal.\n" on the
// standard output (in a copy started in the background: in its log) and ends
// the program with status 3. Async-signal-safe.
[[noreturn]] void termination_signal_handler(int signal_number);

// The name with every '?' and '\' written as "%3F" and "%5C".
std::string file_name_escape_os2(std::string_view name);

// Carries out the background option by forking a copy of the process, which
// returns from here and goes on with the start-up in a session of its own; the
// invoking process ends here.
//
// The log is opened first, by the invoking process, so that the name it prints
// is the file the copy writes and a log that cannot be opened is reported where
// the user sees it: the logfile option's file as log_open opens it (appended to
// with `append_log`; when it cannot be opened, the error text for its name and
// status 1), or without that option a new "vrelt-log" (numbered when taken,
// created exclusively). The copy keeps that stream as its log: the caller does
// not open the log again.
//
// Before the fork a standard descriptor the program was started without is
// opened on /dev/null (so the log never takes its number) and every stdio
// stream is flushed. The invoking process prints "Continuing in background.
// pid=%d\n" and, when it chose the log, "Output will be written to `%s'.\n" on
// the standard output, and ends with status 0; a failed fork gives "spawn" with
// the error text (perror) and status 1. In the copy no stream of the caller's
// stays open but those the run reads or writes, so that a caller reading the
// output to its end (`pid=$(vreltssl -b URL)`) has it at once: the standard
// output becomes /dev/null unless it carries the output document ("-",
// `stdout_is_document`), the standard error the log file, and the standard
// input /dev/null when it is a terminal (otherwise it stays, for `-i -`).
// Returns, in the copy, the name of the log it chose, or none when `logfile`
// named one.
std::optional<std::string> background_spawn(const std::optional<std::string>& logfile,
                                            bool append_log, bool stdout_is_document);
