// Internals of the cookie store exported for its tests: the cookie record and
// its chains, the Set-Cookie parser's pieces, the matching and sorting helpers
// of the Cookie header and the cookie file's helpers.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cookies.h"
#include "hash.h"

struct url_record;

// The expiry of a cookie that never expires (one that came without Expires
// or Max-Age lives for the run only and is never saved).
constexpr time_t COOKIE_EXPIRY_NEVER = std::numeric_limits<time_t>::max();

// The longest line of a cookie file that is read; a longer one is skipped
// whole.
constexpr size_t COOKIE_FILE_LINE_MAX = size_t{2} << 20;

struct cookie {
    std::string domain; // Domain attribute as written, or the request host; empty until set
    int port = 80;      // port of the request URL, or read from the cookie file
    std::string path;   // path prefix for which the cookie is sent; empty until set
    int secure = 0;     // send only over an SSL connection
    int permanent = 0;  // has an expiry from Expires, Max-Age or the cookie file
    time_t expiry = COOKIE_EXPIRY_NEVER; // seconds since the epoch
    int discard_requested = 0;           // the server asked to delete the cookie
    std::string name;
    std::string value;
    std::unique_ptr<cookie> next; // next cookie of the same chain
    cookie* prev = nullptr;       // cookie before it in its chain (not owned), or none

    cookie() = default;
    cookie(const cookie&) = delete;
    cookie& operator=(const cookie&) = delete;
    // Frees the rest of the chain without recursion, however long it is.
    ~cookie();
};

using cookie_chain_table = text_hashtab<std::unique_ptr<cookie>>;

// The store: none until the first cookie is stored.
extern std::unique_ptr<cookie_chain_table> cookie_table;
// The time against which one entry point compares expiry times.
extern time_t cookies_now;

enum set_cookie_state {
    SETCOOKIE_BEFORE_NAME,
    SETCOOKIE_IN_NAME,
    SETCOOKIE_AFTER_NAME,
    SETCOOKIE_BEFORE_VALUE,
    SETCOOKIE_IN_VALUE,
    SETCOOKIE_VALUE_BLANKS,
    SETCOOKIE_IN_QUOTES,
    SETCOOKIE_AFTER_QUOTES,
    SETCOOKIE_PAIR_DONE,
    SETCOOKIE_FINISHED,
    SETCOOKIE_FAILED
};

// ---------------------------------------------------------------- the store

// A new cookie: port 80, expiry never, everything else empty.
std::unique_ptr<cookie> cookie_new();
// The first cookie of the chain under "domain:port" (case ignored), or nullptr.
cookie* cookie_chain_lookup(std::string_view domain, int port);
// The stored cookie of c's chain with c's path and name (exact comparison), or
// nullptr; `previous` (optional) receives the cookie before it in the chain,
// or nullptr when it is first or nothing was found.
cookie* cookie_find_same(const cookie& c, cookie** previous);
// Enters the cookie, replacing a stored twin (same key, path and name); it
// becomes the first of its chain.
void cookie_store(std::unique_ptr<cookie> c);
// Removes and frees the stored twin of c; c itself stays with the caller.
void cookie_discard_same(const cookie& c);

// ---------------------------------------------------------------- Set-Cookie

// Applies one name=value pair of a Set-Cookie value: the first pair is the
// cookie's name and value, later ones are attributes. `value` is none when the
// pair had no '='. 1 when the pair was applied or ignored, 0 when refused.
int cookie_set_attribute(cookie& c, std::string_view name, std::optional<std::string_view> value);
// The cookie a Set-Cookie value describes, or nullptr after a syntax error or
// a refused pair (a message has then been written).
std::unique_ptr<cookie> set_cookie_parse(std::string_view text);
// 1 when the text is four runs of decimal digits separated by single dots.
int is_dotted_quad(std::string_view text);
// 1 when a cookie with this domain may be accepted from this host.
int cookie_domain_ok(std::string_view domain, std::string_view host);
// The length of the cookie path when the request path begins with it, else 0.
int cookie_path_ok(std::string_view cookie_path, std::string_view request_path);

// ---------------------------------------------------------------- Cookie header

// One cookie chosen for a Cookie header.
struct weighted_cookie {
    const ::cookie* cookie = nullptr; // not owned
    int domain_goodness = 0;          // length of the cookie's domain
    int path_goodness = 0;            // length of the cookie's path
};

int count_char(std::string_view text, char c);
// The chains that may hold cookies for the host and port: its own key first,
// then the tails of the host from its first dot on, longest first, never the
// top label alone.
std::vector<cookie*> cookie_chains_for_host(std::string_view host, int port);
// The prefix's length when the path begins with it (case kept), else 0.
int path_prefix_length(std::string_view path, std::string_view prefix);
// 1 when the cookie may be sent for the request path over a connection that
// is (or is not) secure; the path goodness is then stored when asked for.
int cookie_matches(const cookie& c, std::string_view path, bool secure, int* path_goodness);
// Orderings for the sort: by name, then value (bytes); the larger domain
// goodness first, then the larger path goodness.
bool cookie_order_by_name_value(const weighted_cookie& a, const weighted_cookie& b);
bool cookie_order_by_goodness(const weighted_cookie& a, const weighted_cookie& b);
// Sorts the entries by name and value and keeps one of each run with the same
// name and value; returns the new length.
size_t cookie_drop_duplicates(std::vector<weighted_cookie>& entries);

// ---------------------------------------------------------------- cookie file

// The port after the first ':' of a cookie file's first field (0 for none);
// `colon` receives the position of the ':' when the field holds a usable port
// part (only digits after it).
int domain_port_split(std::string_view field, size_t* colon);
// Writes the lasting cookies of one chain; 1 after a write error, else 0.
int cookie_chain_save(const std::string& key, const cookie* first, FILE* stream);
