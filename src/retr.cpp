#include "retr.h"

#include "connect.h"
#include "convert.h"
#include "html-url.h"
#include "log.h"
#include "options.h"
#include "os2/process.h"
#include "os2/title.h"
#include "progress.h"
#include "rbuf.h"
#include "recur.h"
#include "run-state.h"
#include "url.h"
#include "utils.h"
#ifdef VRELT_HAVE_SSL
#include "ssl.h"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>

int retrieval_count = 0;

namespace {

// ---------------------------------------------------------------- body copy

// The copy's one static buffer, which every read goes straight into. A
// regular file gets it in writes of its whole size (as a stream buffer of that
// size did): on a fast connection fewer, larger writes at aligned offsets
// cost markedly less system time, so a read asks for no more than fits.
constexpr int64_t copy_buffer_size = 2 * body_read_size;
// Shared by every copy; nothing in it survives a call.
char copy_buffer[copy_buffer_size];

// Display updates more than this many ticks apart (a fifth of a second).
constexpr int64_t display_interval_ticks = 20;

// The undecided value -1 counts as on.
bool verbose_on() {
    return opt.verbose != 0;
}

// Where the copy puts the body. The bytes bypass the stream's buffer, which
// would lose them to a termination signal: they go to the stream's descriptor
// with write(2). A regular file gets them in large writes, and meanwhile the
// termination handler knows the bytes held, so that it writes them before the
// program ends; anything else (a pipe, a terminal) gets each read at once, as
// a reader there waits for it. A stream without a descriptor is written
// through stdio, read by read.
class body_sink {
  public:
    // Writes out what the stream's buffer holds (the saved head); false when
    // that failed (errno set).
    bool open(FILE* out) {
        out_ = out;
        if (std::fflush(out) != 0)
            return false;
        held_.fd = fileno(out);
        held_.data = copy_buffer;
        struct stat st;
        holds_ = held_.fd >= 0 && fstat(held_.fd, &st) == 0 && S_ISREG(st.st_mode);
        if (holds_)
            termination_unwritten_watch(&held_);
        return true;
    }
    ~body_sink() {
        if (holds_)
            termination_unwritten_watch(nullptr);
    }
    body_sink() = default;
    body_sink(const body_sink&) = delete;
    body_sink& operator=(const body_sink&) = delete;

    // Where the next read goes and how much fits there; what is held is
    // written first when the buffer is full. Empty when that write failed
    // (errno set).
    std::span<char> room() {
        if (held() == sizeof copy_buffer && !flush())
            return {};
        return {copy_buffer + held(), sizeof copy_buffer - held()};
    }
    // `n` bytes arrived at room(); false when writing them failed (errno set).
    bool add(int64_t n) {
        held_.count.store(held_.count.load() + static_cast<size_t>(n));
        return holds_ || flush();
    }
    // Writes every byte held; false when that failed (errno set).
    bool flush() {
        if (held() == 0)
            return true;
        // The handler must find the bytes either still held or written and
        // no longer counted.
        std::optional<termination_signals_held> signals_held;
        if (holds_)
            signals_held.emplace();
        const bool written = held_.fd >= 0 ? descriptor_write_all(held_.fd, copy_buffer, held())
                                           : std::fwrite(copy_buffer, 1, held(), out_) == held();
        held_.count.store(0);
        return written;
    }

  private:
    size_t held() const { return held_.count.load(); }

    FILE* out_ = nullptr;
    bool holds_ = false;
    unwritten_bytes held_;
};

// Drives the display. The throttled display writes the file after every call
// that returned 1, so that the file keeps pace with what it shows; false when
// that write failed (errno kept). The dot display is shown on every chunk, and
// a write per chunk would cost a third of the copy's speed: its file is written
// when the buffer fills and at the end.
bool display(body_sink& sink, int64_t bytes, int64_t expected, int mode, int64_t ticks) {
    if (body_display_show(bytes, expected, mode, ticks) == 1 && body_display_throttled)
        return sink.flush();
    return true;
}

// How many bytes to ask for next: a full read, or no more than the bytes still
// missing when the copy stops at the expected length.
int64_t next_chunk(int64_t have, int64_t expected, bool use_expected) {
    if (!use_expected)
        return body_read_size;
    return std::clamp<int64_t>(expected - have, 0, body_read_size);
}

// No more than `room` holds.
int64_t fitting(int64_t want, std::span<char> room) {
    return std::min(want, static_cast<int64_t>(room.size()));
}

int64_t read_once(int fd, read_buffer* rbuf, char* into, int64_t want) {
#ifdef VRELT_HAVE_SSL
    if (rbuf && rbuf->ssl)
        return ssl_read_timeout(rbuf->ssl, into, want);
#else
    (void)rbuf;
#endif
    return read_with_timeout(fd, into, want);
}

// ---------------------------------------------------------------- waits

void sleep_full(int seconds) {
    timespec request{seconds, 0};
    timespec remaining{};
    // A signal cuts the sleep short; the loop goes on with the time left instead of starting over.
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR)
        request = remaining;
}

std::function<void(int)>& sleeper() {
    static std::function<void(int)> s = sleep_full;
    return s;
}

// Cleared by the first call of wait_between_retrievals, which therefore does not sleep.
bool first_retrieval = true;

// ---------------------------------------------------------------- retrieval of one URL

constexpr int max_redirections = 20;

protocol_clients& installed_clients() {
    static protocol_clients c;
    return c;
}

protocol_clients& clients() {
    static protocol_clients c;
    return c;
}

// A row of the dispatch table: the scheme of the record connected to, the
// client that serves it, and whether a document reached by a redirection is
// taken for HTML by its local name (".html" or ".htm" in any case), since that
// client cannot tell by itself.
struct scheme_row {
    url_scheme scheme;
    protocol_client protocol_clients::*client;
    bool html_by_name_after_redirection;
};

constexpr scheme_row dispatch_table[] = {
    {url_scheme::http, &protocol_clients::http, false},
    {url_scheme::https, &protocol_clients::http, false},
    {url_scheme::ftp, &protocol_clients::ftp, true},
};

const scheme_row* dispatch_row(url_scheme scheme) {
    for (const scheme_row& row : dispatch_table)
        if (row.scheme == scheme)
            return &row;
    return nullptr;
}

// The record of the document requested: the proxied one when a proxy is used.
const url_record& document_of(const url_record& u) {
    return u.proxied ? *u.proxied : u;
}

// Parses a URL text given to the driver, printing "TEXT: ERROR.\n" with the
// password hidden when it does not parse; returns the parser's code.
status_code parse_and_report(const std::string& text, url_record& u, bool strict) {
    status_code parsed = parseurl(text, u, strict);
    if (parsed != URLOK)
        log_format(LEVEL_NOT_QUIET, "%s: %s.\n", url_text_password_hidden(text).c_str(),
                   url_error_text(parsed));
    return parsed;
}

// When a proxy applies, hangs the record under the proxy's record. On a proxy
// error the message is printed and RC_PROXY_ERROR returned, else RC_OK.
status_code proxy_apply(std::unique_ptr<url_record>& u) {
    if (!opt.useproxy || proxy_for_scheme(u->proto).empty() ||
        !proxy_allowed_for_host(u->host, opt.noproxy))
        return RC_OK;

    auto outer = std::make_unique<url_record>();
    outer->proxied = std::move(u);
    u = std::move(outer);
    std::string proxy = proxy_for_scheme(u->proxied->proto);
    if (proxy.empty()) {
        log_text(LEVEL_NOT_QUIET, "Could not find proxy host.\n");
        return RC_PROXY_ERROR;
    }
    status_code parsed = parseurl(proxy, *u, false);
    if (parsed == URLOK && u->proto == url_scheme::http)
        return RC_OK;
    std::string shown = url_text_password_hidden(proxy);
    if (parsed != URLOK && u->proto == url_scheme::http)
        log_format(LEVEL_NOT_QUIET, "Proxy %s: %s.\n", shown.c_str(), url_error_text(parsed));
    else
        log_format(LEVEL_NOT_QUIET, "Proxy %s: Must be HTTP.\n", shown.c_str());
    return RC_PROXY_ERROR;
}

// The result of a call that ended before its normal end.
retrieval_result status_only(status_code status) {
    retrieval_result result;
    result.status = status;
    return result;
}

// The site of a document, its scheme, host (in any case) and port, as one
// key: the unit to which credentials belong.
std::string site_key(const url_record& doc) {
    std::string key = std::to_string(static_cast<int>(doc.proto)) + ' ';
    for (char c : doc.host)
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key + ':' + std::to_string(doc.port);
}

// Where a redirection chain began: only documents there get the URL's own
// credentials.
struct chain_origin {
    std::string site;

    explicit chain_origin(const url_record& doc) : site(site_key(doc)) {}
    bool holds(const url_record& doc) const { return site_key(doc) == site; }
};

} // namespace

// ---------------------------------------------------------------- transfer helpers

int body_to_file(int fd, FILE* out, int64_t* len, int64_t restval, int64_t expected,
                 read_buffer* rbuf, int use_expected) {
    const bool verbose = verbose_on();
    const bool stop_at_expected = use_expected != 0;
    *len = restval;
    body_sink sink;
    if (!sink.open(out))
        return BODY_WRITE_ERROR;
    bool drawn = false; // an update was drawn since the start
    if (verbose)
        display(sink, restval, expected, PROGRESS_START, 0);

    // What the read buffer already holds of this connection comes first.
    if (rbuf && rbuf->fd == fd) {
        for (;;) {
            int64_t want = next_chunk(*len, expected, stop_at_expected);
            if (want == 0)
                break;
            std::span<char> room = sink.room();
            if (room.empty())
                return BODY_WRITE_ERROR;
            int64_t n = read_buffer_take(*rbuf, room.data(), fitting(want, room));
            if (n <= 0)
                break;
            if (!sink.add(n))
                return BODY_WRITE_ERROR;
            *len += n;
            if (verbose && !display(sink, n, expected, PROGRESS_UPDATE, 0))
                return BODY_WRITE_ERROR;
            drawn = true;
        }
    }

    int64_t result = 0;
    int64_t last_tick = clock_hundredths();
    int64_t elapsed_ticks = 0;
    int64_t unshown = 0;
    if (!stop_at_expected || *len < expected) {
        for (;;) {
            int64_t want = next_chunk(*len, expected, stop_at_expected);
            std::span<char> room = sink.room();
            if (room.empty())
                return BODY_WRITE_ERROR;
            result = read_once(fd, rbuf, room.data(), fitting(want, room));
            if (result <= 0)
                break;
            if (!sink.add(result))
                return BODY_WRITE_ERROR;
            int64_t now = clock_hundredths();
            elapsed_ticks += now - last_tick;
            last_tick = now;
            unshown += result;
            *len += result;
            if (verbose && (!body_display_throttled || elapsed_ticks > display_interval_ticks)) {
                if (!display(sink, unshown, expected, PROGRESS_UPDATE, elapsed_ticks))
                    return BODY_WRITE_ERROR;
                drawn = true;
                unshown = 0;
                elapsed_ticks = 0;
            }
            if (stop_at_expected && *len >= expected)
                break;
        }
    }

    if (result < BODY_READ_ERROR)
        result = BODY_READ_ERROR;
    // The read's error number is the caller's, unless writing failed.
    int saved_errno = errno;
    if (!sink.flush())
        return BODY_WRITE_ERROR;
    if (verbose) {
        // The throttled display shows the end once with every byte (also a
        // transfer too short for any update): the last line is the total.
        if (body_display_throttled && (unshown > 0 || !drawn) &&
            !display(sink, unshown, expected, PROGRESS_UPDATE, elapsed_ticks))
            return BODY_WRITE_ERROR;
        display(sink, 0, expected, PROGRESS_FINISH, 0);
    }
    errno = saved_errno;
    return static_cast<int>(result);
}

std::string rate_text(int64_t bytes, int64_t msecs, int pad) {
    // A transfer too short to measure counts as one timer step, and as 1 ms if that is not
    // positive, so the division below never has a zero divisor.
    if (msecs == 0)
        msecs = timer_granularity_ms();
    if (msecs <= 0)
        msecs = 1;
    // 2048 bytes in 500 ms are 4096 bytes per second, shown as "4.00 KB/s"; with pad the number is
    // widened to seven characters.
    double rate = 1000.0 * static_cast<double>(bytes) / static_cast<double>(msecs);
    const char* unit;
    if (rate < 1024.0) {
        unit = "B/s";
    } else if (rate < 1024.0 * 1024.0) {
        rate /= 1024.0;
        unit = "KB/s";
    } else if (rate < 1024.0 * 1024.0 * 1024.0) {
        rate /= 1024.0 * 1024.0;
        unit = "MB/s";
    } else {
        rate /= 1024.0 * 1024.0 * 1024.0;
        unit = "GB/s";
    }
    char text[64];
    std::snprintf(text, sizeof text, pad ? "%7.2f %s" : "%.2f %s", rate, unit);
    return text;
}

void retry_message(int count, int tries) {
    // With tries 0, meaning unlimited, no positive count matches, so the message stays "Retrying."
    log_text(LEVEL_VERBOSE, count == tries ? "Giving up.\n\n" : "Retrying.\n\n");
}

bool try_failed(int count, int tries, const std::string& url_text, const std::string& failure,
                std::string_view url_label) {
    retry_message(count, tries);
    if (tries == 0 || count < tries)
        return true;
    log_format(LEVEL_TERSE, "%s %.*s%s: %s. Giving up.\n", time_text().c_str(),
               static_cast<int>(url_label.size()), url_label.data(), url_text.c_str(),
               failure.c_str());
    return false;
}

void downloaded_add(uint64_t bytes) {
    if (run.downloaded_overflow)
        return;
    uint64_t sum = run.downloaded + bytes;
    if (sum < run.downloaded) {
        run.downloaded = std::numeric_limits<uint64_t>::max();
        run.downloaded_overflow = true;
        return;
    }
    run.downloaded = sum;
}

bool quota_exceeded() {
    if (opt.quota == 0 || run.downloaded_overflow)
        return false;
    if (opt.quota < 0)
        return true;
    return run.downloaded > static_cast<uint64_t>(opt.quota);
}

void wait_between_retrievals(int count) {
    if (first_retrieval) {
        first_retrieval = false;
        return;
    }
    // The wait grows by a second with each retry up to waitretry: with waitretry 10, count 4
    // sleeps 3 seconds and count 15 sleeps 10. At count 1 the plain wait applies instead.
    if (opt.waitretry && count > 1)
        sleeper()(std::min(count - 1, opt.waitretry));
    else if (opt.wait)
        sleeper()(opt.wait);
}

void retr_set_sleeper(std::function<void(int seconds)> s) {
    // An empty function brings back the real sleep, so the stored one can be called without a
    // check.
    sleeper() = s ? std::move(s) : std::function<void(int)>(sleep_full);
}

// ---------------------------------------------------------------- the per-document toolkit

std::string written_name(const std::string& local_file) {
    return opt.outputdocument ? *opt.outputdocument : local_file;
}

std::optional<int64_t> regular_file_size(const std::string& name, name_origin origin) {
    struct stat st;
    const int r = origin == name_origin::url ? lstat(name.c_str(), &st) : stat(name.c_str(), &st);
    if (r != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

bool no_clobber_skips(const std::string& local_file, const char* notice) {
    if (!opt.noclobber || !file_exists(local_file))
        return false;
    log_format(LEVEL_VERBOSE, notice, local_file.c_str());
    return true;
}

void write_failure_report(const std::string& written, int os_error) {
    log_text(LEVEL_VERBOSE, "\n");
    log_format(LEVEL_NOT_QUIET, "Cannot write to `%s' (%s).\n", written.c_str(),
               std::strerror(os_error));
    local_write_failure_note();
}

void longer_local_file_report(const std::string& local_file) {
    log_format(LEVEL_NOT_QUIET,
               "%s: The local file is longer than the remote file; refusing to continue.\n",
               local_file.c_str());
    log_text(LEVEL_VERBOSE, "\n");
}

void planted_link_report(const std::string& name) {
    log_format(LEVEL_NOT_QUIET, "%s: a symbolic link, never written through\n", name.c_str());
}

void announce_try(const std::string& time, const std::string& url_text, int count,
                  const std::string& written) {
    if (!opt.verbose)
        return;
    char tried[32];
    if (count == 1)
        std::snprintf(tried, sizeof tried, "        ");
    else
        std::snprintf(tried, sizeof tried, "(try:%2d)", count);
    log_format(LEVEL_VERBOSE, "--%s--  %s\n  %s => `%s'\n", time.c_str(), url_text.c_str(), tried,
               written.c_str());
    title_update(TITLE_URL, url_text);
}

int temporary_file::create(const std::string& target, std::string_view prefix) {
    remove();
    const size_t slash = target.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    name.append(prefix).append("XXXXXX");
    const int fd = temporary_file_create(name);
    if (fd >= 0)
        name_ = std::move(name);
    return fd;
}

int temporary_file::rename_over(const std::string& target) {
    if (std::rename(name_.c_str(), target.c_str()) != 0)
        return errno;
    name_.clear();
    temporary_file_forget();
    return 0;
}

int temporary_file::remove() {
    if (name_.empty())
        return 0;
    const int error = ::unlink(name_.c_str()) == 0 ? 0 : errno;
    // Forgotten only once gone: a signal in between still removes it.
    temporary_file_forget();
    name_.clear();
    return error;
}

bool update_replaces(const std::string& local_file, int64_t restart_offset) {
    struct stat st;
    return opt.timestamping && !run.output_document_stream && restart_offset == 0 &&
           lstat(local_file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

document_destination::~document_destination() {
    if (owned_ && stream_)
        std::fclose(stream_);
}

namespace {

// Opens the local file for writing from `restart_offset` on; for a name from a
// URL a symbolic link as its last component fails with ELOOP. Null on failure
// (errno set).
FILE* local_file_open(const std::string& name, int64_t restart_offset, name_origin origin) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (restart_offset ? O_APPEND : O_TRUNC);
    if (origin == name_origin::url)
        flags |= O_NOFOLLOW;
    const int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE* out = fdopen(fd, restart_offset ? "ab" : "wb");
    if (!out) {
        const int e = errno;
        ::close(fd);
        errno = e;
    }
    return out;
}

// A symbolic link at a name from a URL: it must not be replaced either.
bool is_planted_link(const std::string& name, name_origin origin) {
    struct stat st;
    return origin == name_origin::url && lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A download that starts again from scratch goes back to where this run's
// output began and cuts what follows; what the document held before the run
// (a shell's heading, the documents of earlier runs into one redirected file)
// stays. A stream that cannot seek is never rewound, and one still where the
// run's output began is left as it is.
void output_document_rewind(FILE* stream) {
    if (!run.output_document_start)
        return;
    const off_t start = static_cast<off_t>(*run.output_document_start);
    if (ftello(stream) == start)
        return;
    if (fseeko(stream, start, SEEK_SET) != 0 || ftruncate(fileno(stream), start) != 0)
        log_debug("Cannot rewind the output document: %s\n", std::strerror(errno));
    std::clearerr(stream);
}

// Whether a replacement may be renamed over `name`: 0 when nothing or a
// regular file stands there, else the errno value that says what does.
int replaceable(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return 0;
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    return S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
}

} // namespace

// The new copy goes beside the old one, with the old one's permission bits,
// so that the file the user sees is always either the old copy or the whole
// new one. Null on failure (errno set; nothing is left behind).
FILE* document_destination::replacement_open(const std::string& local_file) {
    struct stat old;
    if (lstat(local_file.c_str(), &old) != 0)
        return nullptr;
    const int fd = replacement_.create(local_file, ".vrelt-update-");
    if (fd < 0)
        return nullptr;
    FILE* out = fchmod(fd, old.st_mode & 07777) == 0 ? fdopen(fd, "wb") : nullptr;
    if (!out) {
        const int e = errno;
        ::close(fd);
        replacement_.remove();
        errno = e;
        return nullptr;
    }
    target_ = local_file;
    return out;
}

status_code document_destination::open(const std::string& local_file, int64_t restart_offset,
                                       name_origin origin) {
    os_error_ = 0;
    if (run.output_document_stream) {
        stream_ = run.output_document_stream;
        owned_ = false;
        if (restart_offset == 0 && retrieval_count == 0)
            output_document_rewind(stream_);
        return RC_OK;
    }
    // A directory that cannot be made (a file stands in its place) has been
    // reported; opening the document beneath it would only say so again.
    if (parent_directories_make(local_file) != 0) {
        os_error_ = errno;
        return RC_FILE_OPEN_ERROR;
    }
    discard();
    if (is_planted_link(local_file, origin)) {
        planted_link_report(local_file);
        os_error_ = EEXIST;
        return RC_FILE_OPEN_ERROR;
    }
    FILE* out = nullptr;
    if (update_replaces(local_file, restart_offset)) {
        out = replacement_open(local_file);
    } else {
        // Backups are of a file about to be rewritten; one being continued
        // stays where it is. A file whose copies could not be moved
        // (reported) is kept.
        if (opt.backups && restart_offset == 0 && !backups_rotate(local_file)) {
            os_error_ = EEXIST;
            return RC_FILE_OPEN_ERROR;
        }
        out = local_file_open(local_file, restart_offset, origin);
    }
    if (!out) {
        os_error_ = errno;
        log_format(LEVEL_NOT_QUIET, "%s: %s\n", local_file.c_str(), std::strerror(os_error_));
        return RC_FILE_OPEN_ERROR;
    }
    // The body copy writes the body in large writes of its own, past the
    // stream's buffer.
    stream_ = out;
    owned_ = true;
    return RC_OK;
}

bool document_destination::close() {
    if (!stream_)
        return true;
    FILE* out = stream_;
    stream_ = nullptr;
    // A write that failed earlier may have had its bytes discarded by the C
    // library, after which the close itself succeeds: the error flag tells.
    const bool failed_before = std::ferror(out) != 0;
    errno = 0;
    const bool failed_now = (owned_ ? std::fclose(out) : std::fflush(out)) != 0;
    const int error = errno;
    // The shared output document goes on to the next document, which is
    // judged by its own writes.
    if (!owned_)
        std::clearerr(out);
    owned_ = false;
    if (!failed_before && !failed_now)
        return true;
    os_error_ = failed_now && error != 0 ? error : EIO;
    return false;
}

bool document_destination::commit() {
    int error = close() ? 0 : os_error_;
    if (!replacement_.active())
        return error == 0;
    if (error == 0)
        error = replaceable(target_);
    // Copies that could not be moved (reported) keep the old copy in place.
    if (error == 0 && opt.backups && !backups_rotate(target_))
        error = EEXIST;
    if (error == 0)
        error = replacement_.rename_over(target_);
    if (error == 0)
        return true;
    replacement_.remove();
    os_error_ = error;
    return false;
}

void document_destination::discard() {
    if (!replacement_.active())
        return;
    if (stream_)
        std::fclose(stream_);
    stream_ = nullptr;
    owned_ = false;
    replacement_.remove();
}

std::optional<local_copy> timestamp_local_copy(const std::string& local_file,
                                               backup_lookup backup) {
    struct stat st;
    local_copy copy;
    // The backup holds the page as downloaded, while the page itself carries
    // the converted links and the time of their conversion.
    std::string orig;
    if (backup != backup_lookup::none && opt.backupconverted) {
        const int mode =
            backup == backup_lookup::html_added ? DOWNLOADED_HTML_EXTENSION : DOWNLOADED_NORMALLY;
        orig = backup_name(local_file, mode);
    }
    if (!orig.empty() && lstat(orig.c_str(), &st) == 0)
        copy.name = orig;
    else if (lstat(local_file.c_str(), &st) == 0)
        copy.name = local_file;
    else
        return std::nullopt;
    copy.size = static_cast<int64_t>(st.st_size);
    copy.mtime = st.st_mtime;
    return copy;
}

bool timestamp_newer(time_t remote, time_t local, int bits) {
    if (bits == 32)
        return static_cast<uint32_t>(remote) > static_cast<uint32_t>(local);
    return static_cast<uint64_t>(remote) > static_cast<uint64_t>(local);
}

void timestamp_apply(const std::string& local_file, time_t remote_time) {
    if (!run.output_document_stream) {
        const struct timespec times[2] = {{remote_time, 0}, {remote_time, 0}};
        if (utimensat(AT_FDCWD, local_file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            log_format(LEVEL_NOT_QUIET, "utime(%s): %s\n", local_file.c_str(),
                       std::strerror(errno));
    } else if (run.output_document_is_file && opt.outputdocument) {
        file_time_set(*opt.outputdocument, remote_time);
    }
}

void report_saved(const saved_report& r) {
    const long long length = r.length;
    const long long expected = r.expected;
    if (r.expected < 0) {
        log_format(LEVEL_VERBOSE, "%s (%s) - `%s' saved [%lld]\n\n", r.time.c_str(), r.rate.c_str(),
                   r.written.c_str(), length);
        log_format(LEVEL_TERSE, "%s %.*s%s [%lld] -> \"%s\" [%d]\n", r.time.c_str(),
                   static_cast<int>(r.url_label.size()), r.url_label.data(), r.url_text.c_str(),
                   length, r.written.c_str(), r.count);
        return;
    }
    log_format(LEVEL_VERBOSE, "%s (%s) - `%s' saved [%lld/%lld]\n\n", r.time.c_str(),
               r.rate.c_str(), r.written.c_str(), length, expected);
    log_format(LEVEL_TERSE, "%s %.*s%s [%lld/%lld] -> \"%s\" [%d]\n", r.time.c_str(),
               static_cast<int>(r.url_label.size()), r.url_label.data(), r.url_text.c_str(), length,
               expected, r.written.c_str(), r.count);
}

void download_count(uint64_t bytes) {
    ++run.downloaded_files;
    downloaded_add(bytes);
}

void download_record(download_mode mode, const std::string& written, uint64_t bytes) {
    download_count(bytes);
    downloaded_file_note(mode, written);
}

bool saved_file_remove(const std::string& file, const char* where, removal_reason why) {
    if (downloaded_file_note(DOWNLOADED_LOOKUP, file) == 0)
        return false;
    const bool rejected = why == removal_reason::rejected;
    // Part of the debug output.
    log_debug("Removing file due to %s in %s():\n",
              rejected ? "recursive rejection criteria" : "--delete-after", where);
    log_format(LEVEL_VERBOSE,
               rejected ? "Removing %s since it should be rejected.\n" : "Removing %s.\n",
               file.c_str());
    if (unlink(file.c_str()) != 0) {
        log_format(LEVEL_NOT_QUIET, "unlink: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

void delete_after_remove(const std::string& file, const char* where) {
    saved_file_remove(file, where, removal_reason::delete_after);
}

// ---------------------------------------------------------------- retrieval of one URL

protocol_clients& retrieve_url_clients() {
    return clients();
}

void retrieve_url_clients_install(protocol_clients c) {
    installed_clients() = c;
    clients() = std::move(c);
}

void retrieve_url_clients_reset() {
    clients() = installed_clients();
}

namespace {

// The hops of one call of retrieve_url: the canonical texts of the documents
// requested so far (from the first redirection on) and their count.
class redirection_chain {
  public:
    bool redirected() const { return visited_.has_value(); }

    // The record of the location that the server of `requested` gave, or the
    // result that ends the chain (the message printed): RC_NEW_LOCATION for a
    // location that does not parse, RC_UNEXPECTED_RESPONSE for a cycle or one
    // hop too many. A relative location is resolved against the canonical
    // text of the document just requested, never against the proxy.
    status_code follow(const url_record& requested, const std::string& location,
                       std::unique_ptr<url_record>& next) {
        std::string merged = merge(requested.url, location);
        next = std::make_unique<url_record>();
        if (parse_and_report(merged, *next, true) != URLOK)
            return RC_NEW_LOCATION;
        if (!visited_) {
            visited_ = string_set_new();
            string_set_add(*visited_, requested.url);
        }
        if (string_set_contains(*visited_, next->url)) {
            log_format(LEVEL_NOT_QUIET, "%s: Redirection cycle detected.\n",
                       url_string(*next, true).c_str());
            return RC_UNEXPECTED_RESPONSE;
        }
        if (++hops_ > max_redirections) {
            log_format(LEVEL_NOT_QUIET, "%s: Too many redirections.\n",
                       url_string(*next, true).c_str());
            return RC_UNEXPECTED_RESPONSE;
        }
        string_set_add(*visited_, next->url);
        return RC_OK;
    }

  private:
    std::optional<string_set> visited_;
    int hops_ = 0;
};

// Hands the record to the client of its scheme's row.
retrieval_result dispatch(retrieval_request& request, const url_record& u,
                          const chain_origin& origin, bool redirected) {
    const scheme_row* row = dispatch_row(u.proto);
    assert(row && "u->proto != URLFILE");
    request.url = &u;
    request.on_chain_origin = origin.holds(document_of(u));
    request.on_user_site = run.user_sites.contains(site_key(document_of(u)));
    // A URL reached by a redirection is not recursed into by its client.
    if (redirected)
        request.recursive = false;
    retrieval_result result = (clients().*(row->client))(request);
    if (redirected && row->html_by_name_after_redirection && result.local_file &&
        has_html_suffix(*result.local_file, letter_case::any))
        result.flags |= DOC_HTML;
    return result;
}

} // namespace

retrieval_result retrieve_url(std::string_view origurl, std::string_view refurl, bool may_recurse,
                              const known_document& known) {
    retrieval_result result;
    std::string url(origurl);
    auto u = std::make_unique<url_record>();
    result.status = parse_and_report(url, *u, false);
    if (result.status != URLOK)
        return result;

    retrieval_request request;
    request.referer = !refurl.empty() ? std::optional<std::string>(refurl) : opt.referer;
    request.recursive = opt.recursive != 0 && may_recurse;
    const chain_origin origin(*u);
    redirection_chain chain;
    // The documents requested, in request order: the saved document is
    // registered under each, so that a link to any URL of the chain is
    // converted to the local file.
    std::vector<std::string> requested_urls;
    for (;;) {
        if (proxy_apply(u) != RC_OK)
            return status_only(RC_PROXY_ERROR);
        requested_urls.push_back(document_of(*u).url);
        result = dispatch(request, *u, origin, chain.redirected());
        if (result.status != RC_NEW_LOCATION)
            break;
        std::unique_ptr<url_record> next;
        if (status_code end = chain.follow(document_of(*u), result.url, next); end != RC_OK)
            return status_only(end);
        url = next->url;
        if (known && known(url)) {
            // The caller has this document already: a second request would
            // only fetch it again, or save it as a second copy.
            retrieval_result have;
            have.url = std::move(url);
            ++retrieval_count;
            return have;
        }
        u = std::move(next);
    }

    if (result.local_file && (result.flags & DOC_RETRIEVED)) {
        // The last URL last: a file's URL is that of its latest registration.
        for (const std::string& requested_url : requested_urls)
            clients().registrar(requested_url, *result.local_file, result.flags);
    }
    result.url = std::move(url);
    ++retrieval_count;
    return result;
}

// ---------------------------------------------------------------- retrieval of a URL the user gave

void user_url_note(std::string_view url) {
    url_record u;
    if (parseurl(url, u, false) == URLOK)
        run.user_sites.insert(site_key(u));
}

status_code retrieve_user_url(const std::string& url, const char* where) {
    user_url_note(url);
    retrieval_result result = retrieve_url(url);
    const std::string file = result.local_file.value_or(std::string());
    status_code status = result.status;
    if (opt.recursive && status == RC_RETRIEVAL_OK && (result.flags & DOC_HTML) && !file.empty())
        status = recursive_retrieve(file, result.url.empty() ? url : result.url);
    // With an output document the bodies went into its stream: the local name
    // is then no file of this run, and not ours to remove.
    if (opt.deleteafter && !run.output_document_stream && !file.empty() && file_exists(file))
        delete_after_remove(file, where);
    return status;
}

// ---------------------------------------------------------------- retrieval of an input file

status_code retrieve_from_file(const std::string& file, bool html, int* count) {
    bool unreadable = false;
    link_list urls = html ? html_file_links(file, std::nullopt, 0, nullptr, &unreadable)
                          : url_list_from_file(file, &unreadable);
    // The reader said why; the run must not end as if the list were done.
    if (unreadable) {
        if (count)
            *count = 0;
        return RC_FILE_OPEN_ERROR;
    }
    // A link of the document in a scheme that nothing is retrieved by
    // (mailto:, news:, data:, tel:) is part of the page, not a URL to fetch:
    // it is passed over, as the recursion passes over it. (The reading of a
    // URL the user gives would also take an unknown scheme for a host.)
    if (html)
        std::erase_if(urls, [](const link_position& link) {
            const bool other = link_has_scheme(link.url) && !url_has_retrieval_scheme(link.url);
            // The scheme alone: a data: link may hold a whole image.
            if (other)
                log_debug("Not following a link of the scheme %s.\n",
                          link.url.substr(0, scheme_syntax_length(link.url) - 1).c_str());
            return other;
        });
    // A line's site is the user's before a page of an earlier line links to it.
    for (const link_position& link : urls)
        user_url_note(link.url);
    status_code status = RC_RETRIEVAL_OK;
    int taken = 0;
    recursion_reset();

    for (const link_position& link : urls) {
        if (quota_exceeded()) {
            status = RC_QUOTA_EXCEEDED;
            break;
        }
        status = retrieve_user_url(link.url, "retrieve_from_file");
        ++taken;
    }
    if (count)
        *count = taken;
    return status;
}
