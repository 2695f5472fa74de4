// The program's ties to its platform: the handler of termination signals and
// what it must not leave behind, the escaping of local names, and the start in
// the background.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <signal.h>

// Handler of SIGINT and SIGTERM: writes the document bytes that the body copy
// holds (termination_unwritten_watch), removes the temporary file being
// written (temporary_file_create), prints "\nTerminated by signal.\n" on the
// standard output (in a copy started in the background: in its log; see also
// termination_message_to_standard_error) and ends the program with status 3.
// It never waits: a pipe, terminal or socket gets only what it takes at once,
// a regular file every byte. Async-signal-safe.
[[noreturn]] void termination_signal_handler(int signal_number);
// Installs termination_signal_handler for SIGINT and SIGTERM, each with both
// held while it runs: a second signal never interrupts the first handler, so
// the held bytes are written at most once.
void termination_handler_install();
// The handler's message goes to the standard error: for a standard output
// that carries the documents, where it would end the last one with bytes the
// server never sent, or wait without end on a reader that stopped reading.
void termination_message_to_standard_error();

// Bytes of a document that have been received and not yet written to its
// descriptor `fd`: the first `count` bytes at `data`. While watched, `fd` and
// `data` stay as they are; `count` grows as bytes arrive, and falls (after the
// owner wrote the bytes itself) only while a termination_signals_held lives,
// so that the handler never writes a byte twice nor one that did not arrive.
struct unwritten_bytes {
    int fd = -1;
    const char* data = nullptr;
    std::atomic<size_t> count{0};
};

// Makes `bytes` the ones the termination handler writes before the program
// ends, so that a signal loses nothing that arrived (a continued download
// goes on from there); null: none. One record at a time; it outlives its watch.
void termination_unwritten_watch(unwritten_bytes* bytes);

// Holds SIGINT and SIGTERM back while it lives; one that arrived meanwhile is
// handled at its end. For steps that the handler must see either undone or
// done: bytes written and their count lowered, a file made and its name noted.
class termination_signals_held {
  public:
    termination_signals_held();
    ~termination_signals_held();
    termination_signals_held(const termination_signals_held&) = delete;
    termination_signals_held& operator=(const termination_signals_held&) = delete;

  private:
    sigset_t previous_;
};

// Makes a new file as mkostemp does (`name_template` ends in "XXXXXX", which
// is replaced by the name made; the descriptor is close-on-exec) and makes it
// the temporary file that the termination handler removes, so that a signal
// while it is written leaves nothing behind. One at a time: the caller calls
// temporary_file_forget once the file is renamed or removed. Returns the
// descriptor, or -1 with errno set (ENAMETOOLONG for a name too long to be
// opened).
int temporary_file_create(std::string& name_template);
// The temporary file is renamed or removed: the handler leaves its name alone.
void temporary_file_forget();

// Opens /dev/null on each standard descriptor that the program was started
// without, so that no socket or file opened later takes its number and gets
// what is meant for that stream. Called first at start. The standard output
// gets it for reading only, so that a document meant for a standard output
// that was closed (`-O -` with `>&-`) fails to be written (EBADF); the
// standard error gets it for writing, so that its lines are dropped.
void standard_descriptors_fill();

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
// The caller has filled the standard descriptors (standard_descriptors_fill),
// so the log never takes their number; every stdio stream is flushed before
// the fork. The invoking process prints "Continuing in background.
// pid=%d\n" and, when it chose the log, "Output will be written to `%s'.\n" on
// the standard output, or on the standard error when the standard output
// carries the documents (`stdout_is_document`, below), which must hold them
// alone; then it ends with status 0. A failed fork gives "spawn" with
// the error text (perror) and status 1. In the copy no stream of the caller's
// stays open but those the run reads or writes, so that a caller reading the
// output to its end (`pid=$(vreltssl -b URL)`) has it at once: the standard
// output becomes /dev/null unless it carries the output document
// (`stdout_is_document`: "-", or a name of the file that the standard output
// is, such as /dev/stdout), the standard error the log file, and the standard
// input /dev/null when it is a terminal (otherwise it stays, for `-i -`).
// Returns, in the copy, the name of the log it chose, or none when `logfile`
// named one.
std::optional<std::string> background_spawn(const std::optional<std::string>& logfile,
                                            bool append_log, bool stdout_is_document);
