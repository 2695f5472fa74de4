#include "http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "connect.h"
#include "cookies.h"
#include "headers.h"
#include "host.h"
#include "http-auth.h"
#include "log.h"
#include "main.h"
#include "netrc.h"
#include "options.h"
#include "os2/process.h"
#include "os2/title.h"
#include "rbuf.h"
#include "retr.h"
#include "url.h"
#include "utils.h"
#ifdef VRELT_HAVE_SSL
#include <openssl/ssl.h>

#include "ssl.h"
#endif

namespace {

long long ll(int64_t n) {
    return static_cast<long long>(n);
}

// ---------------------------------------------------------------- persistent connection

struct persistent_registration {
    bool active = false;
    in_addr host_address{};
    uint16_t port = 0;
    int fd = -1;
    bool is_ssl = false;
    ssl_st* ssl = nullptr;
    std::string host; // the name a TLS certificate was checked for
} persistent;

void close_ssl_and_fd(ssl_st* ssl, int fd) {
#ifdef VRELT_HAVE_SSL
    if (ssl)
        ssl_close(ssl);
#else
    (void)ssl;
#endif
    if (fd >= 0) {
        ::close(fd);
        log_debug("Closing fd %d\n", fd);
    }
}

} // namespace

void persistent_remember(std::string_view host, uint16_t port, int fd, ssl_st* ssl) {
    if (persistent.active && persistent.fd == fd)
        return;
    if (persistent.active) {
        close_ssl_and_fd(persistent.ssl, persistent.fd);
        persistent.active = false;
        persistent.ssl = nullptr;
    }
    in_addr addr{};
    if (!host_resolve_ipv4(addr, std::string(host))) {
        // cannot happen for a host just connected to; do not keep what we cannot match
        close_ssl_and_fd(ssl, fd);
        return;
    }
    persistent.host_address = addr;
    persistent.port = port;
    persistent.fd = fd;
    persistent.ssl = ssl;
    persistent.is_ssl = ssl != nullptr;
    persistent.host = std::string(host);
    persistent.active = true;
    log_debug("Registered fd %d for persistent reuse.\n", fd);
}

int persistent_usable(std::string_view host, uint16_t port, bool is_ssl) {
    if (!persistent.active)
        return 0;
#ifndef VRELT_HAVE_SSL
    is_ssl = false;
#endif
    if (persistent.port != port || persistent.is_ssl != is_ssl)
        return 0;
    // The certificate of a TLS connection was checked for one name only.
    if (persistent.is_ssl && !equal_nocase(persistent.host, host))
        return 0;
    in_addr addr{};
    if (!host_resolve_ipv4(addr, std::string(host)) ||
        addr.s_addr != persistent.host_address.s_addr)
        return 0;
    if (!socket_still_open(persistent.fd)) {
        close_ssl_and_fd(persistent.ssl, persistent.fd);
        persistent.active = false;
        persistent.is_ssl = false;
        persistent.ssl = nullptr;
        return 0;
    }
    return 1;
}

void persistent_forget() {
    if (persistent.active)
        log_debug("Invalidating fd %d from further reuse.\n", persistent.fd);
    persistent.active = false;
    persistent.is_ssl = false;
    persistent.ssl = nullptr;
}

void persistent_close() {
    if (!persistent.active)
        return;
    close_ssl_and_fd(persistent.ssl, persistent.fd);
    persistent.active = false;
    persistent.is_ssl = false;
    persistent.ssl = nullptr;
}

int persistent_fd() {
    return persistent.active ? persistent.fd : -1;
}

namespace {

// ---------------------------------------------------------------- the exchange

#ifdef VRELT_HAVE_SSL
SSL_CTX* ssl_context = nullptr;
#endif

// One connection of an exchange; closed when it goes out of scope unless it
// was handed to the persistent registration.
struct http_connection {
    int fd = -1;
    ssl_st* ssl = nullptr;
    bool reused = false;

    http_connection() = default;
    http_connection(const http_connection&) = delete;
    http_connection& operator=(const http_connection&) = delete;
    ~http_connection() { close(); }

    void close() {
        if (fd < 0)
            return;
        if (persistent.active && persistent.fd == fd)
            persistent_forget();
        close_ssl_and_fd(ssl, fd);
        fd = -1;
        ssl = nullptr;
        reused = false;
    }
    // Hands the open connection to the registration for the next exchange.
    void keep(const std::string& host, uint16_t port) {
        if (fd < 0)
            return;
        persistent_remember(host, port, fd, ssl);
        fd = -1;
        ssl = nullptr;
    }
    int64_t write(const std::string& text) const {
#ifdef VRELT_HAVE_SSL
        if (ssl)
            return ssl_write_all(ssl, text.data(), static_cast<int64_t>(text.size()));
#endif
        return write_all_with_timeout(fd, text.data(), static_cast<int64_t>(text.size()));
    }
};

// The one place where a body is copied; the display behind it is chosen when
// the program is built.
int copy_body(int fd, FILE* out, int64_t* received, int64_t restart, int64_t expected,
              read_buffer& rb, bool stop_at_expected) {
    return body_to_file(fd, out, received, restart, expected, &rb, stop_at_expected ? 1 : 0);
}

const char* error_text() {
    return std::strerror(errno);
}

// Logs the failure of connect_to_host as the transaction reports it.
void report_connect_failure(status_code code, const std::string& host, uint16_t port) {
    const int saved = errno;
    log_text(LEVEL_VERBOSE, "\n");
    errno = saved;
    switch (code) {
    case RC_HOST_ERROR:
        log_format(LEVEL_NOT_QUIET, "%s: %s.\n", host.c_str(),
                   resolver_error_text(resolver_last_error()));
        break;
    case RC_SOCKET_ERROR:
        log_format(LEVEL_NOT_QUIET, "socket: %s\n", error_text());
        break;
    case RC_CONNECTION_REFUSED:
        log_format(LEVEL_NOT_QUIET, "Connection to %s:%hu refused.\n", host.c_str(), port);
        break;
    default:
        log_format(LEVEL_NOT_QUIET, "connect: %s\n", error_text());
        break;
    }
}

// The referring URL without its user information.
std::string referer_without_user_info(const std::string& referer) {
    size_t prefix = scheme_prefix_length(referer);
    if (prefix == 0)
        return referer;
    size_t info = user_info_length(std::string_view(referer).substr(prefix));
    std::string out = referer;
    out.erase(prefix, info);
    return out;
}

// The lines of the header option, without those that set Authorization or
// Cookie when the credentials of the download may not be sent.
std::string user_header_lines(bool credentials_allowed) {
    if (!opt.header)
        return {};
    if (credentials_allowed)
        return *opt.header;
    std::string out;
    std::string_view rest = *opt.header;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line =
            rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        if (equal_nocase(name, "Authorization") || equal_nocase(name, "Cookie"))
            continue;
        out.append(line);
    }
    return out;
}

// The request as the debug log shows it: the values of the credential lines hidden.
std::string request_for_log(const std::string& request) {
    std::string out;
    out.reserve(request.size());
    std::string_view rest = request;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line =
            rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        bool hidden = false;
        for (std::string_view name :
             {std::string_view("Authorization:"), std::string_view("Proxy-Authorization:")}) {
            if (starts_with_nocase(line, name)) {
                out.append(line.substr(0, name.size()));
                out.append(" <password>\r\n");
                hidden = true;
                break;
            }
        }
        if (!hidden)
            out.append(line);
    }
    return out;
}

std::string user_agent() {
    if (opt.useragent)
        return *opt.useragent;
    return std::string("Vrelt/") + version_string;
}

// The Host port text: empty for the scheme's default port.
std::string host_port_text(uint16_t port, bool https_scheme) {
#ifdef VRELT_HAVE_SSL
    if ((https_scheme && port == 443) || (!https_scheme && port == 80))
        return {};
#else
    (void)https_scheme;
    if (port == 80)
        return {};
#endif
    return ":" + std::to_string(port);
}

#ifdef VRELT_HAVE_SSL
// Reads a response head whose lines the caller does not need (the answer of
// a proxy to CONNECT): the status code, or a failure code.
status_code read_tunnel_answer(read_buffer& rb, int& status, std::string& reason) {
    std::string line;
    size_t head = 0;
    int r = header_line_read(rb, line, HEADER_NO_CONTINUATION);
    for (int n = 1;; ++n) {
        head += line.size() + 2;
        if (r == HEADER_ERROR || head > HEADER_HEAD_MAX) {
            if (head > HEADER_HEAD_MAX)
                errno = EMSGSIZE;
            return RC_HEADERS_READ_ERROR;
        }
        if (r == HEADER_EOF && (n == 1 || !line.empty()))
            return RC_HEADERS_EOF;
        if (n == 1) {
            std::optional<std::string_view> why;
            status = status_line_parse(line, why);
            reason = why ? std::string(*why) : std::string("Malformed status line");
        } else if (line.empty()) {
            return RC_OK;
        }
        r = header_line_read(rb, line, 0);
    }
}

// Opens the tunnel to the origin through an http proxy (for https).
status_code proxy_tunnel(http_connection& conn, const url_record& doc,
                         const std::optional<std::string>& proxy_auth) {
    std::string target = doc.host + ":" + std::to_string(doc.port);
    std::string request = "CONNECT " + target + " HTTP/1.0\r\nUser-Agent: " + user_agent() +
                          "\r\nHost: " + target + "\r\n" + (proxy_auth ? *proxy_auth : "") + "\r\n";
    if (opt.debug)
        log_debug("---request begin---\n%s---request end---\n", request_for_log(request).c_str());
    if (conn.write(request) < 0) {
        log_format(LEVEL_VERBOSE, "Failed writing HTTP request: %s.\n", error_text());
        return RC_WRITE_FAILED;
    }
    log_text(LEVEL_VERBOSE, "Proxy request sent, awaiting response... ");
    read_buffer rb;
    read_buffer_init(rb, conn.fd);
    int status = -1;
    std::string reason;
    status_code r = read_tunnel_answer(rb, status, reason);
    if (r == RC_HEADERS_EOF) {
        log_text(LEVEL_VERBOSE, "\n");
        log_text(LEVEL_NOT_QUIET, "End of file while parsing headers.\n");
        return r;
    }
    if (r == RC_HEADERS_READ_ERROR) {
        const int saved = errno;
        log_text(LEVEL_VERBOSE, "\n");
        errno = saved;
        log_format(LEVEL_NOT_QUIET, "Read error (%s) in headers.\n", error_text());
        return r;
    }
    log_format(LEVEL_VERBOSE, "%d %s\n", status, reason.c_str());
    if (status >= 200 && status < 300 && rb.left == 0)
        return RC_OK;
    log_format(LEVEL_NOT_QUIET, "Proxy tunnel to %s refused: %d %s.\n", target.c_str(), status,
               reason.c_str());
    if (status == 407)
        return RC_AUTH_FAILED;
    if (status >= 500)
        return RC_CONNECT_ERROR;
    return RC_CONNECTION_REFUSED;
}

#endif

// The saved head (saveheaders) is written to the file before the body.
bool write_all(FILE* out, const std::string& text) {
    return text.empty() || std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

} // namespace

status_code http_transaction(url_record& u, http_transfer_info& hs, int& dt) {
    url_record& doc = u.proxied ? *u.proxied : u;
    const bool proxied = u.proxied != nullptr;
#ifdef VRELT_HAVE_SSL
    // An https document through an http proxy travels in a CONNECT tunnel.
    const bool tunnel = proxied && doc.proto == url_scheme::https;
    const bool conn_ssl = proxied ? tunnel : u.proto == url_scheme::https;

    // 1. The client context, made by the first exchange of the run.
    if (!ssl_context) {
        status_code r = ssl_context_init(ssl_context);
        if (r == RC_SSL_CONTEXT_ERROR) {
            log_text(LEVEL_NOT_QUIET, "Failed to set up an SSL context\n");
            ssl_log_errors();
            return RC_SSL_CONTEXT_ERROR;
        }
        if (r == RC_SSL_CERT_FILE_ERROR || r == RC_SSL_KEY_FILE_ERROR) {
            if (r == RC_SSL_CERT_FILE_ERROR)
                log_format(LEVEL_NOT_QUIET, "Failed to load certificates from %s\n",
                           opt.sslcertfile ? opt.sslcertfile->c_str() : "");
            else
                log_format(LEVEL_NOT_QUIET, "Failed to get certificate key from %s\n",
                           opt.sslcertkey ? opt.sslcertkey->c_str() : "");
            ssl_log_errors();
            log_text(LEVEL_NOT_QUIET, "Trying without the specified certificate\n");
        }
    }
#else
    const bool tunnel = false;
    const bool conn_ssl = false;
#endif

    // 2.
    if (!(dt & DOC_HEAD_ONLY) && !u.local) {
        std::fprintf(stderr, "%s: assertion \"u->local != NULL\" failed\n", exec_name.c_str());
        std::abort();
    }
    // 3.
    const bool inhibit_keep_alive = !opt.httpkeepalive || proxied;

    std::optional<std::string> challenge;
    bool auth_repeated = false;
    bool fresh_connection_only = false; // a dead reused connection was given up

    for (;;) {
        // 4. Start of a request.
        hs.received = 0;
        hs.expected_length = -1;
        hs.body_status = -1;
        hs.new_location.reset();
        hs.last_modified_text.reset();
        hs.status_message.reset();
        int keep_alive_seen = 0;
        int connection_keep_alive = 0;

        // 5. The connection.
        http_connection conn;
        if (!inhibit_keep_alive && !fresh_connection_only &&
            persistent_usable(u.host, u.port, conn_ssl)) {
            log_format(LEVEL_VERBOSE, "Reusing connection to %s:%hu.\n", u.host.c_str(), u.port);
            conn.fd = persistent.fd;
            conn.ssl = persistent.ssl;
            conn.reused = true;
            // the exchange owns it now; it goes back when the body ended cleanly
            persistent.active = false;
            persistent.ssl = nullptr;
            log_debug("Reusing fd %d.\n", conn.fd);
        } else {
            log_format(LEVEL_VERBOSE, "Connecting to %s:%hu... ", u.host.c_str(), u.port);
            int sock = -1;
            status_code r = connect_to_host(sock, u.host, u.port);
            if (r != RC_OK) {
                report_connect_failure(r, u.host, u.port);
                return r;
            }
            conn.fd = sock;
            log_text(LEVEL_VERBOSE, "connected!\n");
        }

        // Credentials of the document.
        std::optional<std::string> user, passwd;
        if (hs.credentials_allowed) {
            user = doc.user;
            passwd = doc.passwd;
            if (user && !passwd)
                netrc_lookup(doc.host, user, passwd, 0);
            if (!user)
                user = opt.httpuser;
            if (!passwd)
                passwd = opt.httppasswd;
        }
        const char* method = (dt & DOC_HEAD_ONLY) ? "HEAD" : "GET";
        std::optional<std::string> proxy_auth;
        if (proxied) {
            std::optional<std::string> puser, ppasswd;
            if (opt.proxyuser && opt.proxypasswd) {
                puser = opt.proxyuser;
                ppasswd = opt.proxypasswd;
            } else {
                puser = u.user;
                ppasswd = u.passwd;
            }
            if (puser && ppasswd)
                proxy_auth = basic_auth_header(*puser, *ppasswd, "Proxy-Authorization");
        }

#ifdef VRELT_HAVE_SSL
        if (!conn.reused && tunnel) {
            status_code r = proxy_tunnel(conn, doc, proxy_auth);
            if (r != RC_OK)
                return r;
        }
        if (!conn.reused && conn_ssl) {
            SSL* ssl = nullptr;
            const std::string& tls_host = doc.host;
            int failed = ssl_connect_socket(ssl, ssl_context, conn.fd, tls_host);
            conn.ssl = ssl;
            if (failed) {
                log_text(LEVEL_VERBOSE, "\n");
                ssl_report_verify_failure(ssl, tls_host);
                log_text(LEVEL_NOT_QUIET, "Unable to establish SSL connection.\n");
                ssl_log_errors();
                return RC_SSL_CONNECT_ERROR;
            }
        }
#endif

        // 6. The request.
        std::string target;
        if (proxied && !tunnel) {
            // the full URL, without the user's credentials in clear
            url_record bare = doc;
            bare.user.reset();
            bare.passwd.reset();
            target = url_string(bare, false);
        } else {
            target = doc.path;
        }
        std::optional<std::string> auth_line;
        if (user && passwd) {
            if (!challenge)
                auth_line = basic_auth_header(*user, *passwd, "Authorization");
            else
                auth_line = auth_header_for_challenge(*challenge, *user, *passwd, method, doc.path);
        }
        const bool host_rule_https = tunnel ? true : u.proto == url_scheme::https;
        std::optional<std::string> cookie_line;
        if (opt.cookies)
            cookie_line = cookie_header_build(doc.host, doc.port, doc.path, conn_ssl);
        std::string referer_line;
        if (doc.referer) {
            // no https page is named to a plain http request
            if (conn_ssl || !starts_with_nocase(*doc.referer, "https:"))
                referer_line = "Referer: " + referer_without_user_info(*doc.referer) + "\r\n";
        }

        std::string request;
        request.reserve(512 + target.size() + doc.host.size() + referer_line.size());
        request.append(method).append(" ").append(target).append(" HTTP/1.0\r\n");
        request.append("User-Agent: ").append(user_agent()).append("\r\n");
        request.append("Host: ").append(doc.host).append(host_port_text(doc.port, host_rule_https));
        request.append("\r\nAccept: */*\r\n");
        if (!inhibit_keep_alive)
            request.append("Connection: Keep-Alive\r\n");
        request.append(referer_line);
        if (cookie_line)
            request.append(*cookie_line);
        if (auth_line)
            request.append(*auth_line);
        if (proxy_auth && !tunnel)
            request.append(*proxy_auth);
        if (hs.restart_offset != 0)
            request.append("Range: bytes=")
                .append(std::to_string(hs.restart_offset))
                .append("-\r\n");
        if (dt & DOC_NO_CACHE)
            request.append("Pragma: no-cache\r\n");
        request.append(user_header_lines(hs.credentials_allowed));
        request.append("\r\n");
        if (opt.debug)
            log_debug("---request begin---\n%s---request end---\n",
                      request_for_log(request).c_str());

        // 7.
        if (conn.write(request) < 0) {
            if (conn.reused && !fresh_connection_only) {
                // the server closed the idle connection: once more on a new one
                log_debug("Reused connection failed; sending the request again.\n");
                conn.close();
                fresh_connection_only = true;
                continue;
            }
            log_format(LEVEL_VERBOSE, "Failed writing HTTP request: %s.\n", error_text());
            return RC_WRITE_FAILED;
        }

        // 8.
        log_format(LEVEL_VERBOSE, "%s request sent, awaiting response... ",
                   proxied && !tunnel ? "Proxy" : "HTTP");
        dt &= ~DOC_RETRIEVED;
        read_buffer rb;
        read_buffer_init(rb, conn.fd);
#ifdef VRELT_HAVE_SSL
        rb.ssl = conn.ssl;
#endif

        // 9. The response head.
        int64_t content_length = -1;
        std::optional<std::string> content_type;
        content_range_value range;
        int ranges_none = 0;
        std::string saved_head;
        size_t head_bytes = 0;
        bool resend = false;
        std::string line;
        for (int n = 1;; ++n) {
            int r = header_line_read(rb, line, n == 1 ? HEADER_NO_CONTINUATION : 0);
            head_bytes += line.size() + 2;
            if (r == HEADER_OK && head_bytes > HEADER_HEAD_MAX) {
                errno = EMSGSIZE;
                r = HEADER_ERROR;
            }
            if (n == 1 && conn.reused && !fresh_connection_only && line.empty() && r != HEADER_OK) {
                resend = true; // closed before the first byte of the answer
                break;
            }
            if ((r == HEADER_EOF && !line.empty()) || r == HEADER_ERROR) {
                const int saved = errno;
                log_text(LEVEL_VERBOSE, "\n");
                errno = saved;
                if (r == HEADER_EOF) {
                    log_text(LEVEL_NOT_QUIET, "End of file while parsing headers.\n");
                    return RC_HEADERS_EOF;
                }
                log_format(LEVEL_NOT_QUIET, "Read error (%s) in headers.\n", error_text());
                return RC_HEADERS_READ_ERROR;
            }
            if (opt.saveheaders) {
                saved_head.append(line);
                saved_head.push_back('\n');
            }
            if (opt.serverresponse && n > 1)
                log_format(LEVEL_VERBOSE, "\n%d %s", n, line.c_str());
            if (n == 1) {
                std::optional<std::string_view> reason;
                int code = status_line_parse(line, reason);
                hs.http_status = code;
                if (code < 0) {
                    hs.status_message = line.empty() ? "No data received" : "Malformed status line";
                    break;
                }
                hs.status_message =
                    reason->empty() ? std::string("(no description)") : std::string(*reason);
                if (!opt.debug)
                    log_format(LEVEL_VERBOSE, "%d %s", code,
                               std::string(reason->empty() ? std::string_view() : *reason).c_str());
                continue;
            }
            if (line.empty())
                break;
            if (content_length < 0 && !opt.ignorelength &&
                header_dispatch(line, "Content-Length", header_value_number, &content_length))
                continue;
            if (!content_type &&
                header_dispatch(line, "Content-Type", header_value_content_type, &content_type))
                continue;
            if (!hs.new_location &&
                header_dispatch(line, "Location", header_value_copy, &hs.new_location))
                continue;
            if (!hs.last_modified_text &&
                header_dispatch(line, "Last-Modified", header_value_copy, &hs.last_modified_text))
                continue;
            if (opt.cookies && header_dispatch(line, "Set-Cookie", set_cookie_header_handler, &doc))
                continue;
            if (!challenge &&
                header_dispatch(line, "WWW-Authenticate", header_value_copy, &challenge))
                continue;
            if ((dt & DOC_ACCEPT_RANGES) &&
                header_dispatch(line, "Accept-Ranges", header_value_accept_ranges, &ranges_none)) {
                if (ranges_none)
                    dt &= ~DOC_ACCEPT_RANGES;
                continue;
            }
            if (range.first < 0) {
                content_range_value taken;
                if (header_dispatch(line, "Content-Range", header_value_content_range, &taken)) {
                    range = taken;
                    continue;
                }
            }
            if (!keep_alive_seen && !inhibit_keep_alive &&
                header_dispatch(line, "Keep-Alive", header_value_seen, &keep_alive_seen))
                continue;
            if (!connection_keep_alive && !inhibit_keep_alive)
                header_dispatch(line, "Connection", header_value_keep_alive,
                                &connection_keep_alive);
        }
        if (resend) {
            log_debug("Reused connection closed; sending the request again.\n");
            conn.close();
            fresh_connection_only = true;
            continue;
        }

        // 10.
        log_text(LEVEL_VERBOSE, "\n");
        const bool keep_alive = content_length >= 0 && (keep_alive_seen || connection_keep_alive);

        // 11. Authentication.
        if (hs.http_status == 401 && challenge) {
            hs.new_location.reset();
            hs.last_modified_text.reset();
            hs.status_message.reset();
            conn.close();
            if (auth_repeated) {
                log_text(LEVEL_NOT_QUIET, "Authorization failed.\n");
                return RC_AUTH_FAILED;
            }
            if (!auth_scheme_known(*challenge)) {
                log_text(LEVEL_NOT_QUIET, "Unknown authentication scheme.\n");
                return RC_AUTH_FAILED;
            }
            if (starts_with_nocase(*challenge, "Basic")) {
                log_text(LEVEL_NOT_QUIET, "Authorization failed.\n");
                return RC_AUTH_FAILED;
            }
            auth_repeated = true;
            fresh_connection_only = false;
            continue;
        }
        challenge.reset();

        // 12. Status classes.
        const int status = hs.http_status;
        if (status >= 200 && status < 300)
            dt |= DOC_RETRIEVED;
        if (status >= 300 && status <= 302) {
            if (status == 300 && !hs.new_location) {
                dt |= DOC_RETRIEVED;
            } else {
                log_format(LEVEL_VERBOSE, "Location: %s%s\n",
                           hs.new_location ? hs.new_location->c_str() : "unspecified",
                           hs.new_location ? " [following]" : "");
                return RC_NEW_LOCATION;
            }
        }

        // A range asked for beyond the end: the file is complete already.
        if (status == 416 && hs.restart_offset > 0) {
            log_text(LEVEL_VERBOSE,
                     "\n    The file is already fully retrieved; nothing to do.\n\n");
            hs.received = hs.restart_offset;
            hs.expected_length = hs.restart_offset;
            hs.body_status = 0;
            // The local file is the document; the answer's own type describes
            // only its error text.
            dt |= DOC_RETRIEVED;
            std::optional<std::string> suffix = u.local ? file_suffix(*u.local) : std::nullopt;
            if (suffix && (*suffix == "html" || *suffix == "htm"))
                dt |= DOC_HTML;
            else
                dt &= ~DOC_HTML;
            hs.new_location.reset();
            hs.last_modified_text.reset();
            return RC_ALREADY_COMPLETE;
        }

        // 13. Document type.
        if (content_type && starts_with_nocase(*content_type, "text/html"))
            dt |= DOC_HTML;
        else
            dt &= ~DOC_HTML;
        if (opt.htmlextension && (dt & DOC_HTML) && u.local) {
            std::string& local = *u.local;
            size_t dot = local.rfind('.');
            bool has_html_suffix = dot != std::string::npos &&
                                   (equal_nocase(std::string_view(local).substr(dot), ".htm") ||
                                    equal_nocase(std::string_view(local).substr(dot), ".html"));
            if (!has_html_suffix) {
                local += ".html";
                dt |= DOC_HTML_SUFFIX_ADDED;
            }
        }

        // 14. Ranges, judged only for documents: an error status is
        // reported as the error it is.
        if (dt & DOC_RETRIEVED) {
            if (range.first < 0) {
                if (opt.alwaysrest) {
                    if (hs.restart_offset > 0 && content_length >= 0 &&
                        hs.restart_offset >= content_length) {
                        log_text(LEVEL_VERBOSE,
                                 "\n    The file is already fully retrieved; nothing to do.\n\n");
                        hs.received = content_length;
                        hs.body_status = 0;
                        hs.new_location.reset();
                        hs.last_modified_text.reset();
                        return RC_ALREADY_COMPLETE;
                    }
                    if (hs.refuse_truncation) {
                        log_format(LEVEL_NOT_QUIET,
                                   "\nContinued download failed on this file, which conflicts "
                                   "with `-c'.\nRefusing to truncate existing file `%s'.\n\n",
                                   u.local ? u.local->c_str() : "");
                        hs.new_location.reset();
                        hs.last_modified_text.reset();
                        return RC_CANNOT_CONTINUE;
                    }
                }
                // The whole document again: in a shared output document that
                // already holds part of it, it can only be rewritten while it
                // is the only document of a regular file.
                if (hs.into_output_document && (hs.restart_offset > 0 || hs.output_document_held) &&
                    !(retrieval_count == 0 && opt.output_document_is_file)) {
                    hs.new_location.reset();
                    hs.last_modified_text.reset();
                    return RC_RANGE_MISMATCH;
                }
                hs.restart_offset = 0;
            } else if (range.first != hs.restart_offset) {
                hs.new_location.reset();
                hs.last_modified_text.reset();
                return RC_RANGE_MISMATCH;
            }
            if (hs.restart_offset != 0) {
                if (content_length >= 0) {
                    if (content_length > INT64_MAX - range.first) {
                        hs.new_location.reset();
                        hs.last_modified_text.reset();
                        return RC_RANGE_MISMATCH;
                    }
                    content_length += range.first;
                } else {
                    range.first = -1;
                }
            }
        } else {
            hs.restart_offset = 0;
        }
        hs.expected_length = content_length;

        // 15. The length line.
        if (opt.verbose && (dt & DOC_RETRIEVED) && !opt.serverresponse) {
            std::string text = "Length: ";
            if (hs.expected_length >= 0) {
                text += number_legible(hs.expected_length);
                if (range.first >= 0)
                    text += " (" + number_legible(hs.expected_length - range.first) + " to go)";
            } else {
                text += opt.ignorelength ? "ignored" : "unspecified";
            }
            if (content_type)
                text += " [" + *content_type + "]\n";
            else
                text += "\n";
            log_text(LEVEL_VERBOSE, text);
        }

        // 16. No body to read.
        if (!(dt & DOC_RETRIEVED) || (dt & DOC_HEAD_ONLY)) {
            hs.received = 0;
            hs.body_status = 0;
            return RC_TRANSFER_DONE;
        }

        // The destination.
        document_destination destination;
        if (destination.open(*u.local, hs.restart_offset) != RC_OK) {
            errno = destination.os_error();
            return RC_FILE_OPEN_ERROR;
        }
        FILE* out = destination.stream();
        hs.local_file_written = true;

        // The saved head goes before the body.
        bool write_failed = opt.saveheaders && !write_all(out, saved_head);

        // 19. The body.
        timer t = timer_new();
        if (!write_failed)
            hs.body_status =
                copy_body(conn.fd, out, &hs.received, hs.restart_offset,
                          hs.expected_length < 0 ? 0 : hs.expected_length, rb, keep_alive);
        else
            hs.body_status = BODY_WRITE_ERROR;
        hs.download_ms = timer_elapsed_ms(t);

        int saved_errno = errno;
        if (!destination.close() && hs.body_status != BODY_WRITE_ERROR) {
            saved_errno = destination.os_error();
            hs.body_status = BODY_WRITE_ERROR;
        }
        // Only a body that ended exactly at its length leaves the connection
        // fit for another request.
        if (keep_alive && hs.body_status >= 0 && hs.received == hs.expected_length && rb.left == 0)
            conn.keep(u.host, u.port);
        else
            conn.close();
        errno = saved_errno;
        return hs.body_status == BODY_WRITE_ERROR ? RC_FILE_WRITE_ERROR : RC_TRANSFER_DONE;
    }
}

// ---------------------------------------------------------------- the retry loop

namespace {

bool cookies_loaded = false;

void free_texts(http_transfer_info& hs) {
    hs.new_location.reset();
    hs.last_modified_text.reset();
    hs.status_message.reset();
}

} // namespace

namespace {

status_code http_retry_loop(url_record& u, const retrieval_request& request, std::string& newloc,
                            int& dt) {
    url_record& doc = u.proxied ? *u.proxied : u;
    // 2.
    if (opt.cookies && opt.loadcookies && !cookies_loaded) {
        cookies_load(*opt.loadcookies);
        cookies_loaded = true;
    }
    // 3.
    if (doc.url.find('*') != std::string::npos)
        log_text(LEVEL_VERBOSE, "Warning: wildcards not supported in HTTP.\n");
    // 4.
    if (!u.local) {
        std::string name = local_file_name(doc);
        if (name.find('?') != std::string::npos)
            name = file_name_escape_os2(name);
        u.local = name;
    }
    // 5.
    if (no_clobber_skips(*u.local, "File `%s' already there, will not retrieve.\n")) {
        dt |= DOC_RETRIEVED;
        std::optional<std::string> suffix = file_suffix(*u.local);
        if (suffix && (*suffix == "html" || *suffix == "htm"))
            dt |= DOC_HTML;
        return RC_RETRIEVAL_OK;
    }
    // 6. Time-stamping.
    bool probe_made = false;
    std::optional<local_copy> local;
    if (opt.timestamping)
        local = timestamp_local_copy(*u.local, true);
    bool probe_due = local.has_value();
    // 7.
    dt = DOC_ACCEPT_RANGES;
    int count = 0;
    time_t remote_time = -1;
    bool probe_just_done = false;
    // The local file was written by this download; only then may a retry
    // continue it (besides the continue option).
    bool written_by_us = false;
    // The probe found the local copy outdated: it is never continued.
    bool local_outdated = false;
    // Bytes of this document already in the shared output document.
    int64_t output_document_bytes = -1;
    // A saved head of this document went into the output document.
    bool output_document_headed = false;
    const bool into_output_document = opt.output_document_stream != nullptr;

    http_transfer_info hs;
    for (;;) {
        // 8.1 The probe that went well is not counted; a failed one is.
        if (!probe_just_done)
            ++count;
        probe_just_done = false;
        wait_between_retrievals(count);
        std::string tms = time_text();
        std::string shown = written_name(*u.local);
        if (opt.verbose)
            announce_try(tms, url_string(doc, true), count, shown);
        if (request.head_only || opt.spider || probe_due)
            dt |= DOC_HEAD_ONLY;
        else
            dt &= ~DOC_HEAD_ONLY;
        // 8.4 Where to continue.
        int64_t restart = 0;
        int64_t would_continue = 0;
        if (into_output_document) {
            if (output_document_bytes < 0) {
                output_document_bytes = 0;
                if (opt.alwaysrest && !local_outdated)
                    output_document_bytes = regular_file_size(shown).value_or(0);
            }
            would_continue = output_document_bytes;
        } else {
            bool may_continue = (count > 1 && (dt & DOC_ACCEPT_RANGES) && written_by_us) ||
                                (opt.alwaysrest && !local_outdated) ||
                                (opt.alwaysrest && written_by_us);
            if (may_continue)
                would_continue = regular_file_size(shown).value_or(0);
        }
        // A HEAD request reads no body: nothing to continue.
        if (dt & DOC_HEAD_ONLY)
            would_continue = 0;
        // A file that starts with the saved head is never continued.
        restart = opt.saveheaders ? 0 : would_continue;
        // 8.5
        hs.refuse_truncation = opt.alwaysrest && would_continue != 0 ? 1 : 0;
        // 8.6
        if (!opt.cache || (u.proxied && count > 1))
            dt |= DOC_NO_CACHE;
        else
            dt &= ~DOC_NO_CACHE;
        // 8.7
        hs.restart_offset = restart;
        hs.local_file_written = false;
        hs.into_output_document = into_output_document;
        hs.output_document_held = output_document_bytes > 0 || output_document_headed;
        hs.credentials_allowed = request.on_chain_origin;
        status_code err = http_transaction(u, hs, dt);
        const int exchange_errno = errno;
        if (hs.local_file_written) {
            written_by_us = true;
            if (into_output_document) {
                output_document_bytes = hs.received;
                output_document_headed = output_document_headed || opt.saveheaders;
            }
        }
        shown = opt.outputdocument ? *opt.outputdocument : *u.local;
        tms = time_text();
        if (hs.new_location)
            newloc = *hs.new_location;

        // 8.8
        switch (err) {
        case RC_SOCKET_ERROR:
        case RC_CONNECT_ERROR:
        case RC_HEADERS_EOF:
        case RC_HEADERS_READ_ERROR:
        case RC_RANGE_MISMATCH:
        case RC_WRITE_FAILED:
            free_texts(hs);
            retry_message(count, opt.tries);
            if (opt.tries == 0 || count < opt.tries)
                continue;
            return RC_TRIES_EXHAUSTED;
        case RC_FILE_OPEN_ERROR:
        case RC_FILE_WRITE_ERROR: {
            int saved = exchange_errno;
            log_text(LEVEL_VERBOSE, "\n");
            log_format(LEVEL_NOT_QUIET, "Cannot write to `%s' (%s).\n", u.local->c_str(),
                       std::strerror(saved));
            free_texts(hs);
            return err;
        }
        case RC_HOST_ERROR:
        case RC_CONNECTION_REFUSED:
        case RC_SSL_CONNECT_ERROR:
        case RC_CANNOT_CONTINUE:
        case RC_AUTH_FAILED:
        case RC_SSL_CONTEXT_ERROR:
            free_texts(hs);
            return err;
        case RC_NEW_LOCATION:
            if (!hs.new_location) {
                log_format(LEVEL_NOT_QUIET, "ERROR: Redirection (%d) without location.\n",
                           hs.http_status);
                free_texts(hs);
                return RC_UNEXPECTED_RESPONSE;
            }
            free_texts(hs);
            return RC_NEW_LOCATION;
        case RC_ALREADY_COMPLETE:
            free_texts(hs);
            return RC_RETRIEVAL_OK;
        case RC_TRANSFER_DONE:
            break;
        default:
            std::fprintf(stderr, "%s: internal error: unexpected result %d of an HTTP exchange\n",
                         exec_name.c_str(), static_cast<int>(err));
            std::abort();
        }

        // 8.9 No document.
        if (!(dt & DOC_RETRIEVED)) {
            std::string hurl = url_string(doc, true);
            if (!opt.verbose)
                log_format(LEVEL_TERSE, "%s:\n", hurl.c_str());
            log_format(LEVEL_NOT_QUIET, "%s ERROR %d: %s.\n", tms.c_str(), hs.http_status,
                       hs.status_message ? hs.status_message->c_str() : "");
            log_text(LEVEL_VERBOSE, "\n");
            free_texts(hs);
            return RC_UNEXPECTED_RESPONSE;
        }

        // 8.10 Last-Modified.
        if (!probe_made) {
            if (opt.timestamping && !hs.last_modified_text)
                log_text(LEVEL_NOT_QUIET,
                         "Last-modified header missing -- time-stamps turned off.\n");
            if (hs.last_modified_text) {
                std::optional<time_t> t = http_date_parse(*hs.last_modified_text);
                if (!t)
                    log_text(LEVEL_VERBOSE,
                             "Last-modified header invalid -- time-stamp ignored.\n");
                else
                    remote_time = *t & ~static_cast<time_t>(1);
            }
        }

        // 8.11 The outcome of the probe.
        if (probe_due) {
            probe_made = true;
            probe_due = false;
            dt &= ~DOC_HEAD_ONLY;
            if (hs.last_modified_text && remote_time != -1) {
                if (!timestamp_newer(remote_time, local->mtime, 64)) {
                    if (hs.expected_length == -1 || hs.expected_length == local->size) {
                        log_format(LEVEL_VERBOSE,
                                   "Server file no newer than local file `%s' -- not "
                                   "retrieving.\n\n",
                                   local->name.c_str());
                        free_texts(hs);
                        return RC_RETRIEVAL_OK;
                    }
                    log_format(LEVEL_VERBOSE,
                               "The sizes do not match (local %lld) -- retrieving.\n",
                               ll(local->size));
                } else {
                    log_text(LEVEL_VERBOSE, "Remote file is newer, retrieving.\n");
                }
                local_outdated = true;
            }
            free_texts(hs);
            probe_just_done = true;
            continue;
        }

        const bool complete =
            hs.received == hs.expected_length ||
            (hs.body_status == 0 &&
             (hs.expected_length == -1 || (hs.received > hs.expected_length && !opt.killlonger)));
        // 8.12 The time stamp.
        if (remote_time != -1 && !opt.spider && complete)
            timestamp_apply(*u.local, remote_time);
        // 8.13
        if (opt.spider) {
            log_format(LEVEL_NOT_QUIET, "%d %s\n\n", hs.http_status,
                       hs.status_message ? hs.status_message->c_str() : "");
            free_texts(hs);
            return RC_RETRIEVAL_OK;
        }

        // 8.14 The outcome of the body.
        const int saved_errno = exchange_errno;
        free_texts(hs);
        std::string rate = rate_text(hs.received - hs.restart_offset, hs.download_ms, 0);
        std::string hurl = url_string(doc, true);
        saved_report saved{tms, rate, shown, hurl, hs.received, hs.expected_length};
        saved.count = count;
        bool success = false;
        if (hs.received == hs.expected_length) {
            success = true;
        } else if (hs.body_status == 0) {
            if (hs.expected_length == -1) {
                success = true;
            } else if (hs.received < hs.expected_length) {
                log_format(LEVEL_VERBOSE, "%s (%s) - Connection closed at byte %lld. ", tms.c_str(),
                           rate.c_str(), ll(hs.received));
            } else if (!opt.killlonger) {
                saved.past_expected = true;
                success = true;
            } else {
                log_format(LEVEL_VERBOSE, "%s (%s) - Connection closed at byte %lld/%lld. ",
                           tms.c_str(), rate.c_str(), ll(hs.received), ll(hs.expected_length));
            }
        } else if (hs.expected_length == -1) {
            log_format(LEVEL_VERBOSE, "%s (%s) - Read error at byte %lld (%s).", tms.c_str(),
                       rate.c_str(), ll(hs.received), std::strerror(saved_errno));
        } else {
            log_format(LEVEL_VERBOSE, "%s (%s) - Read error at byte %lld/%lld (%s). ", tms.c_str(),
                       rate.c_str(), ll(hs.received), ll(hs.expected_length),
                       std::strerror(saved_errno));
        }
        if (success) {
            report_saved(saved);
            download_record((dt & DOC_HTML_SUFFIX_ADDED) ? DOWNLOADED_HTML_EXTENSION
                                                         : DOWNLOADED_NORMALLY,
                            shown, static_cast<uint64_t>(hs.received));
            return RC_RETRIEVAL_OK;
        }
        retry_message(count, opt.tries);
        // 9.
        if (opt.tries == 0 || count < opt.tries)
            continue;
        return RC_TRIES_EXHAUSTED;
    }
}

} // namespace

retrieval_result http_retrieve(const retrieval_request& request) {
    url_record u = *request.url;
    url_record& doc = u.proxied ? *u.proxied : u;
    doc.referer = request.referer;
    retrieval_result result;
    int flags = 0;
    result.status = http_retry_loop(u, request, result.url, flags);
    result.local_file = u.local;
    result.flags = flags & (DOC_HTML | DOC_RETRIEVED | DOC_HTML_SUFFIX_ADDED);
    return result;
}

// ---------------------------------------------------------------- HTTP dates
//
// An own parser of the four date forms, so that neither the locale (names of
// days and months) nor the machine's time zone plays a part.

namespace {

constexpr const char* http_date_formats[] = {
    "%a, %d %b %Y %T", // RFC 1123
    "%A, %d-%b-%y %T", // RFC 850
    "%a, %d-%b-%Y %T", // dashes with a four-digit year (cookie Expires values)
    "%a %b %d %T %Y",  // asctime
};

constexpr const char* weekday_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool date_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool date_prefix_nocase(std::string_view text, size_t pos, std::string_view word) {
    return pos <= text.size() && starts_with_nocase(text.substr(pos), word);
}

// Up to max_digits digits (after optional blanks, as strptime reads numbers)
// within [lo, hi].
bool date_number(std::string_view text, size_t& pos, int max_digits, int lo, int hi, int& out) {
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    int n = 0, digits = 0;
    while (pos < text.size() && digits < max_digits && text[pos] >= '0' && text[pos] <= '9') {
        n = n * 10 + (text[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || n < lo || n > hi)
        return false;
    out = n;
    return true;
}

// Runs one format over the text; on success gives the broken-down time and
// the position after the date.
bool date_scan(std::string_view text, const char* format, struct tm& tm, size_t& end) {
    size_t pos = 0;
    for (const char* f = format; *f; ++f) {
        if (*f == ' ') {
            while (pos < text.size() && date_space(text[pos]))
                ++pos;
            continue;
        }
        if (*f != '%') {
            if (pos >= text.size() || text[pos] != *f)
                return false;
            ++pos;
            continue;
        }
        ++f;
        int value = 0;
        switch (*f) {
        case 'a':
        case 'A': {
            int found = -1;
            for (int i = 0; i < 7 && found < 0; ++i) {
                std::string_view name = weekday_names[i];
                if (*f == 'a')
                    name = name.substr(0, 3);
                if (date_prefix_nocase(text, pos, name)) {
                    found = i;
                    pos += name.size();
                }
            }
            if (found < 0)
                return false;
            tm.tm_wday = found;
            break;
        }
        case 'b': {
            int found = -1;
            for (int i = 0; i < 12 && found < 0; ++i)
                if (date_prefix_nocase(text, pos, month_names[i])) {
                    found = i;
                    pos += 3;
                }
            if (found < 0)
                return false;
            tm.tm_mon = found;
            break;
        }
        case 'd':
            if (!date_number(text, pos, 2, 1, 31, value))
                return false;
            tm.tm_mday = value;
            break;
        case 'Y': {
            while (pos < text.size() && text[pos] == ' ')
                ++pos;
            size_t start = pos;
            if (!date_number(text, pos, 4, 0, 9999, value) || pos - start != 4)
                return false;
            tm.tm_year = value - 1900;
            break;
        }
        case 'y':
            if (!date_number(text, pos, 2, 0, 99, value))
                return false;
            tm.tm_year = value >= 69 ? value : value + 100;
            break;
        case 'T': {
            int h = 0, m = 0, s = 0;
            if (!date_number(text, pos, 2, 0, 23, h) || pos >= text.size() || text[pos] != ':')
                return false;
            ++pos;
            if (!date_number(text, pos, 2, 0, 59, m) || pos >= text.size() || text[pos] != ':')
                return false;
            ++pos;
            if (!date_number(text, pos, 2, 0, 61, s))
                return false;
            tm.tm_hour = h;
            tm.tm_min = m;
            tm.tm_sec = s;
            break;
        }
        default:
            return false;
        }
    }
    end = pos;
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

} // namespace

int date_tail_ok(std::optional<std::string_view> rest) {
    if (!rest)
        return 0;
    std::string_view r = *rest;
    size_t pos = 0;
    while (pos < r.size() && date_space(r[pos]))
        ++pos;
    if (pos == r.size())
        return 1;
    if (r.substr(pos, 3) == "GMT")
        return 1;
    if ((r[pos] == '+' || r[pos] == '-') && pos + 1 < r.size() && r[pos + 1] >= '0' &&
        r[pos + 1] <= '9')
        return 1;
    return 0;
}

time_t utc_to_time(const struct tm& tm) {
    int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
    int64_t mon = tm.tm_mon;
    year += mon / 12;
    mon %= 12;
    if (mon < 0) {
        mon += 12;
        --year;
    }
    int64_t days = days_from_civil(year, static_cast<unsigned>(mon + 1), 1) + tm.tm_mday - 1;
    int64_t seconds = days * 86400 + static_cast<int64_t>(tm.tm_hour) * 3600 +
                      static_cast<int64_t>(tm.tm_min) * 60 + tm.tm_sec;
    return static_cast<time_t>(seconds);
}

std::optional<time_t> http_date_parse(std::string_view text) {
    for (const char* format : http_date_formats) {
        struct tm tm {};
        tm.tm_isdst = 0;
        size_t end = 0;
        if (date_scan(text, format, tm, end) && date_tail_ok(text.substr(end)))
            return utc_to_time(tm);
    }
    return std::nullopt;
}
