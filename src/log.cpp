#include "log.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "run-state.h"
#include "utils.h"

std::string exec_name = "vrelt";

namespace {

// Lines of up to this many characters are kept inside their slot.
constexpr size_t inline_capacity = 80;
constexpr int history_size = 24;

// One line of the ring. `where` tells which buffer holds the text: a short line stays in
// inline_text and needs no allocation, a longer one lives in heap_text, and the other buffer is
// ignored.
struct history_slot {
    enum { EMPTY, INLINE, HEAP } where = EMPTY;
    // One byte above the capacity, for the terminating zero that history_add_piece writes.
    char inline_text[inline_capacity + 1] = {};
    size_t inline_length = 0;
    std::string heap_text;

    // The view points into the slot itself, so it holds only until the slot is next changed or
    // cleared.
    std::string_view text() const {
        if (where == INLINE) {
            return {inline_text, inline_length};
        }
        if (where == HEAP) {
            return heap_text;
        }
        return {};
    }
    void clear() {
        where = EMPTY;
        inline_length = 0;
        // Swapping with a temporary releases the heap memory; heap_text.clear() would be free to
        // keep it.
        std::string().swap(heap_text);
    }
};

FILE* log_stream = nullptr;  // none: the standard error is taken at the first use
bool log_nowhere = false;    // a failed redirection: every message is dropped
bool log_history_on = false; // recording the recent lines
std::array<history_slot, history_size> log_history;
int log_history_head = -1;  // slot being filled or to be filled next; -1 when empty
bool log_line_open = false; // the slot at the head holds an unfinished line
// The log file the user named (or the redirection's file); none: the
// standard error or a stream brought by the caller.
std::optional<std::string> log_file_name;
bool log_failure_reported = false; // a failed write to the log was reported

// Set by the signal handler, acted on by the next log call.
volatile sig_atomic_t log_redirect_signal = 0;

// Needs a non-empty piece with no newline except at its end, which is how history_add cuts the
// text. A piece without a newline leaves the line open for the next one: "abc" and then "def\n"
// fill one slot with "abcdef\n".
void history_add_piece(std::string_view piece) {
    if (!log_line_open) {
        if (log_history_head == -1) {
            log_history_head = 0;
        }
        history_slot& slot = log_history[log_history_head];
        // Once the ring has gone round, this slot still holds the oldest line, which is given up
        // here.
        slot.clear();
        if (piece.size() <= inline_capacity) {
            std::memcpy(slot.inline_text, piece.data(), piece.size());
            slot.inline_length = piece.size();
            slot.inline_text[piece.size()] = '\0';
            slot.where = history_slot::INLINE;
        } else {
            slot.heap_text.assign(piece);
            slot.where = history_slot::HEAP;
        }
    } else {
        history_slot& slot = log_history[log_history_head];
        if (slot.where == history_slot::HEAP) {
            slot.heap_text.append(piece);
        } else if (slot.inline_length + piece.size() <= inline_capacity) {
            std::memcpy(slot.inline_text + slot.inline_length, piece.data(), piece.size());
            slot.inline_length += piece.size();
            slot.inline_text[slot.inline_length] = '\0';
        } else {
            // The joined line no longer fits inline: 60 kept characters and a piece of 30 make 90,
            // above 80. Reserving twice that, 180, leaves room for later pieces of the same line.
            slot.heap_text.reserve(2 * (slot.inline_length + piece.size()));
            slot.heap_text.assign(slot.inline_text, slot.inline_length);
            slot.heap_text.append(piece);
            slot.where = history_slot::HEAP;
        }
    }
    if (piece.back() == '\n') {
        log_line_open = false;
        // Slot 23 is followed by slot 0, so the head now names the slot to overwrite next.
        log_history_head = (log_history_head + 1) % history_size;
    } else {
        log_line_open = true;
    }
}

// The newline stays with its piece: "a\nb" is added as "a\n" and then "b", which leaves a line
// open.
void history_add(std::string_view text) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        size_t len = (nl == std::string_view::npos) ? text.size() : nl + 1;
        history_add_piece(text.substr(0, len));
        text.remove_prefix(len);
    }
}

void history_clear() {
    for (auto& slot : log_history) {
        slot.clear();
    }
    log_history_head = -1;
    log_line_open = false;
}

bool level_allows(log_level level) {
    switch (level) {
    case LEVEL_VERBOSE:
        return opt.verbose != 0;
    case LEVEL_NOT_QUIET:
        return opt.quiet == 0;
    case LEVEL_TERSE:
        return opt.verbose == 0 && opt.quiet == 0;
    default:
        return true;
    }
}

// The stream messages go to, or nullptr when they go nowhere.
FILE* current_stream() {
    if (log_nowhere) {
        return nullptr;
    }
    if (!log_stream) {
        log_stream = stderr;
    }
    return log_stream;
}

const char* signal_name(int sig) {
    switch (sig) {
    case SIGHUP:
        return "SIGHUP";
    case SIGUSR1:
        return "SIGUSR1";
    default:
        return "Signal";
    }
}

// Performs a redirection that a signal asked for.
void redirect_if_requested() {
    int sig = log_redirect_signal;
    if (sig == 0) {
        return;
    }
    // Cleared before the history test, so a request made while no history is kept is dropped, not
    // held for later.
    log_redirect_signal = 0;
    if (!log_history_on) {
        return;
    }
    char message[100];
    // The doubled percent sign comes out of this call as %s, which log_redirect then fills with
    // the file name.
    std::snprintf(message, sizeof message, "%s received, redirecting output to `%%s'.\n",
                  signal_name(sig));
    log_redirect(message);
}

// A log that cannot be written (a full disk, a closed descriptor) loses the
// run's messages without a trace: that is said once, on the standard error,
// and the run ends with status 1.
void log_failure_report(int error) {
    if (log_failure_reported) {
        return;
    }
    log_failure_reported = true;
    local_write_failure_note();
    const char* reason = std::strerror(error != 0 ? error : EIO);
    if (log_file_name) {
        std::fprintf(stderr, "%s: Cannot write to the log file `%s' (%s).\n", exec_name.c_str(),
                     log_file_name->c_str(), reason);
    } else {
        std::fprintf(stderr, "%s: Cannot write the log (%s).\n", exec_name.c_str(), reason);
    }
}

// After a write to the log stream: reports the first failure. The error
// number is the failed write's, read before anything else can change it.
void write_check(FILE* stream) {
    const int error = errno;
    if (std::ferror(stream)) {
        log_failure_report(error);
    }
}

void finish_message(FILE* stream) {
    if (!run.no_flush) {
        std::fflush(stream);
    }
    write_check(stream);
}

// Performs a pending redirection; then the stream a message of this level
// goes to, or nullptr when it is not printed.
FILE* message_stream(log_level level) {
    redirect_if_requested();
    if (!level_allows(level)) {
        return nullptr;
    }
    return current_stream();
}

} // namespace

void log_text(log_level level, std::string_view text) {
    FILE* stream = message_stream(level);
    if (!stream) {
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    if (log_history_on) {
        history_add(text);
    }
    finish_message(stream);
}

void log_format_va(log_level level, const char* format, va_list args) {
    FILE* stream = message_stream(level);
    if (!stream) {
        return;
    }
    // Without a history the text is not needed a second time, so it is formatted straight into the
    // stream.
    if (!log_history_on) {
        std::vfprintf(stream, format, args);
        finish_message(stream);
        return;
    }
    char small[128];
    va_list copy;
    // Formatting uses up a va_list, and a long text is formatted again in a larger buffer, so each
    // attempt works on its own copy.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string_view text;
    std::string large;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text = std::string_view(small, static_cast<size_t>(n));
    } else {
        // The returned length leaves out the terminating zero: 200 asks for 201 bytes. A negative
        // result gives no length, so the size starts at 256.
        size_t size = n >= 0 ? static_cast<size_t>(n) + 1 : 2 * sizeof small;
        for (;;) {
            large.resize(size);
            va_copy(copy, args);
            n = std::vsnprintf(large.data(), size, format, copy);
            va_end(copy);
            if (n >= 0 && static_cast<size_t>(n) < size) {
                break;
            }
            size = n >= 0 ? static_cast<size_t>(n) + 1 : 2 * size;
        }
        large.resize(static_cast<size_t>(n));
        text = large;
    }
    history_add(text);
    std::fwrite(text.data(), 1, text.size(), stream);
    finish_message(stream);
}

void log_format(log_level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_format_va(level, format, args);
    va_end(args);
}

void log_debug(const char* format, ...) {
    if (!opt.debug) {
        // A debug call that prints nothing is still a point at which a requested redirection is
        // carried out.
        redirect_if_requested();
        return;
    }
    va_list args;
    va_start(args, format);
    log_format_va(LEVEL_ALWAYS, format, args);
    va_end(args);
}

void log_flush() {
    redirect_if_requested();
    FILE* stream = current_stream();
    if (stream) {
        std::fflush(stream);
        write_check(stream);
    }
}

void log_open(const std::optional<std::string>& file, bool append) {
    if (file) {
        FILE* stream = std::fopen(file->c_str(), append ? "ab" : "wb");
        if (!stream) {
            std::perror(file->c_str());
            std::exit(1);
        }
        log_stream = stream;
        log_file_name = *file;
    } else {
        log_stream = stderr;
        log_file_name.reset();
        if (isatty(fileno(stderr))) {
            log_history_on = true;
        }
    }
    log_nowhere = false;
    log_failure_reported = false;
}

void log_open_stream(FILE* stream, bool history) {
    log_stream = stream;
    log_file_name.reset();
    log_nowhere = false;
    log_failure_reported = false;
    log_history_on = history;
}

void log_close() {
    if (!log_nowhere && log_stream) {
        std::fflush(log_stream);
        write_check(log_stream);
        if (log_stream != stderr && log_stream != stdout && std::fclose(log_stream) != 0) {
            log_failure_report(errno);
        }
        // Later messages (from the clean-up) go to the standard error.
        log_stream = nullptr;
    }
    log_history_on = false;
    history_clear();
}

void log_redirect(const char* message) {
    if (!log_history_on) {
        return;
    }
    std::string name;
    FILE* stream = unique_file_create("vrelt-log", name);
    if (!stream) {
        std::fprintf(stderr, "%s: %s: %s\n", exec_name.c_str(), name.c_str(), std::strerror(errno));
        log_stream = nullptr;
        log_nowhere = true;
        // The messages from here on are lost, which the line above said.
        log_failure_reported = true;
        local_write_failure_note();
    } else {
        log_stream = stream;
        log_file_name = name;
        log_nowhere = false;
    }
    std::fprintf(stderr, message, name.c_str());
    std::fflush(stderr);
    log_history_dump();
    log_history_on = false;
    history_clear();
}

void log_redirect_request(int signal_number) {
    log_redirect_signal = signal_number;
}

void log_history_dump() {
    if (log_history_head == -1 || log_nowhere) {
        return;
    }
    FILE* stream = current_stream();
    if (!stream) {
        return;
    }
    int start = log_line_open ? (log_history_head + 1) % history_size : log_history_head;
    for (int k = 0; k < history_size; ++k) {
        const history_slot& slot = log_history[(start + k) % history_size];
        std::string_view text = slot.text();
        if (slot.where != history_slot::EMPTY) {
            std::fwrite(text.data(), 1, text.size(), stream);
        }
    }
    std::fflush(stream);
    write_check(stream);
}

void log_history_off() {
    log_history_on = false;
}

void log_no_flush_set(bool on) {
    run.no_flush = on;
}

bool log_no_flush() {
    return run.no_flush;
}
