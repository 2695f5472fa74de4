#include "retr.h"

#include "connect.h"
#include "convert.h"
#include "ftp.h"
#include "html-url.h"
#include "http.h"
#include "log.h"
#include "options.h"
#include "progress.h"
#include "rbuf.h"
#include "recur.h"
#include "url.h"
#include "utils.h"
#ifdef VRELT_HAVE_SSL
#include "ssl.h"
#endif

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

int retrieval_count = 0;

namespace {

// ---------------------------------------------------------------- body copy

constexpr int64_t copy_buffer_size = body_read_size;
// Shared by every copy; nothing in it survives a call.
char copy_buffer[copy_buffer_size];

// Display updates more than this many ticks apart (a fifth of a second).
constexpr int64_t display_interval_ticks = 20;

bool verbose_on() {
    return opt.verbose != 0;
}

// Drives the display and flushes the file after every call that returned 1.
void display(FILE* out, int64_t bytes, int64_t expected, int mode, int64_t ticks) {
    if (body_display_show(bytes, expected, mode, ticks) == 1)
        std::fflush(out);
}

// How many bytes to ask for next: a full buffer, or no more than the bytes still
// missing when the copy stops at the expected length.
int64_t next_chunk(int64_t have, int64_t expected, bool use_expected) {
    if (!use_expected)
        return copy_buffer_size;
    return std::clamp<int64_t>(expected - have, 0, copy_buffer_size);
}

int64_t read_once(int fd, read_buffer* rbuf, int64_t want) {
#ifdef VRELT_HAVE_SSL
    if (rbuf && rbuf->ssl)
        return ssl_read_timeout(rbuf->ssl, copy_buffer, want);
#else
    (void)rbuf;
#endif
    return read_with_timeout(fd, copy_buffer, want);
}

// ---------------------------------------------------------------- waits

void sleep_full(int seconds) {
    timespec request{seconds, 0};
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR)
        request = remaining;
}

std::function<void(int)>& sleeper() {
    static std::function<void(int)> s = sleep_full;
    return s;
}

bool first_retrieval = true;

// ---------------------------------------------------------------- retrieval of one URL

constexpr int max_redirections = 20;

protocol_clients real_clients() {
    return protocol_clients{
        [](url_record& u, std::string& newloc, int* dt) { return http_retrieve(u, newloc, dt); },
        [](url_record& u, int* dt) { return ftp_retrieve(u, dt); },
        [](const std::string& url, const std::string& file, bool html) {
            download_register(url, file);
            if (html)
                html_download_register(url, file);
        }};
}

protocol_clients& clients() {
    static protocol_clients c = real_clients();
    return c;
}

bool html_suffix(const std::string& name) {
    std::optional<std::string> suffix = file_suffix(name);
    return suffix && (equal_nocase(*suffix, "html") || equal_nocase(*suffix, "htm"));
}

// The record of the document requested: the proxied one when a proxy is used.
const url_record& document_of(const url_record& u) {
    return u.proxied ? *u.proxied : u;
}

// Sets the referring URL and, when a proxy applies, hangs the record under the
// proxy's record. On a proxy error the message is printed and false returned.
bool prepare_record(std::unique_ptr<url_record>& u, std::string_view refurl, status_code* result) {
    if (!refurl.empty())
        u->referer = std::string(refurl);
    else
        u->referer = opt.referer;

    if (!opt.useproxy || proxy_for_scheme(u->proto).empty() ||
        !proxy_allowed_for_host(u->host, opt.noproxy))
        return true;

    auto outer = std::make_unique<url_record>();
    outer->proxied = std::move(u);
    u = std::move(outer);
    std::string proxy = proxy_for_scheme(u->proxied->proto);
    if (proxy.empty()) {
        log_text(LEVEL_NOT_QUIET, "Could not find proxy host.\n");
        *result = RC_PROXY_ERROR;
        return false;
    }
    status_code parsed = parseurl(proxy, *u, false);
    if (parsed == URLOK && u->proto == URLHTTP)
        return true;
    std::string shown = url_text_password_hidden(proxy);
    if (parsed != URLOK && u->proto == URLHTTP)
        log_format(LEVEL_NOT_QUIET, "Proxy %s: %s.\n", shown.c_str(), url_error_text(parsed));
    else
        log_format(LEVEL_NOT_QUIET, "Proxy %s: Must be HTTP.\n", shown.c_str());
    *result = RC_PROXY_ERROR;
    return false;
}

} // namespace

// ---------------------------------------------------------------- transfer helpers

int body_to_file(int fd, FILE* out, int64_t* len, int64_t restval, int64_t expected,
                 read_buffer* rbuf, int use_expected) {
    const bool verbose = verbose_on();
    const bool stop_at_expected = use_expected != 0;
    *len = restval;
    if (verbose)
        display(out, restval, expected, PROGRESS_START, 0);

    // What the read buffer already holds of this connection comes first.
    if (rbuf && rbuf->fd == fd) {
        for (;;) {
            int64_t want = next_chunk(*len, expected, stop_at_expected);
            if (want == 0)
                break;
            int64_t n = read_buffer_take(*rbuf, copy_buffer, want);
            if (n <= 0)
                break;
            if (std::fwrite(copy_buffer, 1, static_cast<std::size_t>(n), out) !=
                static_cast<std::size_t>(n))
                return BODY_WRITE_ERROR;
            if (verbose)
                display(out, n, expected, PROGRESS_UPDATE, 0);
            *len += n;
        }
    }

    int64_t result = 0;
    int64_t last_tick = clock_hundredths();
    int64_t elapsed_ticks = 0;
    int64_t unshown = 0;
    if (!stop_at_expected || *len < expected) {
        for (;;) {
            int64_t want = next_chunk(*len, expected, stop_at_expected);
            result = read_once(fd, rbuf, want);
            if (result <= 0)
                break;
            if (std::fwrite(copy_buffer, 1, static_cast<std::size_t>(result), out) !=
                static_cast<std::size_t>(result))
                return BODY_WRITE_ERROR;
            int64_t now = clock_hundredths();
            elapsed_ticks += now - last_tick;
            last_tick = now;
            unshown += result;
            if (verbose && (!body_display_throttled || elapsed_ticks > display_interval_ticks)) {
                display(out, unshown, expected, PROGRESS_UPDATE, elapsed_ticks);
                unshown = 0;
                elapsed_ticks = 0;
            }
            *len += result;
            if (stop_at_expected && *len >= expected)
                break;
        }
    }

    if (result < BODY_READ_ERROR)
        result = BODY_READ_ERROR;
    if (verbose) {
        int saved_errno = errno;
        display(out, 0, expected, PROGRESS_FINISH, 0);
        errno = saved_errno;
    }
    return static_cast<int>(result);
}

std::string rate_text(int64_t bytes, int64_t msecs, int pad) {
    if (msecs == 0)
        msecs = timer_granularity_ms();
    if (msecs <= 0)
        msecs = 1;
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
    log_text(LEVEL_VERBOSE, count == tries ? "Giving up.\n\n" : "Retrying.\n\n");
}

void downloaded_add(uint64_t bytes) {
    if (opt.downloaded_overflow)
        return;
    uint64_t sum = opt.downloaded + bytes;
    if (sum < opt.downloaded) {
        opt.downloaded = std::numeric_limits<uint64_t>::max();
        opt.downloaded_overflow = 1;
        return;
    }
    opt.downloaded = sum;
}

int quota_exceeded() {
    if (opt.quota == 0 || opt.downloaded_overflow)
        return 0;
    if (opt.quota < 0)
        return 1;
    return opt.downloaded > static_cast<uint64_t>(opt.quota) ? 1 : 0;
}

void wait_between_retrievals(int count) {
    if (first_retrieval) {
        first_retrieval = false;
        return;
    }
    if (opt.waitretry && count > 1)
        sleeper()(std::min(count - 1, opt.waitretry));
    else if (opt.wait)
        sleeper()(opt.wait);
}

void retr_set_sleeper(std::function<void(int seconds)> s) {
    sleeper() = s ? std::move(s) : std::function<void(int)>(sleep_full);
}

// ---------------------------------------------------------------- retrieval of one URL

protocol_clients& retrieve_url_clients() {
    return clients();
}

void retrieve_url_clients_reset() {
    clients() = real_clients();
}

status_code retrieve_url(std::string_view origurl, std::string* file, std::string* newloc,
                         std::string_view refurl, int* dt) {
    if (file)
        file->clear();
    if (newloc)
        newloc->clear();
    int own_flags = 0;
    if (!dt)
        dt = &own_flags;

    std::string url(origurl);
    auto u = std::make_unique<url_record>();
    status_code result = parseurl(url, *u, false);
    if (result != URLOK) {
        log_format(LEVEL_NOT_QUIET, "%s: %s.\n", url_text_password_hidden(url).c_str(),
                   url_error_text(result));
        return result;
    }

    // Canonical texts of the documents requested so far; exists from the first
    // redirection on.
    std::optional<string_set> redirections;
    int hops = 0;
    // Only the origin of a chain gets the credentials of the download; the
    // HTTP client follows the hops of this call from here on.
    http_chain_start();

    for (;;) {
        if (!prepare_record(u, refurl, &result))
            return result;
        assert(u->proto != URLFILE && "u->proto != URLFILE");

        std::string location;
        protocol_clients& c = clients();
        if (u->proto == URLFTP) {
            int recursive = opt.recursive;
            if (redirections)
                opt.recursive = 0;
            result = c.ftp(*u, dt);
            opt.recursive = recursive;
            if (redirections && u->local && html_suffix(*u->local))
                *dt |= DOC_HTML;
        } else {
            result = c.http(*u, location, dt);
        }

        if (result != RC_NEW_LOCATION)
            break;

        // A relative location is resolved against the canonical text of the
        // document just requested, never against the proxy.
        const url_record& requested = document_of(*u);
        std::string merged = merge(requested.url, location);
        auto next = std::make_unique<url_record>();
        status_code parsed = parseurl(merged, *next, true);
        if (parsed != URLOK) {
            log_format(LEVEL_NOT_QUIET, "%s: %s.\n", url_text_password_hidden(merged).c_str(),
                       url_error_text(parsed));
            return RC_NEW_LOCATION;
        }
        if (!redirections) {
            redirections = string_set_new();
            string_set_add(*redirections, requested.url);
        }
        if (string_set_contains(*redirections, next->url)) {
            log_format(LEVEL_NOT_QUIET, "%s: Redirection cycle detected.\n",
                       url_string(*next, true).c_str());
            return RC_UNEXPECTED_RESPONSE;
        }
        if (++hops > max_redirections) {
            log_format(LEVEL_NOT_QUIET, "%s: Too many redirections.\n",
                       url_string(*next, true).c_str());
            return RC_UNEXPECTED_RESPONSE;
        }
        string_set_add(*redirections, next->url);
        url = next->url;
        u = std::move(next);
    }

    if (u->local && (*dt & DOC_RETRIEVED)) {
        clients().registrar(document_of(*u).url, *u->local, (*dt & DOC_HTML) != 0);
    }
    if (file && u->local)
        *file = *u->local;
    if (newloc)
        *newloc = std::move(url);
    ++retrieval_count;
    return result;
}

// ---------------------------------------------------------------- retrieval of an input file

status_code retrieve_from_file(const std::string& file, bool html, int* count) {
    link_list urls =
        html ? html_file_links(file, std::nullopt, 0, nullptr) : url_list_from_file(file);
    status_code status = RC_RETRIEVAL_OK;
    int taken = 0;
    recursion_reset();

    for (const link_position& link : urls) {
        if (quota_exceeded()) {
            status = RC_QUOTA_EXCEEDED;
            break;
        }
        std::string filename, new_file;
        int dt = 0;
        status = retrieve_url(link.url, &filename, &new_file, {}, &dt);
        if (opt.recursive && status == RC_RETRIEVAL_OK && (dt & DOC_HTML))
            status = recursive_retrieve(filename, new_file.empty() ? link.url : new_file);

        // With an output document the bodies went into its stream: the local
        // name is then no file of this run, and not ours to remove.
        if (!filename.empty() && opt.deleteafter && !opt.output_document_stream &&
            file_exists(filename)) {
            log_debug("Removing file due to --delete-after in retrieve_from_file():\n");
            log_format(LEVEL_VERBOSE, "Removing %s.\n", filename.c_str());
            if (unlink(filename.c_str()) != 0)
                log_format(LEVEL_NOT_QUIET, "unlink: %s\n", std::strerror(errno));
        }
        ++taken;
    }
    if (count)
        *count = taken;
    return status;
}
