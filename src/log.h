// Levelled logging to the standard error or a log file, with a history of the
// most recent lines kept while output goes to a terminal, so that a later
// redirection into a file can start the file with that context. The first
// write to the log that fails is reported on the standard error
// ("NAME: Cannot write to the log file `FILE' (ERROR).\n", or "NAME: Cannot
// write the log (ERROR).\n" for the standard error or a stream of the
// caller's), once, and the run then ends with status 1.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

enum log_level {
    LEVEL_VERBOSE = 0,   // printed when `verbose` is nonzero
    LEVEL_NOT_QUIET = 1, // printed unless `quiet`
    LEVEL_TERSE = 2,     // printed when neither `verbose` nor `quiet`
    LEVEL_ALWAYS = 3     // always printed
};

// The program's name at the head of messages (set by the main program first).
extern std::string exec_name;

void log_text(log_level level, std::string_view text);
void log_format(log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_format_va(log_level level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
// Printed at LEVEL_ALWAYS, only with the debug option.
void log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_flush();
// While set, the log calls leave the stream unflushed (a progress display
// writing one line in several calls sets it, then flushes once).
void log_no_flush_set(bool on);
bool log_no_flush();

// Opens the named log file (appending or truncating); none means the standard
// error, whose history is kept when it is a terminal. A file that cannot be
// opened ends the program with status 1.
void log_open(const std::optional<std::string>& file, bool append);
// Uses an already open stream as the log (it is closed by log_close), with or
// without the history; for programs and tests that bring their own stream.
void log_open_stream(FILE* stream, bool history);
void log_close();

// Moves the output into a new, exclusively created "vrelt-log" file (numbered
// when the name is taken) and writes the kept history into it; does nothing
// unless the history is on. `message` is a format with one %s for the name.
// Not for use inside a signal handler: see log_redirect_request.
void log_redirect(const char* message);
// Async-signal-safe: only records that the signal (SIGHUP or SIGUSR1) asked
// for a redirection. The next log call performs it with the message
// "<SIGNAME> received, redirecting output to `%s'.\n".
void log_redirect_request(int signal_number);
// Writes the kept lines, oldest first, to the log stream and flushes it.
void log_history_dump();
// Stops recording the history (used before the out-of-memory report).
void log_history_off();
