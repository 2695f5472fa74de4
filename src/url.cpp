// The URL model: parser, URL texts, merging, proxies, URL lists, local file
// names and the registry of saved files.
#include "url.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

#include "host.h"
#include "log.h"
#include "options.h"
#include "run-state.h"
#include "utils.h"

// ---------------------------------------------------------------------------
// The record

url_record::url_record(const url_record& other)
    : url(other.url), proto(other.proto), host(other.host), port(other.port),
      ftp_type(other.ftp_type), path(other.path), dir(other.dir), file(other.file),
      user(other.user), passwd(other.passwd),
      proxied(other.proxied ? std::make_unique<url_record>(*other.proxied) : nullptr),
      referer(other.referer), local(other.local) {}

url_record& url_record::operator=(const url_record& other) {
    // The full copy is made before anything here changes, so a failed allocation leaves the old
    // record whole. It also allows assigning a record from its own proxied record, which the
    // assignment releases.
    if (this != &other) {
        url_record copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// ---------------------------------------------------------------------------
// Tables

namespace {

struct scheme_row {
    std::string_view prefix;
    url_scheme scheme;
    uint16_t default_port;
};

constexpr scheme_row supported_schemes[] = {
    {"http://", url_scheme::http, 80},
#ifdef VRELT_HAVE_SSL
    {"https://", url_scheme::https, 443},
#endif
    {"ftp://", url_scheme::ftp, 21},
};

// Recognised is not the same as supported: "mailto:x" is found here, so merge leaves such a link
// alone and parseurl answers URLUNKNOWN instead of taking "mailto" for a host. "https:" stays
// listed in builds without SSL for the same reason.
constexpr std::string_view scheme_prefixes[] = {
    "cid:",   "clsid:", "file:",   "finger:", "ftp:",      "gopher:",     "hdl:",     "http:",
    "https:", "ilu:",   "ior:",    "irc:",    "java:",     "javascript:", "lifn:",    "mailto:",
    "mid:",   "news:",  "nntp:",   "path:",   "prospero:", "rlogin:",     "service:", "shttp:",
    "snews:", "stanf:", "telnet:", "tn3270:", "wais:",     "whois++:",
};

// Marks control bytes and the blank, the listed punctuation, and everything from 0x7F up. '%' is
// marked so that a literal percent sign survives encoding and later decoding. '/' and '?' are not,
// which lets whole directories and files with a query be encoded in one go.
constexpr std::array<bool, 256> make_unsafe_table() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x21; ++c)
        t[c] = true;
    for (unsigned char c : std::string_view("#%:<>@[\\]^{|}\"`"))
        t[c] = true;
    for (int c = 0x7F; c < 256; ++c)
        t[c] = true;
    return t;
}

constexpr std::array<bool, 256> url_char_class = make_unsafe_table();

bool unsafe_char(char c) {
    // Plain char may be signed; without the cast a byte such as 0xE9 would give a negative index.
    return url_char_class[static_cast<unsigned char>(c)];
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

const scheme_row* row_for_scheme(url_scheme scheme) {
    for (const scheme_row& row : supported_schemes)
        if (row.scheme == scheme)
            return &row;
    return nullptr;
}

const scheme_row* row_for_text(std::string_view text) {
    for (const scheme_row& row : supported_schemes)
        if (starts_with_nocase(text, row.prefix))
            return &row;
    return nullptr;
}

// A host that would name something other than one directory, or that holds
// bytes no host name has. A '#' would also begin a comment line where the
// host starts a line of the cookie file.
bool host_acceptable(std::string_view host) {
    if (host.empty() || host == "." || host == "..")
        return false;
    for (char c : host) {
        unsigned char b = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ' ' || c == '#' || b < 0x20 || b == 0x7F)
            return false;
    }
    return true;
}

bool control_byte(char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// A NUL byte written "%00", as an escaped NUL is kept, so that a text with a
// NUL byte and its canonical text give the same record.
void nul_escape(std::string& text) {
    if (text.find('\0') != std::string::npos)
        text = byte_replaced(text, '\0', "%00");
}

// The last position p with start < p <= end that holds c.
std::optional<size_t> char_find_backwards(std::string_view text, size_t start, size_t end, char c) {
    // The start position itself is excluded, so with start 0 a hit is at least 1 and the caller
    // may look at the character before it. The end must be a valid index into the text.
    for (size_t p = end; p > start; --p)
        if (text[p] == c)
            return p;
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------
// Escapes

void percent_decode(std::string& text) {
    // Decodes in place: the write position w never passes the read position r, because an escape
    // of three characters becomes one. Malformed or cut-off escapes are copied as they stand:
    // "a%41%zz%4" becomes "aA%zz%4".
    size_t w = 0;
    const size_t n = text.size();
    for (size_t r = 0; r < n;) {
        if (text[r] == '%' && r + 2 < n) {
            int hi = hex_value(text[r + 1]);
            int lo = hex_value(text[r + 2]);
            // An escaped NUL stays escaped: no text of the program holds one.
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                text[w++] = static_cast<char>(hi * 16 + lo);
                r += 3;
                continue;
            }
        }
        text[w++] = text[r++];
    }
    text.resize(w);
}

// '/' is left as it is, so a caller that encodes a single component or user information must also
// apply slashes_escape.
std::string percent_encode(std::string_view text) {
    return percent_escape_if(text, unsafe_char);
}

// ---------------------------------------------------------------------------
// Scheme prefixes and parts of URL texts

size_t scheme_syntax_length(std::string_view text) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !letter(text.front()))
        return 0;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':')
            return i + 1;
        if (!letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

bool url_has_scheme(std::string_view text) {
    const std::string_view scheme = text.substr(0, scheme_syntax_length(text));
    if (scheme.empty())
        return false;
    for (std::string_view prefix : scheme_prefixes)
        if (equal_nocase(scheme, prefix))
            return true;
    return false;
}

bool link_has_scheme(std::string_view text) {
    return scheme_syntax_length(text) > 0;
}

bool url_has_retrieval_scheme(std::string_view text) {
    const std::string_view scheme = text.substr(0, scheme_syntax_length(text));
    return equal_nocase(scheme, "http:") || equal_nocase(scheme, "https:") ||
           equal_nocase(scheme, "ftp:");
}

status_code link_parse(std::string_view text, url_record& u) {
    // A scheme that no prefix names (data:, tel:) is no host to guess at: the
    // strict parse refuses it, as it refuses a recognised scheme it does not
    // fetch (mailto:).
    return parseurl(text, u, link_has_scheme(text));
}

size_t scheme_prefix_length(std::string_view text) {
    for (std::string_view prefix : scheme_prefixes) {
        if (!starts_with_nocase(text, prefix))
            continue;
        size_t n = prefix.size();
        if ((prefix == "http:" || prefix == "https:" || prefix == "ftp:") &&
            text.substr(n).starts_with("//"))
            n += 2;
        return n;
    }
    return 0;
}

// Expects the text behind the scheme prefix. The last '@' before the first '/' decides, so a
// password may contain '@' and one in the path is ignored: "u:p@ss@host/x@y" gives 7, the length
// of "u:p@ss@".
size_t user_info_length(std::string_view text) {
    size_t slash = text.find('/');
    std::string_view before = text.substr(0, slash);
    size_t at = before.rfind('@');
    return at == std::string_view::npos ? 0 : at + 1;
}

url_scheme url_scheme_guess(std::string_view text) {
    if (const scheme_row* row = row_for_text(text))
        return row->scheme;
    size_t p = text.find_first_of(":/");
    if (p == std::string_view::npos || text[p] != ':')
        return url_scheme::http;
    std::string_view rest = text.substr(p + 1);
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty())
        return url_scheme::ftp;
    for (char c : rest)
        if (!is_digit(c))
            return url_scheme::unknown;
    return url_scheme::http;
}

void user_password_parse(std::string_view text, std::optional<std::string>& user_out,
                         std::optional<std::string>& passwd_out) {
    user_out.reset();
    passwd_out.reset();
    size_t n = scheme_prefix_length(text);
    if (n == 0)
        return;
    size_t info = user_info_length(text.substr(n));
    if (info == 0)
        return;
    // The length includes the '@', hence the minus one.
    std::string_view userinfo = text.substr(n, info - 1);
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
        user_out = std::string(userinfo);
    } else {
        user_out = std::string(userinfo.substr(0, colon));
        passwd_out = std::string(userinfo.substr(colon + 1));
    }
}

size_t query_start(std::string_view text) {
    // Without a query the size of the text is returned, not npos, so callers can use the result
    // directly as an end position.
    size_t q = text.find('?');
    return q == std::string_view::npos ? text.size() : q;
}

void path_split(std::string_view path, std::string& dir_out, std::string& file_out) {
    // Slashes in the query do not split: "a/b/c?x/y" gives directory "a/b" and file "c?x/y". "/c"
    // gives "/" and "c", and "c" gives an empty directory. The path must not be a view into either
    // output string, since they are written while it is still read.
    size_t q = query_start(path);
    std::string_view before = path.substr(0, q);
    size_t split = before.rfind('/');
    if (split == 0)
        split = std::string_view::npos; // the path's first character is no split point
    size_t comp_start;
    if (split != std::string_view::npos)
        comp_start = split + 1;
    else if (before.starts_with('/'))
        comp_start = 1;
    else
        comp_start = 0;
    std::string_view last = before.substr(comp_start);
    // A final "." or ".." is a directory step, not a file name. It goes into the directory, where
    // parseurl passes it to path_simplify; for "a/..?q" the directory is "a/.." and the file "?q".
    if (last == "." || last == "..") {
        dir_out.assign(before);
        file_out.assign(path.substr(q));
        return;
    }
    if (split != std::string_view::npos) {
        dir_out.assign(path.substr(0, split));
        file_out.assign(path.substr(split + 1));
    } else if (path.starts_with('/')) {
        dir_out = "/";
        file_out.assign(path.substr(1));
    } else {
        dir_out.clear();
        file_out.assign(path);
    }
}

char ftp_type_strip(std::string& path) {
    // The suffix is seven characters long, ";type=" and one letter: "f;type=A" becomes "f" and
    // returns 'A'. The match is case-sensitive, and 0 means that the path was left unchanged.
    if (path.size() < 7)
        return 0;
    std::string_view tail = std::string_view(path).substr(path.size() - 7, 6);
    if (tail != ";type=")
        return 0;
    char type = path.back();
    path.resize(path.size() - 7);
    return type;
}

// ---------------------------------------------------------------------------
// The parser

status_code parseurl(std::string_view text, url_record& u, bool strict) {
    const bool debug = opt.debug != 0;
    u.url.clear();
    u.proto = url_scheme::unknown;
    u.host.clear();
    u.port = 0;
    u.ftp_type = 0;
    u.path.clear();
    u.dir.clear();
    u.file.clear();
    u.user.reset();
    u.passwd.reset();

    if (debug)
        log_debug("parseurl (\"%s\") -> ", url_text_password_hidden(text).c_str());

    // The scheme and where the host begins.
    const bool has_scheme = url_has_scheme(text);
    if (strict && !has_scheme)
        return URLUNKNOWN;
    size_t pos = 0;
    if (has_scheme) {
        const scheme_row* row = row_for_text(text);
        if (row == nullptr)
            return URLUNKNOWN;
        u.proto = row->scheme;
        pos = row->prefix.size() + user_info_length(text.substr(row->prefix.size()));
    }

    // The host.
    size_t host_end = text.find_first_of(":/", pos);
    if (host_end == std::string_view::npos)
        host_end = text.size();
    if (host_end == pos)
        return URLBADHOST;
    u.host.assign(text.substr(pos, host_end - pos));
    if (debug)
        log_debug("host %s -> ", u.host.c_str());
    pos = host_end;

    // The port.
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (pos < text.size() && is_digit(text[pos])) {
            if (u.proto == url_scheme::unknown)
                u.proto = url_scheme::http;
            size_t end = text.find('/', pos);
            if (end == std::string_view::npos)
                end = text.size();
            uint32_t port = 0;
            for (size_t i = pos; i < end; ++i) {
                if (!is_digit(text[i]))
                    return URLBADPORT;
                port = port * 10 + static_cast<uint32_t>(text[i] - '0');
                if (port > 65535)
                    return URLBADPORT;
            }
            if (port == 0)
                return URLBADPORT;
            u.port = static_cast<uint16_t>(port);
            if (debug)
                log_debug("port %hu -> ", u.port);
            pos = end;
        } else {
            if (u.proto != url_scheme::unknown)
                return URLBADPORT;
            u.proto = url_scheme::ftp;
        }
    } else if (u.proto == url_scheme::unknown) {
        u.proto = url_scheme::http;
    }
    const scheme_row* row = row_for_scheme(u.proto);
    if (row == nullptr) // a guessed scheme this build does not carry
        return URLUNKNOWN;
    if (u.port == 0)
        u.port = row->default_port;

    // The raw path.
    if (pos < text.size() && text[pos] == '/' && text[pos - 1] != ':')
        ++pos;
    if (u.proto == url_scheme::http)
        while (pos < text.size() && text[pos] == '/')
            ++pos;
    u.path.assign(text.substr(pos));

    // The FTP transfer type.
    if (u.proto == url_scheme::ftp) {
        char type = ftp_type_strip(u.path);
        u.ftp_type = (type == 0 || type == 'D' || type == 'd') ? 'I' : type;
        if (debug)
            log_debug("ftp_type %c -> ", u.ftp_type);
    }
    if (debug)
        log_debug("opath %s -> ", u.path.c_str());

    // User information, then decoding.
    user_password_parse(text, u.user, u.passwd);
    nul_escape(u.path);
    if (u.user)
        nul_escape(*u.user);
    if (u.passwd)
        nul_escape(*u.passwd);
    percent_decode(u.host);
    percent_decode(u.path);
    if (u.user)
        percent_decode(*u.user);
    if (u.passwd)
        percent_decode(*u.passwd);
    if (!host_acceptable(u.host))
        return URLBADHOST;

    // Directory and file.
    path_split(u.path, u.dir, u.file);
    if (debug)
        log_debug("dir %s -> file %s -> ", u.dir.c_str(), u.file.c_str());
    path_simplify(u.dir);
    if (u.proto == url_scheme::http && u.dir.starts_with('/'))
        u.dir.erase(0, 1);
    if (u.dir.size() > 1 && u.dir.back() == '/')
        u.dir.pop_back();
    if (debug)
        log_debug("ndir %s\n", u.dir.c_str());

    // The request path.
    if (u.proto == url_scheme::ftp && u.dir.starts_with('/')) {
        u.path = "%2F";
        u.path += percent_encode(std::string_view(u.dir).substr(1));
        u.path += '/';
        u.path += percent_encode(u.file);
    } else {
        std::string plain = "/";
        plain += u.dir;
        if (!u.dir.empty())
            plain += '/';
        plain += u.file;
        u.path = percent_encode(plain);
    }
    if (debug)
        log_debug("newpath: %s\n", u.path.c_str());

    // The canonical text.
    u.url = url_string(u, false);
    return URLOK;
}

std::string url_string(const url_record& u, bool hide_password) {
    const scheme_row* row = row_for_scheme(u.proto);
    if (row == nullptr)
        return {};
    std::string dir = percent_encode(u.dir);
    if (u.proto == url_scheme::ftp && dir.starts_with('/'))
        dir.replace(0, 1, "%2F");

    // A '/' in the user information is escaped as well: written plainly it
    // would end the user information and make the rest the host and path.
    std::string out(row->prefix);
    if (u.user) {
        out += slashes_escape(percent_encode(*u.user));
        if (u.passwd) {
            out += ':';
            out += hide_password ? std::string("<password>")
                                 : slashes_escape(percent_encode(*u.passwd));
        }
        out += '@';
    }
    out += percent_encode(u.host);
    if (u.port != row->default_port) {
        out += ':';
        out += std::to_string(u.port);
    }
    out += '/';
    out += dir;
    if (!dir.empty())
        out += '/';
    out += percent_encode(u.file);
    return out;
}

const char* url_error_text(int code) {
    switch (code) {
    case URLUNKNOWN:
        return "Unknown/unsupported protocol";
    case URLBADPORT:
        return "Invalid port specification";
    case URLBADHOST:
        return "Invalid host name";
    // Any other code, URLOK included, ends the program, so call this only with one of the three
    // errors above.
    default:
        std::abort();
    }
}

bool url_equal(std::string_view a, std::string_view b) {
    // Compares canonical texts, so user information counts, but no host look-up is made. Two texts
    // that do not parse are unequal even when they are identical.
    url_record ua;
    url_record ub;
    if (parseurl(a, ua, false) != URLOK || parseurl(b, ub, false) != URLOK)
        return false;
    return ua.url == ub.url;
}

// ---------------------------------------------------------------------------
// Merging

namespace {

// Where the scheme and host part of a base ends (its first '/' after "//", or
// the query when its path is empty); none when the base has no "//" before
// the query.
std::optional<size_t> authority_end(std::string_view base, size_t q) {
    size_t ss = base.find("//");
    if (ss == std::string_view::npos || ss + 2 > q)
        return std::nullopt;
    size_t host_end = base.find('/', ss + 2);
    return host_end == std::string_view::npos || host_end >= q ? q : host_end;
}

// A reference without a path names the base document itself: an empty one or
// a fragment keeps the base's query, a query replaces it. An empty path after
// the host is written '/', which the parser needs before a query.
std::string merge_without_path(std::string_view base, size_t q, std::string_view link) {
    const size_t kept = link.starts_with('?') ? q : base.size();
    std::optional<size_t> host_end = authority_end(base, q);
    const bool path_empty = host_end && *host_end == q;
    std::string out;
    out.reserve(kept + 1 + link.size());
    out.assign(base.substr(0, q));
    if (path_empty && (kept > q || !link.empty()))
        out += '/';
    out.append(base.substr(q, kept - q));
    out += link;
    return out;
}

} // namespace

std::string merge(std::string_view base, std::string_view link) {
    // Whatever its scheme, a link that names one is no path below the base.
    if (link_has_scheme(link))
        return std::string(link);
    // A base's fragment is never part of what a link resolves to.
    base = base.substr(0, base.find('#'));
    const size_t q = query_start(base);
    // Put behind the base's directory, a reference without a path would name
    // the directory rather than the document.
    if (link.empty() || link.starts_with('#') || link.starts_with('?'))
        return merge_without_path(base, q, link);
    std::string out;
    // A network-path reference names another host: it keeps only the base's
    // scheme (which ends at the base's first ':').
    if (link.starts_with("//") && link_has_scheme(base)) {
        size_t scheme_end = scheme_syntax_length(base);
        out.reserve(scheme_end + link.size());
        out.assign(base.substr(0, scheme_end));
        out += link;
        return out;
    }
    if (link.starts_with('/')) {
        std::optional<size_t> host_end = authority_end(base, q);
        if (!host_end)
            return std::string(link);
        out.reserve(*host_end + link.size());
        out.assign(base.substr(0, *host_end));
        out += link;
        return out;
    }
    std::optional<size_t> last = q > 0 ? char_find_backwards(base, 0, q - 1, '/') : std::nullopt;
    if (!last || base[*last - 1] == '/') {
        out.reserve(q + 1 + link.size());
        out.assign(base.substr(0, q));
        out += '/';
    } else {
        out.reserve(*last + 1 + link.size());
        out.assign(base.substr(0, *last + 1));
    }
    out += link;
    return out;
}

// ---------------------------------------------------------------------------
// Host names

// The canonical name of a host, for host directories and canonical URLs: the
// one place where host look-up comes in.
static std::string canonical_host_name(const std::string& host) {
    return realhost(host);
}

void url_host_canonicalize(url_record& u) {
    // The text is rebuilt at once because url must match the host field; path holds no host and
    // needs no change.
    u.host = canonical_host_name(u.host);
    u.url = url_string(u, false);
}

// ---------------------------------------------------------------------------
// Proxies

std::string proxy_for_scheme(url_scheme scheme) {
    const std::optional<std::string>* option = nullptr;
    const char* variable = nullptr;
    switch (scheme) {
    case url_scheme::http:
        option = &opt.httpproxy;
        variable = "http_proxy";
        break;
    case url_scheme::ftp:
        option = &opt.ftpproxy;
        variable = "ftp_proxy";
        break;
#ifdef VRELT_HAVE_SSL
    case url_scheme::https:
        option = &opt.httpsproxy;
        variable = "https_proxy";
        break;
#endif
    default:
        return {};
    }
    if (option->has_value())
        return **option;
    const char* env = std::getenv(variable);
    return env ? std::string(env) : std::string();
}

bool proxy_allowed_for_host(std::string_view host, const std::vector<std::string>& no_proxy_list) {
    // True means that the proxy may be used for the host.
    if (no_proxy_list.empty())
        return true;
    return !host_suffix_listed(no_proxy_list, host);
}

// ---------------------------------------------------------------------------
// Plain URL lists

link_list url_list_from_file(const std::string& file, bool* unreadable) {
    link_list links;
    std::optional<file_contents> contents = file_read_all(file);
    if (!contents) {
        log_format(LEVEL_NOT_QUIET, "%s: %s\n", file.c_str(), std::strerror(errno));
        if (unreadable)
            *unreadable = true;
        return links;
    }
    std::string_view text(contents->content.data(), contents->content.size());
    if (opt.debug)
        log_debug("Loaded %s (size %ld).\n", file.c_str(), static_cast<long>(text.size()));
    static constexpr std::string_view blanks = " \t\r\n\v\f";
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        text.remove_prefix(line.size());
        size_t first = line.find_first_not_of(blanks);
        if (first == std::string_view::npos)
            continue;
        size_t last = line.find_last_not_of(blanks);
        link_position link;
        link.url.assign(line.substr(first, last - first + 1));
        links.push_back(std::move(link));
    }
    return links;
}

// ---------------------------------------------------------------------------
// Local file names

namespace {

// The directory prefix as the names use it; "." when unset or empty.
const std::string& dir_prefix() {
    // Static because a reference is returned; a local string would be gone by then.
    static const std::string dot = ".";
    // An empty prefix is the current directory too, never the root.
    return opt.dirprefix && !opt.dirprefix->empty() ? *opt.dirprefix : dot;
}

// A single path component that is safe to hand to the file system: "." and
// ".." are written escaped, so that no name steps out of its directory.
void component_guard(std::string& component) {
    if (component == ".")
        component = "%2E";
    else if (component == "..")
        component = "%2E%2E";
}

// The file part of a local name: never empty, never a directory step, never
// more than one component.
std::string local_file_part(std::string_view file) {
    std::string name(file.empty() ? std::string_view("index.html") : file);
#ifdef VRELT_HAVE_PARSEFILE
    if (opt.parsefile) {
        name = url_cut_suffixes(name);
        if (name.empty())
            name = "index.html";
    }
#endif
    if (name.find('/') != std::string::npos)
        name = slashes_escape(name);
    // Control bytes (a server's CR LF above all) never reach a file name.
    if (std::any_of(name.begin(), name.end(), control_byte))
        name = percent_escape_if(name, control_byte);
    component_guard(name);
    return name;
}

bool is_directory(const std::string& name) {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string url_cut_suffixes(std::string_view name) {
    return std::string(name.substr(0, name.find_first_of("#?;")));
}

std::string slashes_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2 * static_cast<size_t>(slash_count(text)));
    for (char c : text) {
        if (c == '/')
            out += "%2F";
        else
            out += c;
    }
    return out;
}

int64_t slash_count(std::string_view text) {
    int64_t n = 0;
    for (char c : text)
        n += (c == '/');
    return n;
}

std::string local_path_build(const url_record& u) {
    // Directory components, leading '/' and cut directories dropped.
    std::vector<std::string_view> components;
    std::string_view dir = u.dir;
    if (dir.starts_with('/'))
        dir.remove_prefix(1);
    while (!dir.empty()) {
        size_t slash = dir.find('/');
        components.push_back(dir.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        dir.remove_prefix(slash + 1);
    }
    // Directories are cut before the host is put in front, so the host directory is not counted.
    // With prefix "p", host "h", directory "a/b", file "c" and cutdirs 1 the name is "p/h/b/c".
    if (opt.cutdirs > 0) {
        size_t cut = std::min(components.size(), static_cast<size_t>(opt.cutdirs));
        components.erase(components.begin(), components.begin() + static_cast<ptrdiff_t>(cut));
    }

    // Declared outside the block because the components are views: the one for the host points
    // into this string until the loop below has finished.
    std::string host;
    if (opt.addhostdir) {
        // With simplehostcheck the name is used as written, which avoids the look-up.
        host = opt.simplehostcheck ? u.host : canonical_host_name(u.host);
        components.insert(components.begin(), host);
    }

    // Every component escaped and guarded; empty ones never reach the file
    // system. A host that did not come through the parser may hold '/': each
    // of its pieces is guarded on its own.
    std::string out;
    const std::string& prefix = dir_prefix();
    if (prefix != ".")
        out = prefix;
    for (std::string_view component : components) {
        // Encoding must come before the guard: the other way round, the '%' of a guarded "%2E%2E"
        // would be escaped again.
        std::string escaped = percent_encode(component);
        std::string_view rest = escaped;
        while (true) {
            size_t slash = rest.find('/');
            std::string piece(rest.substr(0, slash));
            component_guard(piece);
            if (!piece.empty()) {
                // The test avoids a doubled slash when the prefix already ends in one, as "/"
                // does.
                if (!out.empty() && out.back() != '/')
                    out += '/';
                out += piece;
            }
            if (slash == std::string_view::npos)
                break;
            rest.remove_prefix(slash + 1);
        }
    }
    if (!out.empty() && out.back() != '/')
        out += '/';
    out += local_file_part(u.file);
    return out;
}

std::string local_file_name(const url_record& u) {
    std::string name;
    if (opt.dirstruct) {
        name = local_path_build(u);
    } else {
        name = local_file_part(u.file);
        const std::string& prefix = dir_prefix();
        if (prefix != ".")
            name = prefix + "/" + name;
    }

    if ((opt.noclobber || opt.alwaysrest || opt.timestamping || opt.dirstruct) &&
        !is_directory(name))
        return name;
    return unique_name(name);
}

namespace {

bool name_taken(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0;
}

} // namespace

bool backups_rotate(const std::string& name) {
    const int n = opt.backups;
    // Anything but a regular file at the name is no copy to keep: the
    // download meets it as it stands.
    if (n < 1 || !regular_file_at(name))
        return true;
    // From the oldest down: each copy moves into a name that the step before
    // emptied (or, for the oldest, that holds a copy it drops). A step that
    // cannot be taken stops the rotation, so that no copy is renamed over one
    // that stayed.
    for (int i = n; i >= 1; --i) {
        const std::string from = i == 1 ? name : name + "." + std::to_string(i - 1);
        const std::string to = name + "." + std::to_string(i);
        if (!name_taken(from))
            continue;
        std::optional<std::string_view> refusal = rename_refusal(from);
        const std::string& refused = refusal ? from : to;
        if (!refusal)
            refusal = rename_refusal(to);
        if (refusal) {
            log_format(LEVEL_NOT_QUIET, "Cannot rotate %s to %s: %s: %.*s\n", from.c_str(),
                       to.c_str(), refused.c_str(), static_cast<int>(refusal->size()),
                       refusal->data());
        } else if (std::rename(from.c_str(), to.c_str()) != 0) {
            log_format(LEVEL_NOT_QUIET, "Cannot rotate %s to %s: %s\n", from.c_str(), to.c_str(),
                       std::strerror(errno));
        } else {
            continue;
        }
        local_write_failure_note();
        return false;
    }
    return true;
}

int parent_directories_make(const std::string& name) {
    size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return 0;
    std::string dir = name.substr(0, slash);
    if (dir.empty())
        return 0;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    // A file where the directory is needed stays: it may be a page of this
    // run that a path-info server also answers as a directory, or the user's
    // own. The document that needs the directory is the one that fails.
    if (directory_make_all(dir) != 0) {
        const int error = errno;
        log_format(LEVEL_NOT_QUIET, "%s: %s\n", dir.c_str(), std::strerror(error));
        errno = error;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Registry of saved files

namespace {
std::unordered_map<std::string, int>& downloaded_file_registry() {
    static std::unordered_map<std::string, int> registry;
    return registry;
}
} // namespace

int downloaded_file_note(download_mode mode, const std::string& file) {
    auto& registry = downloaded_file_registry();
    auto found = registry.find(file);
    // The first mode noted for a file stays: later calls return it and change nothing. A return of
    // 0 means the file was not known before this call, even if the call has just added it; a
    // look-up adds nothing.
    if (found != registry.end())
        return found->second;
    if (mode != DOWNLOADED_LOOKUP)
        registry.emplace(file, mode);
    return 0;
}

void downloaded_files_free() {
    auto& registry = downloaded_file_registry();
    registry.clear();
    // clear alone may keep the bucket array; rehash(0) asks for it to shrink as well.
    registry.rehash(0);
}

namespace {

// The text with its [start, end) written "<password>".
std::string password_replaced(std::string_view text, size_t start, size_t end) {
    // The character at end is kept, which is the '@' in every call. An empty password is also
    // shown as the placeholder.
    std::string shown(text.substr(0, start));
    shown += "<password>";
    shown.append(text.substr(end));
    return shown;
}

} // namespace

std::string url_text_password_hidden(std::string_view text) {
    // The authority after the first "//".
    std::size_t start = text.find("//");
    if (start != std::string_view::npos) {
        start += 2;
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view authority = text.substr(start, end - start);
        std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::size_t colon = authority.substr(0, at).find(':');
            if (colon != std::string_view::npos)
                return password_replaced(text, start + colon + 1, start + at);
        }
    }
    // The user information as the parser finds it, also behind a scheme
    // prefix without "//" ('http:user:secret@host').
    // Without a scheme the text may still be 'user:secret@host:port' (a proxy
    // setting, say): what stands between the first ':' and the last '@'
    // before the first '/' is hidden, even where the parser would read it
    // as a host and a directory.
    std::size_t n = scheme_prefix_length(text);
    if (n == 0) {
        std::string_view authority = text.substr(0, text.find('/'));
        std::size_t at = authority.rfind('@');
        // Only the text before the '@' is searched, so the colon of a port is not mistaken for the
        // start of a password: "u:p@h:3128" is shown as "u:<password>@h:3128", and "h:3128" is
        // returned unchanged.
        std::size_t colon = authority.substr(0, at == std::string_view::npos ? 0 : at).find(':');
        if (at == std::string_view::npos || colon == std::string_view::npos)
            return std::string(text);
        return password_replaced(text, colon + 1, at);
    }
    std::size_t info = user_info_length(text.substr(n));
    if (info == 0)
        return std::string(text);
    std::size_t colon = text.substr(n, info - 1).find(':');
    if (colon == std::string_view::npos)
        return std::string(text);
    // Both offsets are shifted by the prefix length n. In "http:u:p@h", n is 5, info 4 and colon
    // 1, so positions 7 up to 8 are replaced, just the "p".
    return password_replaced(text, n + colon + 1, n + info - 1);
}
