#include "http.h"
#include "http-internal.h"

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
#include "http-date.h"
#include "log.h"
#include "version.h"
#include "netrc.h"
#include "options.h"
#include "os2/process.h"
#include "os2/title.h"
#include "rbuf.h"
#include "retr.h"
#include "run-state.h"
#include "url.h"
#include "utils.h"
#ifdef VRELT_HAVE_SSL
#include <openssl/ssl.h>

#include "ssl.h"
#endif

namespace {

// The no-clobber notice, for the first local name and for one with the html suffix.
constexpr const char* no_clobber_notice = "File `%s' already there, will not retrieve.\n";

// The %lld of the log formats needs exactly long long, while int64_t may be a plain long.
long long ll(int64_t n) {
    return static_cast<long long>(n);
}

// ---------------------------------------------------------------- persistent connection

struct persistent_registration {
    // The descriptor and the TLS session belong to the registration while this is true. When it is
    // false the other fields may hold leftovers and must not be closed or used.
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
        log_debug("Closing fd %d\n", fd); // the debug output traces every socket
    }
}

} // namespace

void persistent_remember(std::string_view host, uint16_t port, int fd, ssl_st* ssl) {
    // The same descriptor is registered already; going on would close it as the previous
    // connection.
    if (persistent.active && persistent.fd == fd)
        return;
    // There is one slot, so the connection held so far is closed to make room for the new one.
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
    // Set last, when the fields that persistent_usable compares are all filled.
    persistent.active = true;
    // The debug output traces the registration.
    log_debug("Registered fd %d for persistent reuse.\n", fd);
}

bool persistent_usable(std::string_view host, uint16_t port, bool is_ssl) {
    if (!persistent.active)
        return false;
#ifndef VRELT_HAVE_SSL
    is_ssl = false;
#endif
    if (persistent.port != port || persistent.is_ssl != is_ssl)
        return false;
    // The certificate of a TLS connection was checked for one name only.
    if (persistent.is_ssl && !equal_nocase(persistent.host, host))
        return false;
    in_addr addr{};
    if (!host_resolve_ipv4(addr, std::string(host)) ||
        addr.s_addr != persistent.host_address.s_addr)
        return false;
    if (!socket_still_open(persistent.fd)) {
        close_ssl_and_fd(persistent.ssl, persistent.fd);
        persistent.active = false;
        persistent.is_ssl = false;
        persistent.ssl = nullptr;
        return false;
    }
    return true;
}

std::optional<persistent_connection> persistent_take(std::string_view host, uint16_t port,
                                                     bool is_ssl) {
    if (!persistent_usable(host, port, is_ssl))
        return std::nullopt;
    persistent_connection taken{persistent.fd, persistent.ssl};
    persistent.active = false;
    persistent.ssl = nullptr;
    return taken;
}

// Drops the record without closing anything, for the case where the owner of the descriptor closes
// it itself, as http_connection::close does. persistent_close is the one that also closes.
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

// ---------------------------------------------------------------- the request builder

std::string http_request_build(const http_request_fields& f) {
    std::string request;
    request.reserve(512 + f.target.size() + f.host.size() + (f.referer ? f.referer->size() : 0) +
                    f.extra_lines.size());
    request.append(f.method).append(" ").append(f.target).append(" HTTP/1.0\r\n");
    request.append("User-Agent: ").append(f.user_agent).append("\r\n");
    request.append("Host: ").append(f.host).append(f.port_text).append("\r\n");
    request.append("Accept: */*\r\n");
    if (f.keep_alive)
        request.append("Connection: Keep-Alive\r\n");
    if (f.referer)
        request.append("Referer: ").append(*f.referer).append("\r\n");
    if (f.cookie_lines)
        request.append(*f.cookie_lines);
    if (f.authorization)
        request.append(*f.authorization);
    if (f.proxy_authorization)
        request.append(*f.proxy_authorization);
    if (f.restart_offset != 0)
        request.append("Range: bytes=").append(std::to_string(f.restart_offset)).append("-\r\n");
    if (f.no_cache)
        request.append("Pragma: no-cache\r\n");
    request.append(f.extra_lines);
    request.append("\r\n");
    return request;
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
                // The name is kept for the reader of the log. The replacement brings its own CRLF,
                // as the one of the original line is dropped with the value.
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

// ---------------------------------------------------------------- the head reader

namespace {

// The status line: the code and the reason (what the retry loop reports).
// False when the line is no status line: the head ends there.
bool status_line_take(const std::string& line, response_head& head) {
    std::optional<std::string_view> reason;
    int code = status_line_parse(line, reason);
    head.status = code;
    if (code < 0) {
        head.status_message = line.empty() ? "No data received" : "Malformed status line";
        return false;
    }
    head.status_message = reason->empty() ? std::string("(no description)") : std::string(*reason);
    if (!opt.debug)
        log_format(LEVEL_VERBOSE, "%d %s", code,
                   std::string(reason->empty() ? std::string_view() : *reason).c_str());
    return true;
}

// Of several challenges the first that the program can answer counts: a
// server may offer Digest with SHA-256 before the same with MD5. Without
// such a one the first counts. Each challenge is judged once, as it arrives.
int challenge_take(std::string_view value, void* target) {
    auto& head = *static_cast<response_head*>(target);
    if (head.challenge && head.challenge_known)
        return 1;
    const bool known = auth_scheme_known(value) != 0;
    if (!head.challenge || known) {
        head.challenge = std::string(value);
        head.challenge_known = known;
    }
    return 1;
}

// One header line of the head, handed to the first handler that wants it;
// the first occurrence of a header counts, but for the challenges.
void header_take(const std::string& line, const head_reading& how, response_head& head) {
    if (head.content_length < 0 && !opt.ignorelength &&
        header_dispatch(line, "Content-Length", header_value_number, &head.content_length))
        return;
    if (!head.content_type &&
        header_dispatch(line, "Content-Type", header_value_content_type, &head.content_type))
        return;
    if (!head.location && header_dispatch(line, "Location", header_value_copy, &head.location))
        return;
    if (!head.last_modified &&
        header_dispatch(line, "Last-Modified", header_value_copy, &head.last_modified))
        return;
    if (how.cookie_doc &&
        header_dispatch(line, "Set-Cookie", set_cookie_header_handler, how.cookie_doc))
        return;
    if (how.want_challenge && header_dispatch(line, "WWW-Authenticate", challenge_take, &head))
        return;
    if (how.want_ranges && !head.ranges_none) {
        int none = 0;
        if (header_dispatch(line, "Accept-Ranges", header_value_accept_ranges, &none)) {
            head.ranges_none = none != 0;
            return;
        }
    }
    if (head.range.first < 0 && head.range.length < 0) {
        content_range_value taken;
        if (header_dispatch(line, "Content-Range", header_value_content_range, &taken)) {
            head.range = taken;
            return;
        }
    }
    if (!how.want_keep_alive)
        return;
    if (!head.keep_alive_seen &&
        header_dispatch(line, "Keep-Alive", header_value_seen, &head.keep_alive_seen))
        return;
    if (!head.connection_keep_alive)
        header_dispatch(line, "Connection", header_value_keep_alive, &head.connection_keep_alive);
}

} // namespace

head_outcome response_head_read(read_buffer& rb, const head_reading& how, response_head& head) {
    std::string line;
    size_t head_bytes = 0;
    for (int n = 1;; ++n) {
        int r = header_line_read(rb, line, n == 1 ? HEADER_NO_CONTINUATION : 0);
        head.os_error = r == HEADER_ERROR ? errno : 0;
        head_bytes += line.size() + 2;
        if (r == HEADER_OK && head_bytes > HEADER_HEAD_MAX) {
            head.os_error = EMSGSIZE;
            r = HEADER_ERROR;
        }
        // Closed before the first byte of the answer.
        if (n == 1 && how.may_resend && line.empty() && r != HEADER_OK)
            return head_outcome::closed_before_answer;
        if (r == HEADER_ERROR)
            return head_outcome::read_error;
        // The data ended before the empty line that ends a head: a head cut
        // off is no answer, whatever it said so far.
        if (r == HEADER_EOF && (n > 1 || !line.empty()))
            return head_outcome::end_of_file;
        if (opt.saveheaders) {
            head.saved_head.append(line);
            head.saved_head.push_back('\n');
        }
        if (opt.serverresponse && n > 1)
            log_format(LEVEL_VERBOSE, "\n%d %s", n, line.c_str());
        if (n == 1) {
            if (!status_line_take(line, head))
                return head_outcome::complete;
            continue;
        }
        if (line.empty())
            return head_outcome::complete;
        header_take(line, how, head);
    }
}

namespace {

// ---------------------------------------------------------------- the connection

#ifdef VRELT_HAVE_SSL
SSL_CTX* ssl_context = nullptr;
#endif

// One connection of an exchange; closed when it goes out of scope unless it
// was handed to the persistent registration.
struct http_connection {
    int fd = -1;
    ssl_st* ssl = nullptr;
    // Taken from the registration. A failure before the first byte of the answer then means a
    // stale connection, and the request is sent again.
    bool reused = false;

    http_connection() = default;
    // A copy would make two destructors close the same descriptor.
    http_connection(const http_connection&) = delete;
    http_connection& operator=(const http_connection&) = delete;
    ~http_connection() { close(); }

    void close() {
        if (fd < 0)
            return;
        // The registration must not go on naming a descriptor about to be closed, since the system
        // may give the same number to another file.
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
        // Both handles pass to persistent_remember, which closes them itself if it cannot register
        // them. Clearing the fields afterwards keeps the destructor from closing them.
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

// How an exchange reaches its document: the record connected to, the record
// of the document, and what the proxy and the scheme make of the connection.
struct exchange_route {
    url_record& connected;
    url_record& doc;
    bool proxied;
    bool tunnel;   // an https document through an http proxy: a CONNECT tunnel
    bool tls;      // the connection speaks TLS
    bool no_reuse; // keep-alive is off, or a proxy is in the way

    explicit exchange_route(url_record& u)
        : connected(u), doc(u.proxied ? *u.proxied : u), proxied(u.proxied != nullptr),
#ifdef VRELT_HAVE_SSL
          tunnel(proxied && doc.proto == url_scheme::https),
          tls(proxied ? tunnel : u.proto == url_scheme::https),
#else
          tunnel(false), tls(false),
#endif
          no_reuse(!opt.httpkeepalive || proxied) {
    }
};

// What the requests of one exchange carry over to the next request.
struct exchange_state {
    std::optional<std::string> challenge; // the server's WWW-Authenticate, once seen
    bool auth_repeated = false;           // the answer to a challenge was sent
    bool fresh_connection_only = false;   // a dead reused connection was given up
};

// The user and password that the document's request may carry.
struct credentials {
    std::optional<std::string> user;
    std::optional<std::string> passwd;
};

// The one place where a body is copied; the display behind it is chosen when
// the program is built.
int copy_body(int fd, FILE* out, int64_t* received, int64_t restart, int64_t expected,
              read_buffer& rb, bool stop_at_expected) {
    return body_to_file(fd, out, received, restart, expected, &rb, stop_at_expected ? 1 : 0);
}

// Logs the failure of connect_to_host as the exchange reports it.
void report_connect_failure(status_code code, const std::string& host, uint16_t port,
                            int os_error) {
    log_text(LEVEL_VERBOSE, "\n");
    switch (code) {
    case RC_HOST_ERROR:
        log_format(LEVEL_NOT_QUIET, "%s: %s.\n", host.c_str(),
                   resolver_error_text(resolver_last_error()));
        break;
    case RC_SOCKET_ERROR:
        log_format(LEVEL_NOT_QUIET, "socket: %s\n", std::strerror(os_error));
        break;
    case RC_CONNECTION_REFUSED:
        log_format(LEVEL_NOT_QUIET, "Connection to %s:%hu refused.\n", host.c_str(), port);
        break;
    default:
        log_format(LEVEL_NOT_QUIET, "connect: %s\n", std::strerror(os_error));
        break;
    }
}

#ifdef VRELT_HAVE_SSL
// The client context, made by the first exchange of the run that speaks TLS;
// after a failure the next such exchange tries again. A certificate that
// cannot be loaded is reported and the run goes on without it.
status_code ssl_context_ready() {
    if (ssl_context)
        return RC_OK;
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
                       ssl_key_file().c_str());
        ssl_log_errors();
        log_text(LEVEL_NOT_QUIET, "Trying without the specified certificate\n");
    }
    return RC_OK;
}
#else
status_code ssl_context_ready() {
    return RC_OK;
}
#endif

// Connects: takes the registered connection when it may serve this request,
// else opens a new one. Reports a failure.
status_code connection_connect(http_connection& conn, const exchange_route& route,
                               bool fresh_only) {
    const url_record& u = route.connected;
    if (!route.no_reuse && !fresh_only) {
        if (std::optional<persistent_connection> idle =
                persistent_take(u.host, u.port, route.tls)) {
            log_format(LEVEL_VERBOSE, "Reusing connection to %s:%hu.\n", u.host.c_str(), u.port);
            // The exchange owns it now; it goes back when the body ended cleanly.
            conn.fd = idle->fd;
            conn.ssl = idle->ssl;
            conn.reused = true;
            log_debug("Reusing fd %d.\n", conn.fd); // part of the debug output
            return RC_OK;
        }
    }
    log_format(LEVEL_VERBOSE, "Connecting to %s:%hu... ", u.host.c_str(), u.port);
    int sock = -1;
    status_code r = connect_to_host(sock, u.host, u.port);
    if (r != RC_OK) {
        report_connect_failure(r, u.host, u.port, errno);
        return r;
    }
    conn.fd = sock;
    log_text(LEVEL_VERBOSE, "connected!\n");
    return RC_OK;
}

// The document's user and password: on the origin of the redirection chain
// those of the URL (the password from .netrc when only the user is given),
// completed on the sites the user gave by the options.
credentials document_credentials(const url_record& doc, const http_transfer_info& info) {
    credentials c;
    if (info.credentials_allowed) {
        c.user = doc.user;
        c.passwd = doc.passwd;
        if (c.user && !c.passwd)
            netrc_lookup(doc.host, c.user, c.passwd, 0);
    }
    if (!info.login_settings_allowed)
        return c;
    if (!c.user)
        c.user = opt.httpuser;
    if (!c.passwd)
        c.passwd = opt.httppasswd;
    return c;
}

// The Proxy-Authorization line: the proxy options when both are set, else
// the user information of the proxy's URL.
std::optional<std::string> proxy_authorization(const exchange_route& route) {
    if (!route.proxied)
        return std::nullopt;
    std::optional<std::string> puser, ppasswd;
    if (opt.proxyuser && opt.proxypasswd) {
        puser = opt.proxyuser;
        ppasswd = opt.proxypasswd;
    } else {
        puser = route.connected.user;
        ppasswd = route.connected.passwd;
    }
    if (puser && ppasswd)
        return basic_auth_header(*puser, *ppasswd, "Proxy-Authorization");
    return std::nullopt;
}

std::string user_agent() {
    if (opt.useragent)
        return *opt.useragent;
    return std::string("Vrelt/") + version_string;
}

#ifdef VRELT_HAVE_SSL
// Reads a response head whose lines the caller does not need (the answer of
// a proxy to CONNECT): the status code, or a failure code (the error in
// `os_error`).
status_code read_tunnel_answer(read_buffer& rb, int& status, std::string& reason, int& os_error) {
    std::string line;
    size_t head = 0;
    int r = header_line_read(rb, line, HEADER_NO_CONTINUATION);
    for (int n = 1;; ++n) {
        head += line.size() + 2;
        if (r == HEADER_ERROR || head > HEADER_HEAD_MAX) {
            os_error = head > HEADER_HEAD_MAX ? EMSGSIZE : errno;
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
    // The request as the debug output shows it.
    if (opt.debug)
        log_debug("---request begin---\n%s---request end---\n", request_for_log(request).c_str());
    if (conn.write(request) < 0) {
        log_format(LEVEL_VERBOSE, "Failed writing HTTP request: %s.\n", std::strerror(errno));
        return RC_WRITE_FAILED;
    }
    log_text(LEVEL_VERBOSE, "Proxy request sent, awaiting response... ");
    read_buffer rb;
    read_buffer_init(rb, conn.fd);
    int status = -1;
    std::string reason;
    int os_error = 0;
    status_code r = read_tunnel_answer(rb, status, reason, os_error);
    if (r == RC_HEADERS_EOF) {
        log_text(LEVEL_VERBOSE, "\n");
        log_text(LEVEL_NOT_QUIET, "End of file while parsing headers.\n");
        return r;
    }
    if (r == RC_HEADERS_READ_ERROR) {
        log_text(LEVEL_VERBOSE, "\n");
        log_format(LEVEL_NOT_QUIET, "Read error (%s) in headers.\n", std::strerror(os_error));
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

// A new connection to an https document: the tunnel through the proxy, then
// the TLS handshake with the certificate checked for the document's host.
status_code connection_secure(http_connection& conn, const exchange_route& route,
                              const std::optional<std::string>& proxy_auth) {
    if (conn.reused)
        return RC_OK;
    if (route.tunnel) {
        status_code r = proxy_tunnel(conn, route.doc, proxy_auth);
        if (r != RC_OK)
            return r;
    }
    if (!route.tls)
        return RC_OK;
    SSL* ssl = nullptr;
    const std::string& tls_host = route.doc.host;
    int failed = ssl_connect_socket(ssl, ssl_context, conn.fd, tls_host);
    conn.ssl = ssl;
    if (failed) {
        log_text(LEVEL_VERBOSE, "\n");
        ssl_report_verify_failure(ssl, tls_host);
        log_text(LEVEL_NOT_QUIET, "Unable to establish SSL connection.\n");
        ssl_log_errors();
        return RC_SSL_CONNECT_ERROR;
    }
    return RC_OK;
}
#else
status_code connection_secure(http_connection&, const exchange_route&,
                              const std::optional<std::string>&) {
    return RC_OK;
}
#endif

// ---------------------------------------------------------------- the request

// The referring URL without its user information.
std::string referer_without_user_info(const std::string& referer) {
    size_t prefix = scheme_prefix_length(referer);
    if (prefix == 0)
        return referer;
    // The length is counted from behind the scheme prefix, which is why the erase starts at
    // prefix. A length of 0 leaves the URL as it was.
    size_t info = user_info_length(std::string_view(referer).substr(prefix));
    std::string out = referer;
    out.erase(prefix, info);
    return out;
}

// The lines of the header option, without those that set Authorization or
// Cookie when the secrets of the header option may not be sent.
std::string user_header_lines(bool secrets_allowed) {
    if (!opt.header)
        return {};
    if (secrets_allowed)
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

// The request target: the path, or to a proxy (outside a tunnel) the full
// URL without the user's credentials in clear.
std::string request_target(const exchange_route& route) {
    if (!route.proxied || route.tunnel)
        return route.doc.path;
    url_record bare = route.doc;
    bare.user.reset();
    bare.passwd.reset();
    return url_string(bare, false);
}

// Everything the request of this try carries, gathered from the route, the
// options, the cookie store and the state of the exchange.
http_request_fields request_fields(const exchange_route& route, const http_transfer_info& info,
                                   const exchange_asks& asks, const credentials& creds,
                                   const std::optional<std::string>& challenge,
                                   const std::optional<std::string>& proxy_auth) {
    const url_record& doc = route.doc;
    http_request_fields f;
    f.method = asks.head_only ? "HEAD" : "GET";
    f.target = request_target(route);
    f.user_agent = user_agent();
    f.host = doc.host;
    f.port_text =
        host_port_text(doc.port, route.tunnel || route.connected.proto == url_scheme::https);
    f.keep_alive = !route.no_reuse;
    // No https page is named to a plain http request.
    if (doc.referer && (route.tls || !starts_with_nocase(*doc.referer, "https:")))
        f.referer = referer_without_user_info(*doc.referer);
    if (opt.cookies)
        f.cookie_lines = cookie_header_build(doc.host, doc.port, doc.path, route.tls);
    if (creds.user && creds.passwd) {
        if (!challenge)
            f.authorization = basic_auth_header(*creds.user, *creds.passwd, "Authorization");
        else
            f.authorization = auth_header_for_challenge(*challenge, *creds.user, *creds.passwd,
                                                        f.method, doc.path);
    }
    if (!route.tunnel)
        f.proxy_authorization = proxy_auth;
    f.restart_offset = info.restart_offset;
    f.no_cache = asks.no_cache;
    // A token or a session cookie that the user gave is meant for the sites
    // the user named, as the login settings are: never for a host that a link
    // or a redirection leads to. Through a proxy the rule stays the document's.
    f.extra_lines = user_header_lines(info.credentials_allowed && info.login_settings_allowed);
    return f;
}

// Sends the request. A reused connection that the server closed meanwhile is
// worth one more try on a new connection: then RC_OK with `resend` set.
status_code request_send(http_connection& conn, const std::string& request, bool may_resend,
                         bool& resend) {
    // The request as the debug output shows it.
    if (opt.debug)
        log_debug("---request begin---\n%s---request end---\n", request_for_log(request).c_str());
    if (conn.write(request) >= 0)
        return RC_OK;
    if (may_resend) {
        log_debug("Reused connection failed; sending the request again.\n");
        resend = true;
        return RC_OK;
    }
    log_format(LEVEL_VERBOSE, "Failed writing HTTP request: %s.\n", std::strerror(errno));
    return RC_WRITE_FAILED;
}

// ---------------------------------------------------------------- the judge

// The per-response texts that the retry loop must not take from an answer
// that ended the exchange early.
void response_texts_reset(http_transfer_info& info, bool with_status_message) {
    info.new_location.reset();
    info.last_modified_text.reset();
    if (with_status_message)
        info.status_message.reset();
}

// A 401 with a challenge: one more request answering it, unless it was
// answered already, its scheme is unknown, or it is Basic (which the first
// request sent already when it had credentials). RC_OK: send again.
status_code authentication_judge(exchange_state& state) {
    if (state.auth_repeated) {
        log_text(LEVEL_NOT_QUIET, "Authorization failed.\n");
        return RC_AUTH_FAILED;
    }
    if (!auth_scheme_known(*state.challenge)) {
        log_text(LEVEL_NOT_QUIET, "Unknown authentication scheme.\n");
        return RC_AUTH_FAILED;
    }
    if (starts_with_nocase(*state.challenge, "Basic")) {
        log_text(LEVEL_NOT_QUIET, "Authorization failed.\n");
        return RC_AUTH_FAILED;
    }
    state.auth_repeated = true;
    state.fresh_connection_only = false;
    return RC_OK;
}

// The status classes: 2xx is a document, as a 300 without a location is;
// 301 to 302 (and 300 with one) redirect. RC_NEW_LOCATION ends the exchange.
status_code status_class_judge(const http_transfer_info& info, int& flags) {
    const int status = info.http_status;
    if (status >= 200 && status < 300)
        flags |= DOC_RETRIEVED;
    if (status < 300 || status > 302)
        return RC_OK;
    if (status == 300 && !info.new_location) {
        flags |= DOC_RETRIEVED;
        return RC_OK;
    }
    log_format(LEVEL_VERBOSE, "Location: %s%s\n",
               info.new_location ? url_text_password_hidden(*info.new_location).c_str()
                                 : "unspecified",
               info.new_location ? " [following]" : "");
    return RC_NEW_LOCATION;
}

// A 416 for a range asked beyond the end. RC_ALREADY_COMPLETE: the file the
// offset measured is complete and is the document (the answer's own type
// describes only its error text), when the answer proves it: its total is
// what the file holds (at most that without the continue option), or it
// gives no total and the user's continue option asked for the range of a
// file found on disk. RC_CANNOT_CONTINUE: with the continue option, a total
// below that size shows a local file longer than the document, which is
// neither complete nor continued. RC_RANGE_MISMATCH: the answer proves
// nothing, and the try failed. RC_OK for any other answer.
status_code unsatisfiable_range_judge(url_record& u, const response_head& head,
                                      http_transfer_info& info, int& flags) {
    if (info.http_status != 416 || info.restart_offset <= 0)
        return RC_OK;
    const int64_t total = head.range.length;
    if (opt.alwaysrest && total >= 0 && total < info.restart_offset) {
        longer_local_file_report(info.offset_file.value_or(u.local.value_or("")));
        response_texts_reset(info, false);
        return RC_CANNOT_CONTINUE;
    }
    const bool proven = total >= 0 ? total <= info.restart_offset : info.offset_from_continue;
    if (!proven) {
        response_texts_reset(info, false);
        return RC_RANGE_MISMATCH;
    }
    log_text(LEVEL_VERBOSE, "\n    The file is already fully retrieved; nothing to do.\n\n");
    info.received = info.restart_offset;
    info.expected_length = info.restart_offset;
    info.body_status = 0;
    flags |= DOC_RETRIEVED;
    // The answer says nothing of the type: the file the offset measured, the
    // page saved with the html suffix, is the document.
    if (u.local && info.offset_file && *info.offset_file != *u.local) {
        *u.local = *info.offset_file;
        flags |= DOC_HTML_SUFFIX_ADDED;
    }
    if (u.local && has_html_suffix(*u.local, letter_case::exact))
        flags |= DOC_HTML;
    else
        flags &= ~DOC_HTML;
    response_texts_reset(info, false);
    return RC_ALREADY_COMPLETE;
}

// The copy time-stamping compares with: with backups of converted pages, the
// backup that conversion made of the local file (page.orig where ".html" was
// added to the name), else the local file.
std::optional<local_copy> stamped_copy(const url_record& u, int flags) {
    return timestamp_local_copy(*u.local, (flags & DOC_HTML_SUFFIX_ADDED)
                                              ? backup_lookup::html_added
                                              : backup_lookup::as_named);
}

// The document type, and ".html" added to the local name of an HTML
// document with the htmlextension option. The suffixed name goes through the
// rules the first name went through: numbering makes it a new name; with
// no-clobber an existing file ends the download unwritten (RC_ALREADY_COMPLETE);
// with time-stamping an existing file must be compared first
// (info.local_name_changed: the loop probes again). RC_OK otherwise.
status_code document_type_judge(url_record& u, const response_head& head, http_transfer_info& info,
                                int& flags) {
    if (head.content_type && starts_with_nocase(*head.content_type, "text/html"))
        flags |= DOC_HTML;
    else
        flags &= ~DOC_HTML;
    if (!opt.htmlextension || !(flags & DOC_HTML) || !u.local || (flags & DOC_HTML_SUFFIX_ADDED) ||
        has_html_suffix(*u.local, letter_case::any))
        return RC_OK;
    *u.local += ".html";
    flags |= DOC_HTML_SUFFIX_ADDED;
    const bool numbering = !(opt.noclobber || opt.alwaysrest || opt.timestamping || opt.dirstruct);
    if (numbering)
        *u.local = unique_name(*u.local);
    if (no_clobber_skips(*u.local, no_clobber_notice)) {
        flags |= DOC_RETRIEVED;
        response_texts_reset(info, false);
        return RC_ALREADY_COMPLETE;
    }
    if (opt.timestamping && stamped_copy(u, flags)) {
        info.local_name_changed = true;
        return RC_TRANSFER_DONE;
    }
    return RC_OK;
}

// Ranges, judged only for documents (an error status is reported as the
// error it is): whether the answer continues the file where asked, and the
// expected length of the whole document. RC_OK to read the body.
status_code range_judge(http_transfer_info& info, const url_record& u, int64_t& content_length,
                        content_range_value& range) {
    // A part that does not say where it belongs cannot be placed: taken for the
    // whole document it would be kept as a complete file.
    if (range.first < 0 && info.http_status == 206) {
        response_texts_reset(info, false);
        return RC_RANGE_MISMATCH;
    }
    if (range.first < 0) {
        if (opt.alwaysrest) {
            // The whole document, shorter than the file: the file is no
            // copy of it to be called complete.
            if (info.restart_offset > 0 && content_length >= 0 &&
                info.restart_offset > content_length) {
                longer_local_file_report(u.local.value_or(""));
                response_texts_reset(info, false);
                return RC_CANNOT_CONTINUE;
            }
            if (info.restart_offset > 0 && content_length >= 0 &&
                info.restart_offset == content_length) {
                log_text(LEVEL_VERBOSE,
                         "\n    The file is already fully retrieved; nothing to do.\n\n");
                info.received = content_length;
                info.body_status = 0;
                response_texts_reset(info, false);
                return RC_ALREADY_COMPLETE;
            }
            if (info.refuse_truncation) {
                log_format(LEVEL_NOT_QUIET,
                           "\nContinued download failed on this file, which conflicts "
                           "with `-c'.\nRefusing to truncate existing file `%s'.\n\n",
                           u.local ? u.local->c_str() : "");
                response_texts_reset(info, false);
                return RC_CANNOT_CONTINUE;
            }
        }
        // The whole document again: in a shared output document that already
        // holds part of it, it can only be rewritten while it is the run's
        // only document in a regular file (which goes back to where the run's
        // output began).
        if (info.into_output_document && (info.restart_offset > 0 || info.output_document_held) &&
            !(retrieval_count == 0 && run.output_document_start)) {
            response_texts_reset(info, false);
            return RC_RANGE_MISMATCH;
        }
        info.restart_offset = 0;
    } else if (range.first != info.restart_offset) {
        response_texts_reset(info, false);
        return RC_RANGE_MISMATCH;
    }
    if (info.restart_offset != 0) {
        if (content_length >= 0) {
            if (content_length > INT64_MAX - range.first) {
                response_texts_reset(info, false);
                return RC_RANGE_MISMATCH;
            }
            content_length += range.first;
        } else {
            range.first = -1;
        }
    }
    return RC_OK;
}

// The length line of a document, unless the server's answer was shown.
void length_report(const http_transfer_info& info, const response_head& head,
                   const content_range_value& range) {
    std::string text = "Length: ";
    if (info.expected_length >= 0) {
        text += number_legible(info.expected_length);
        if (range.first >= 0)
            text += " (" + number_legible(info.expected_length - range.first) + " to go)";
    } else {
        text += opt.ignorelength ? "ignored" : "unspecified";
    }
    if (head.content_type)
        text += " [" + *head.content_type + "]\n";
    else
        text += "\n";
    log_text(LEVEL_VERBOSE, text);
}

// Judges a complete answer after the authentication: RC_OK when a body is
// to be read; else the result that ends the exchange.
status_code response_judge(url_record& u, const response_head& head, http_transfer_info& info,
                           bool head_only, int& flags) {
    if (status_code r = status_class_judge(info, flags); r != RC_OK)
        return r;
    if (status_code r = unsatisfiable_range_judge(u, head, info, flags); r != RC_OK)
        return r;
    if (status_code r = document_type_judge(u, head, info, flags); r != RC_OK)
        return r;
    // The offset is the size of another file than the one the document goes
    // to: its part would be spliced into the wrong file.
    if ((flags & DOC_RETRIEVED) && info.offset_file && *info.offset_file != *u.local) {
        info.local_name_changed = true;
        return RC_TRANSFER_DONE;
    }

    int64_t content_length = head.content_length;
    content_range_value range = head.range;
    if (flags & DOC_RETRIEVED) {
        if (status_code r = range_judge(info, u, content_length, range); r != RC_OK)
            return r;
    } else {
        info.restart_offset = 0;
    }
    info.expected_length = content_length;

    if (opt.verbose && (flags & DOC_RETRIEVED) && !opt.serverresponse)
        length_report(info, head, range);
    if (!(flags & DOC_RETRIEVED) || head_only) {
        info.received = 0;
        info.body_status = 0;
        return RC_TRANSFER_DONE;
    }
    return RC_OK;
}

// ---------------------------------------------------------------- the body

// Whether the body made a whole document: every byte of the length given,
// or, without one (or past it, unless the killlonger option is on), the
// data ended normally.
bool body_complete(const http_transfer_info& info) {
    return info.received == info.expected_length ||
           (info.body_status == 0 && (info.expected_length == -1 ||
                                      (info.received > info.expected_length && !opt.killlonger)));
}

// The saved head (saveheaders) is written to the file before the body.
bool write_all(FILE* out, const std::string& text) {
    // An empty text counts as written without touching the stream.
    return text.empty() || std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

// Receives the body into the destination. The connection goes back to the
// registration only when the body ended exactly at its length.
status_code body_receive(http_connection& conn, read_buffer& rb, url_record& u,
                         const response_head& head, http_transfer_info& info, bool keep_alive) {
    document_destination destination;
    if (destination.open(*u.local, info.restart_offset) != RC_OK) {
        info.os_error = destination.os_error();
        return RC_FILE_OPEN_ERROR;
    }
    FILE* out = destination.stream();
    // A replacement of the saved copy is the local file only once committed.
    info.local_file_written = !destination.replacing();

    bool write_failed = opt.saveheaders && !write_all(out, head.saved_head);
    timer t = timer_new();
    if (!write_failed)
        info.body_status =
            copy_body(conn.fd, out, &info.received, info.restart_offset,
                      info.expected_length < 0 ? 0 : info.expected_length, rb, keep_alive);
    else
        info.body_status = BODY_WRITE_ERROR;
    info.os_error = errno;
    info.download_ms = timer_elapsed_ms(t);

    if (!destination.close() && info.body_status != BODY_WRITE_ERROR) {
        info.os_error = destination.os_error();
        info.body_status = BODY_WRITE_ERROR;
    }
    // An incomplete replacement goes with the destination; the saved copy stays.
    if (destination.replacing() && info.body_status != BODY_WRITE_ERROR && body_complete(info)) {
        if (destination.commit()) {
            info.local_file_written = true;
        } else {
            info.os_error = destination.os_error();
            info.body_status = BODY_WRITE_ERROR;
        }
    }
    if (keep_alive && info.body_status >= 0 && info.received == info.expected_length &&
        rb.left == 0)
        conn.keep(u.host, u.port);
    else
        conn.close();
    return info.body_status == BODY_WRITE_ERROR ? RC_FILE_WRITE_ERROR : RC_TRANSFER_DONE;
}

// Takes what the retry loop needs of the head into the transfer record.
void head_into_info(const response_head& head, http_transfer_info& info) {
    info.http_status = head.status;
    info.status_message = head.status_message;
    info.new_location = head.location;
    info.last_modified_text = head.last_modified;
}

// The start of every request: nothing received, no texts of an earlier answer.
void request_reset(http_transfer_info& info) {
    info.received = 0;
    info.expected_length = -1;
    info.body_status = -1;
    info.os_error = 0;
    response_texts_reset(info, true);
}

// The request of one try: connect (or reuse), the tunnel and TLS, then the
// request bytes. `again`: a reused connection had died; try on a new one.
status_code request_phase(http_connection& conn, const exchange_route& route,
                          const http_transfer_info& info, const exchange_asks& asks,
                          exchange_state& state, bool& again) {
    if (status_code r = connection_connect(conn, route, state.fresh_connection_only); r != RC_OK)
        return r;
    const credentials creds = document_credentials(route.doc, info);
    const std::optional<std::string> proxy_auth = proxy_authorization(route);
    if (status_code r = connection_secure(conn, route, proxy_auth); r != RC_OK)
        return r;
    std::string request =
        http_request_build(request_fields(route, info, asks, creds, state.challenge, proxy_auth));
    if (status_code r =
            request_send(conn, request, conn.reused && !state.fresh_connection_only, again);
        r != RC_OK)
        return r;
    if (again) {
        conn.close();
        state.fresh_connection_only = true;
    }
    return RC_OK;
}

// The answer's head. `again`: a reused connection closed before answering;
// the request goes out once more on a new one.
status_code head_phase(http_connection& conn, read_buffer& rb, const exchange_route& route,
                       exchange_asks& asks, exchange_state& state, http_transfer_info& info,
                       response_head& head, bool& again) {
    log_format(LEVEL_VERBOSE, "%s request sent, awaiting response... ",
               route.proxied && !route.tunnel ? "Proxy" : "HTTP");
    head_reading how;
    how.may_resend = conn.reused && !state.fresh_connection_only;
    how.want_challenge = !state.challenge;
    how.want_ranges = asks.accept_ranges;
    how.want_keep_alive = !route.no_reuse;
    how.cookie_doc = opt.cookies ? &route.doc : nullptr;
    const head_outcome read = response_head_read(rb, how, head);
    head_into_info(head, info);
    switch (read) {
    case head_outcome::closed_before_answer:
        log_debug("Reused connection closed; sending the request again.\n");
        conn.close();
        state.fresh_connection_only = true;
        again = true;
        return RC_OK;
    case head_outcome::end_of_file:
        log_text(LEVEL_VERBOSE, "\n");
        log_text(LEVEL_NOT_QUIET, "End of file while parsing headers.\n");
        return RC_HEADERS_READ_ERROR;
    case head_outcome::read_error:
        log_text(LEVEL_VERBOSE, "\n");
        log_format(LEVEL_NOT_QUIET, "Read error (%s) in headers.\n", std::strerror(head.os_error));
        return RC_HEADERS_READ_ERROR;
    case head_outcome::complete:
        break;
    }
    if (head.ranges_none)
        asks.accept_ranges = false;
    if (!state.challenge)
        state.challenge = head.challenge;
    log_text(LEVEL_VERBOSE, "\n");
    return RC_OK;
}

} // namespace

// ---------------------------------------------------------------- the exchange

status_code http_transaction(url_record& u, http_transfer_info& info, exchange_asks& asks,
                             int& flags) {
    const exchange_route route(u);
    // The context loads the whole trust store, which costs many times a small
    // plain download: only an exchange that speaks TLS makes it.
    if (route.tls)
        if (status_code r = ssl_context_ready(); r != RC_OK)
            return r;
    if (!asks.head_only && !u.local) {
        std::fprintf(stderr, "%s: assertion \"u->local != NULL\" failed\n", exec_name.c_str());
        std::abort();
    }

    exchange_state state;
    for (;;) {
        request_reset(info);
        http_connection conn;
        bool again = false;
        if (status_code r = request_phase(conn, route, info, asks, state, again); r != RC_OK)
            return r;
        if (again)
            continue;

        flags &= ~DOC_RETRIEVED;
        read_buffer rb;
        read_buffer_init(rb, conn.fd);
#ifdef VRELT_HAVE_SSL
        rb.ssl = conn.ssl;
#endif
        response_head head;
        if (status_code r = head_phase(conn, rb, route, asks, state, info, head, again); r != RC_OK)
            return r;
        if (again)
            continue;

        if (info.http_status == 401 && state.challenge) {
            response_texts_reset(info, true);
            conn.close();
            if (status_code r = authentication_judge(state); r != RC_OK)
                return r;
            continue;
        }
        state.challenge.reset();

        if (status_code r = response_judge(u, head, info, asks.head_only, flags); r != RC_OK)
            return r;
        const bool keep_alive =
            head.content_length >= 0 && (head.keep_alive_seen || head.connection_keep_alive);
        status_code received = body_receive(conn, rb, u, head, info, keep_alive);
        // A document whose file could not be opened or written whole was not
        // retrieved: nothing of it is registered, converted or walked into,
        // and what was written stays as it arrived, for a continued download.
        if (received == RC_FILE_OPEN_ERROR || received == RC_FILE_WRITE_ERROR)
            flags &= ~DOC_RETRIEVED;
        return received;
    }
}

// ---------------------------------------------------------------- the retry loop

namespace {

// Makes the cookie file be read once per run, by the first retrieval that needs it.
bool cookies_loaded = false;

// What the tries of one download carry from one try to the next.
struct retry_state {
    int count = 0;                // the try being made, from 1
    bool probe_due = false;       // a time-stamping probe (HEAD) comes next
    bool probe_made = false;      // the probe was made
    bool probe_just_done = false; // the probe went well: the try after it is not counted
    // This download wrote the local file; only then may a retry continue it
    // (besides the continue option).
    bool written_by_us = false;
    bool local_outdated = false; // the probe found the local copy outdated: it is never continued
    // An answer fixed the local name (the html suffix added or not): the
    // file to continue is known.
    bool name_settled = false;
    // This document's bytes in the shared output document; -1 until looked at.
    int64_t output_document_bytes = -1;
    bool output_document_headed = false; // a saved head of it went into the output document
    time_t remote_time = -1;             // the Last-Modified time, -1 unknown
    std::optional<local_copy> local;     // what time-stamping compares with

    void try_begins() {
        if (!probe_just_done)
            ++count;
        probe_just_done = false;
    }
    // Bytes of the document that were there before this run (a file the
    // continue option took up): they are no download of this run.
    int64_t held_before_run = 0;

    void exchange_ended(const http_transfer_info& info, bool into_output_document) {
        if (!info.local_file_written)
            return;
        name_settled = true;
        if (info.restart_offset == 0)
            held_before_run = 0;
        else if (!written_by_us)
            held_before_run = info.restart_offset;
        written_by_us = true;
        if (into_output_document) {
            output_document_bytes = info.received;
            output_document_headed = output_document_headed || opt.saveheaders;
        }
    }
    void probe_finished() {
        probe_made = true;
        probe_due = false;
        probe_just_done = true;
    }
};

// What every download does first: the cookie file (once per run), the
// wildcard warning and the local file name.
void download_prepare(url_record& u, const url_record& doc) {
    if (opt.cookies && opt.loadcookies && !cookies_loaded) {
        cookies_load(*opt.loadcookies);
        cookies_loaded = true;
    }
    if (doc.url.find('*') != std::string::npos)
        log_text(LEVEL_VERBOSE, "Warning: wildcards not supported in HTTP.\n");
    if (!u.local) {
        std::string name = local_file_name(doc);
        if (name.find('?') != std::string::npos)
            name = file_name_escape_os2(name);
        u.local = name;
    }
}

// Where this try continues `file` (the local file, or the output document's
// name), 0 for a whole document.
int64_t continue_offset(retry_state& state, const std::string& file, const exchange_asks& asks,
                        bool into_output_document, int64_t& would_continue) {
    would_continue = 0;
    if (into_output_document) {
        if (state.output_document_bytes < 0) {
            state.output_document_bytes = 0;
            if (opt.alwaysrest && !state.local_outdated)
                state.output_document_bytes = regular_file_size(file).value_or(0);
        }
        would_continue = state.output_document_bytes;
    } else {
        bool may_continue = (state.count > 1 && asks.accept_ranges && state.written_by_us) ||
                            (opt.alwaysrest && !state.local_outdated) ||
                            (opt.alwaysrest && state.written_by_us);
        if (may_continue)
            would_continue = regular_file_size(file, name_origin::url).value_or(0);
    }
    // A HEAD request reads no body: nothing to continue.
    if (asks.head_only)
        would_continue = 0;
    // A file that starts with the saved head is never continued.
    return opt.saveheaders ? 0 : would_continue;
}

// The local file that a try continues. With the htmlextension option, until
// an answer has settled the name, the name with the html suffix when such a
// file is there: the page an earlier run saved under it. The exchange asks
// again when the answer puts the document in the other file.
std::string continued_file(const retry_state& state, const std::string& local) {
    if (opt.htmlextension && !state.name_settled && !has_html_suffix(local, letter_case::any)) {
        std::string suffixed = local + ".html";
        if (regular_file_size(suffixed, name_origin::url))
            return suffixed;
    }
    return local;
}

// Sets what this try asks: HEAD or GET, the offset, no-cache, and the
// shared output document's part.
void try_setup(retry_state& state, const retrieval_request& request, const url_record& u,
               const std::string& written, bool into_output_document, http_transfer_info& info,
               exchange_asks& asks) {
    asks.head_only = request.head_only || opt.spider || state.probe_due;
    int64_t would_continue = 0;
    const std::string file = into_output_document ? written : continued_file(state, *u.local);
    info.restart_offset = continue_offset(state, file, asks, into_output_document, would_continue);
    info.offset_file.reset();
    if (!into_output_document && info.restart_offset > 0)
        info.offset_file = file;
    info.refuse_truncation = opt.alwaysrest && would_continue != 0;
    info.offset_from_continue = opt.alwaysrest && !state.written_by_us && info.restart_offset > 0;
    asks.no_cache = !opt.cache || (u.proxied && state.count > 1);
    info.local_file_written = false;
    info.local_name_changed = false;
    info.into_output_document = into_output_document;
    info.output_document_held = state.output_document_bytes > 0 || state.output_document_headed;
    info.credentials_allowed = request.on_chain_origin;
    info.login_settings_allowed = request.on_user_site;
}

// What the loop does after an exchange.
enum class try_next { judge_document, retry, done };

// Sorts the exchange's result: failures worth another try, failures and
// ends that finish the download (`result`), and answers to look at.
try_next exchange_outcome(status_code err, const http_transfer_info& info, const url_record& u,
                          status_code& result) {
    switch (err) {
    case RC_SOCKET_ERROR:
    case RC_CONNECT_ERROR:
    case RC_HEADERS_EOF:
    case RC_HEADERS_READ_ERROR:
    case RC_RANGE_MISMATCH:
    case RC_WRITE_FAILED:
        return try_next::retry;
    case RC_FILE_OPEN_ERROR:
    case RC_FILE_WRITE_ERROR:
        write_failure_report(written_name(*u.local), info.os_error);
        result = err;
        return try_next::done;
    case RC_HOST_ERROR:
    case RC_CONNECTION_REFUSED:
    case RC_SSL_CONNECT_ERROR:
    case RC_CANNOT_CONTINUE:
    case RC_AUTH_FAILED:
    case RC_SSL_CONTEXT_ERROR:
        result = err;
        return try_next::done;
    case RC_NEW_LOCATION:
        result = RC_NEW_LOCATION;
        if (!info.new_location) {
            log_format(LEVEL_NOT_QUIET, "ERROR: Redirection (%d) without location.\n",
                       info.http_status);
            result = RC_UNEXPECTED_RESPONSE;
        }
        return try_next::done;
    case RC_ALREADY_COMPLETE:
        result = RC_RETRIEVAL_OK;
        return try_next::done;
    case RC_TRANSFER_DONE:
        return try_next::judge_document;
    default:
        std::fprintf(stderr, "%s: internal error: unexpected result %d of an HTTP exchange\n",
                     exec_name.c_str(), static_cast<int>(err));
        std::abort();
    }
}

// What went wrong in an exchange worth another try, for the line of a URL
// that is given up.
std::string exchange_failure(status_code err, const url_record& u) {
    switch (err) {
    case RC_SOCKET_ERROR:
    case RC_CONNECT_ERROR:
        return "Connection to " + u.host + ":" + std::to_string(u.port) + " failed";
    case RC_HEADERS_EOF:
        return "End of file while parsing headers";
    case RC_HEADERS_READ_ERROR:
        return "Read error in headers";
    case RC_RANGE_MISMATCH:
        return "The answer does not continue the file";
    case RC_WRITE_FAILED:
        return "Failed writing HTTP request";
    default:
        return "Error " + std::to_string(static_cast<int>(err));
    }
}

// The answer was no document: its status is the error.
void no_document_report(const url_record& doc, const std::string& time,
                        const http_transfer_info& info) {
    std::string url_text = url_string(doc, true);
    if (!opt.verbose)
        log_format(LEVEL_TERSE, "%s:\n", url_text.c_str());
    log_format(LEVEL_NOT_QUIET, "%s ERROR %d: %s.\n", time.c_str(), info.http_status,
               info.status_message ? info.status_message->c_str() : "");
    log_text(LEVEL_VERBOSE, "\n");
}

// The remote time stamp from Last-Modified (read from the first answer that
// is not the probe's successor).
void remote_time_take(retry_state& state, const http_transfer_info& info) {
    if (state.probe_made)
        return;
    if (opt.timestamping && !info.last_modified_text)
        log_text(LEVEL_NOT_QUIET, "Last-modified header missing -- time-stamps turned off.\n");
    if (!info.last_modified_text)
        return;
    std::optional<time_t> t = http_date_parse(*info.last_modified_text);
    if (!t)
        log_text(LEVEL_VERBOSE, "Last-modified header invalid -- time-stamp ignored.\n");
    else
        state.remote_time = *t;
}

// The probe's verdict: true when the local copy is current (nothing to
// retrieve); otherwise the copy is marked outdated when the server's time
// stamp said so.
bool probe_finds_copy_current(retry_state& state, const http_transfer_info& info) {
    if (!info.last_modified_text || state.remote_time == -1)
        return false;
    const local_copy& local = *state.local;
    if (!timestamp_newer(state.remote_time, local.mtime, 64)) {
        if (info.expected_length == -1 || info.expected_length == local.size) {
            log_format(LEVEL_VERBOSE,
                       "Server file no newer than local file `%s' -- not retrieving.\n\n",
                       local.name.c_str());
            return true;
        }
        log_format(LEVEL_VERBOSE, "The sizes do not match (local %lld) -- retrieving.\n",
                   ll(local.size));
    } else {
        log_text(LEVEL_VERBOSE, "Remote file is newer, retrieving.\n");
    }
    state.local_outdated = true;
    return false;
}

// The body's outcome: true when the document was saved (reported and
// counted: the bytes this run received of it, not those held before);
// otherwise the failure line is printed and `failure` says what it was.
bool body_outcome(const http_transfer_info& info, const saved_report& base, int flags,
                  int64_t held_before_run, std::string& failure) {
    const saved_report& saved = base;
    const char* time = saved.time.c_str();
    const char* rate = saved.rate.c_str();
    const std::string received = std::to_string(info.received);
    const std::string of_length = received + "/" + std::to_string(info.expected_length);
    bool success = false;
    if (info.received == info.expected_length) {
        success = true;
    } else if (info.body_status == 0) {
        if (info.expected_length == -1) {
            success = true;
        } else if (info.received < info.expected_length) {
            failure = "Connection closed at byte " + received;
            log_format(LEVEL_VERBOSE, "%s (%s) - %s. ", time, rate, failure.c_str());
        } else if (!opt.killlonger) {
            success = true;
        } else {
            failure = "Connection closed at byte " + of_length;
            log_format(LEVEL_VERBOSE, "%s (%s) - %s. ", time, rate, failure.c_str());
        }
    } else if (info.expected_length == -1) {
        failure = "Read error at byte " + received + " (" + std::strerror(info.os_error) + ")";
        log_format(LEVEL_VERBOSE, "%s (%s) - %s. ", time, rate, failure.c_str());
    } else {
        failure = "Read error at byte " + of_length + " (" + std::strerror(info.os_error) + ")";
        log_format(LEVEL_VERBOSE, "%s (%s) - %s. ", time, rate, failure.c_str());
    }
    if (!success)
        return false;
    report_saved(saved);
    download_record((flags & DOC_HTML_SUFFIX_ADDED) ? DOWNLOADED_HTML_EXTENSION
                                                    : DOWNLOADED_NORMALLY,
                    saved.written, static_cast<uint64_t>(info.received - held_before_run));
    return true;
}

// A document's answer after the probe: its time stamp, the spider's line, or
// the body's outcome. True when the download is over (saved, or spidered);
// otherwise `failure` says what went wrong.
bool document_taken(const retry_state& state, const http_transfer_info& info, const url_record& u,
                    const url_record& doc, const std::string& written, const std::string& time,
                    int flags, std::string& failure) {
    if (state.remote_time != -1 && !opt.spider && body_complete(info))
        timestamp_apply(*u.local, state.remote_time);
    if (opt.spider) {
        log_format(LEVEL_NOT_QUIET, "%d %s\n\n", info.http_status,
                   info.status_message ? info.status_message->c_str() : "");
        return true;
    }
    saved_report saved{
        time,          rate_text(info.received - info.restart_offset, info.download_ms, 0),
        written,       url_string(doc, true),
        info.received, info.expected_length};
    saved.count = state.count;
    return body_outcome(info, saved, flags, state.held_before_run, failure);
}

// The tries of one download: each waits, announces itself, sets up and runs
// one exchange, and judges what came back.
status_code http_retry_loop(url_record& u, const retrieval_request& request, std::string& newloc,
                            int& flags) {
    url_record& doc = u.proxied ? *u.proxied : u;
    download_prepare(u, doc);
    if (no_clobber_skips(*u.local, no_clobber_notice)) {
        flags |= DOC_RETRIEVED;
        if (has_html_suffix(*u.local, letter_case::exact))
            flags |= DOC_HTML;
        return RC_RETRIEVAL_OK;
    }

    retry_state state;
    if (opt.timestamping)
        state.local = stamped_copy(u, flags);
    state.probe_due = state.local.has_value();
    flags = 0;
    exchange_asks asks;
    const bool into_output_document = run.output_document_stream != nullptr;

    http_transfer_info info;
    for (;;) {
        state.try_begins();
        wait_between_retrievals(state.count);
        if (opt.verbose)
            announce_try(time_text(), url_string(doc, true), state.count, written_name(*u.local));
        try_setup(state, request, u, written_name(*u.local), into_output_document, info, asks);
        status_code err = http_transaction(u, info, asks, flags);
        state.exchange_ended(info, into_output_document);
        if (info.local_name_changed) {
            // The answer settled the local name before a body was read: the
            // try is made again for that file (time-stamping compares with
            // it, a continued download measures it) and does not count.
            state.name_settled = true;
            if (opt.timestamping) {
                state.local = stamped_copy(u, flags);
                state.probe_due = state.local.has_value();
                state.probe_made = false;
            }
            state.probe_just_done = true;
            continue;
        }
        const std::string written = written_name(*u.local);
        const std::string time = time_text();
        if (info.new_location)
            newloc = *info.new_location;

        status_code result = RC_OK;
        switch (exchange_outcome(err, info, u, result)) {
        case try_next::done:
            return result;
        case try_next::retry:
            if (try_failed(state.count, opt.tries, url_string(doc, true), exchange_failure(err, u)))
                continue;
            return RC_TRIES_EXHAUSTED;
        case try_next::judge_document:
            break;
        }

        if (!(flags & DOC_RETRIEVED)) {
            no_document_report(doc, time, info);
            return RC_UNEXPECTED_RESPONSE;
        }
        remote_time_take(state, info);
        if (state.probe_due) {
            asks.head_only = false;
            bool current = probe_finds_copy_current(state, info);
            state.probe_finished();
            if (current)
                return RC_RETRIEVAL_OK;
            continue;
        }

        std::string failure;
        if (document_taken(state, info, u, doc, written, time, flags, failure))
            return RC_RETRIEVAL_OK;
        if (!try_failed(state.count, opt.tries, url_string(doc, true), failure))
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
    result.flags = flags;
    return result;
}
