#include "os2/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "log.h"
#include "utils.h"

namespace {

// Where the termination line goes: the standard output, but in a copy
// started in the background its log, as the standard output there is
// nothing or the documents.
volatile sig_atomic_t termination_message_fd = STDOUT_FILENO;

// What the handler writes and removes. Plain loads and stores of lock-free
// atomics are async-signal-safe, and order the handler's view of the data
// behind them.
std::atomic<unwritten_bytes*> watched_bytes{nullptr};
static_assert(std::atomic<unwritten_bytes*>::is_always_lock_free);
static_assert(std::atomic<size_t>::is_always_lock_free);

// The temporary file's name, in storage that needs no allocation to read;
// longer names cannot be opened anyway.
char temporary_name[PATH_MAX];
std::atomic<bool> temporary_named{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Writes for the handler without ever waiting on a reader. A regular file
// takes every byte: they are a document's, which a continued download goes
// on from. Anything else (a pipe, a terminal, a socket) gets only what it
// takes at once: a reader that stopped reading must not keep the program
// from ending. A pipe that polls writable has room for PIPE_BUF bytes, so a
// write of no more never waits.
void handler_write(int fd, const char* data, size_t size) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        descriptor_write_all(fd, data, size);
        return;
    }
    while (size > 0) {
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT))
            return;
        const ssize_t n = write(fd, data, std::min(size, size_t{PIPE_BUF}));
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void unwritten_bytes_write() {
    const unwritten_bytes* bytes = watched_bytes.load();
    if (bytes && bytes->fd >= 0)
        handler_write(bytes->fd, bytes->data, bytes->count.load());
}

void temporary_file_remove() {
    if (temporary_named.load())
        unlink(temporary_name);
}

} // namespace

void termination_signal_handler(int) {
    // Only async-signal-safe calls here: the signal may arrive in the middle
    // of anything, a stdio call or an allocation included.
    const int saved_errno = errno;
    unwritten_bytes_write();
    temporary_file_remove();
    static const char message[] = "\nTerminated by signal.\n";
    handler_write(termination_message_fd, message, sizeof message - 1);
    errno = saved_errno;
    _exit(3);
}

void termination_message_to_standard_error() {
    termination_message_fd = STDERR_FILENO;
}

void termination_unwritten_watch(unwritten_bytes* bytes) {
    watched_bytes.store(bytes);
}

namespace {

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void termination_handler_install() {
    struct sigaction action {};
    action.sa_handler = termination_signal_handler;
    action.sa_mask = termination_signals();
    for (int signal_number : {SIGINT, SIGTERM})
        sigaction(signal_number, &action, nullptr);
}

termination_signals_held::termination_signals_held() {
    const sigset_t held = termination_signals();
    sigprocmask(SIG_BLOCK, &held, &previous_);
}

termination_signals_held::~termination_signals_held() {
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

int temporary_file_create(std::string& name_template) {
    if (name_template.size() >= sizeof temporary_name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A signal between the making and the noting would leave the file.
    termination_signals_held held;
    const int fd = mkostemp(name_template.data(), O_CLOEXEC);
    if (fd >= 0) {
        std::memcpy(temporary_name, name_template.c_str(), name_template.size() + 1);
        temporary_named.store(true);
    }
    return fd;
}

void temporary_file_forget() {
    temporary_named.store(false);
}

void standard_descriptors_fill() {
    // The standard output is opened for reading only: a document meant for
    // it still fails to be written, as into the closed descriptor, instead of
    // vanishing as saved. The standard error takes what it is given, as
    // `2>/dev/null` would.
    static const int modes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is taken, so filling them in order gives
        // each its own.
        const int null_fd = open("/dev/null", modes[fd]);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

std::string file_name_escape_os2(std::string_view name) {
    return percent_escape_if(name, [](char c) { return c == '?' || c == '\\'; });
}

namespace {

// The copy's log, opened by the invoking process. Sets `chosen` to the name
// when no logfile option named one; a failure ends the program with status 1.
FILE* background_log_open(const std::optional<std::string>& logfile, bool append,
                          std::optional<std::string>& chosen) {
    if (logfile) {
        FILE* stream = std::fopen(logfile->c_str(), append ? "ab" : "wb");
        if (!stream) {
            std::perror(logfile->c_str());
            std::exit(1);
        }
        return stream;
    }
    std::string name;
    FILE* stream = unique_file_create("vrelt-log", name);
    if (!stream) {
        std::perror(name.c_str());
        std::exit(1);
    }
    chosen = name;
    return stream;
}

void descriptor_replace(int fd, int by) {
    if (by >= 0)
        dup2(by, fd);
}

void descriptor_to_null(int fd, int flags) {
    int null_fd = open("/dev/null", flags);
    descriptor_replace(fd, null_fd);
    if (null_fd > STDERR_FILENO)
        close(null_fd);
}

// In the copy: nothing of it may hold the caller's streams, or a caller that
// reads them to their end (`pid=$(vreltssl -b URL)`) waits for the whole run.
// The standard output goes to /dev/null unless it carries the documents, the
// standard error to the log, which holds the messages. The standard input
// stays unless it is a terminal (which the user may leave): `-b -i -` reads
// a pipe.
void copy_streams_replace(bool stdin_terminal, int log_fd, bool stdout_is_document) {
    if (stdin_terminal)
        descriptor_to_null(STDIN_FILENO, O_RDONLY);
    if (!stdout_is_document)
        descriptor_to_null(STDOUT_FILENO, O_WRONLY);
    descriptor_replace(STDERR_FILENO, log_fd);
    termination_message_to_standard_error();
}

} // namespace

std::optional<std::string> background_spawn(const std::optional<std::string>& logfile,
                                            bool append_log, bool stdout_is_document) {
    std::optional<std::string> chosen;
    FILE* log = background_log_open(logfile, append_log, chosen);
    log_open_stream(log, false);

    // Whatever a stream holds would otherwise be written twice, once by each
    // process.
    std::fflush(nullptr);
    // Asked before the fork: once the invoking process has ended, the
    // terminal may be gone (hung up), and a copy that asked then would leave
    // its input on it.
    const bool stdin_terminal = isatty(STDIN_FILENO) == 1;
    // The invoking process may lead the terminal's session: when it ends before
    // the copy has a session of its own, the copy would get the terminal's
    // SIGHUP. Ignored until then, and the disposition the program was started
    // with put back after.
    struct sigaction ignore {
    }, started_with{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &started_with);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("spawn");
        if (chosen)
            unlink(chosen->c_str());
        std::exit(1);
    }
    if (pid > 0) {
        FILE* notice = stdout_is_document ? stderr : stdout;
        std::fprintf(notice, "Continuing in background. pid=%d\n", static_cast<int>(pid));
        if (chosen)
            std::fprintf(notice, "Output will be written to `%s'.\n", chosen->c_str());
        std::fflush(notice);
        // The log stream and every other one belong to the copy now.
        _exit(0);
    }
    setsid();
    sigaction(SIGHUP, &started_with, nullptr);
    copy_streams_replace(stdin_terminal, fileno(log), stdout_is_document);
    return chosen;
}
