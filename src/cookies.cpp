// Cookies: Set-Cookie parsing, the store, the Cookie header and the cookie file.
#include "cookies.h"
#include "cookies-internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libpsl.h>
#include <sys/random.h>
#include <unistd.h>
#include <unordered_map>

#include "http-date.h"
#include "log.h"
#include "options.h"
#include "run-state.h"
#include "url.h"
#include "utils.h"

// Owns the cookies: each key "domain:port" leads to the first cookie of a chain, which owns the
// next one through `next`, while `prev` is a plain pointer back. Null until the first cookie is
// stored.
std::unique_ptr<cookie_chain_table> cookie_table;
// The time that expiry tests compare with. It is refreshed when a Set-Cookie header comes in, a
// Cookie header is built, or the file is loaded or saved; the functions below these use the value
// as they find it.
time_t cookies_now = 0;

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Printable ASCII without the blank and without the characters that delimit a pair. A byte from
// 0x80 up ends the name as a syntax error.
bool is_name_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x21 && u <= 0x7E && c != '"' && c != '=' && c != ';' && c != ',';
}

// The cookie file is line-based with fields separated by white space: a
// control byte (a line break above all) in any text of a cookie would let a
// server plant lines of its own in the next run's file, and would break the
// request line of the Cookie header. Domains and paths are single fields of
// the file, so they cannot hold a blank either.
bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast a byte of UTF-8 text could be negative and count as a control byte
        // where char is signed.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// A byte of a server's text as a message shows it: a control byte (the end
// of the text is a NUL) written "\xNN", so that it cannot act on the
// terminal or the log.
std::string character_shown(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
        return std::string(1, c);
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", u);
    return text;
}

bool field_text_ok(std::string_view text) {
    return !has_control_byte(text) && text.find(' ') == std::string_view::npos;
}

// A value that begins or ends with white space cannot be written to the
// cookie file: the loader takes white space there for the field separator
// and the line end. Such a cookie lives for the run only, as a session
// cookie does, rather than come back changed.
bool value_fits_file(std::string_view value) {
    return value.empty() || (!is_white(value.front()) && !is_white(value.back()));
}

bool cookie_texts_ok(const cookie& c) {
    // A value may hold blanks because it is the last field of a line and is read up to the line's
    // end. A blank in one of the other texts would shift the fields after it.
    return field_text_ok(c.domain) && field_text_ok(c.path) && field_text_ok(c.name) &&
           !has_control_byte(c.value);
}

std::string chain_key(std::string_view domain, int port) {
    std::string key;
    // 12 covers the colon and the longest int, 11 characters with its sign.
    key.reserve(domain.size() + 12);
    key.append(domain);
    key.push_back(':');
    key.append(std::to_string(port));
    return key;
}

// Every stored cookie under its identity (see identity_key), so that a twin
// is found at once however long its chain is. Kept in step with cookie_table.
std::unordered_map<std::string, cookie*> cookie_index;

// The chain key folded to lower case (chain keys ignore case), then the path
// and the name, which are compared exactly.
std::string identity_key(const cookie& c) {
    // Builds the identity that decides which stored cookie a new one replaces. The value is not
    // part of it, so a new value for the same domain, port, path and name takes the old one's
    // place.
    std::string key = chain_key(c.domain, c.port);
    // Folded before the path and name are added, because their case counts.
    std::transform(key.begin(), key.end(), key.begin(), ascii_lower);
    key.push_back('\0');
    // The length keeps path and name apart: path "/a" with name "bc" gives "2:/abc", path "/ab"
    // with name "c" gives "3:/abc". Without it the two would be one cookie.
    key.append(std::to_string(c.path.size())).push_back(':');
    key.append(c.path);
    key.append(c.name);
    return key;
}

// Puts the cookie in front of the chain whose first cookie `head` holds.
void chain_push_front(std::unique_ptr<cookie>& head, std::unique_ptr<cookie> c) {
    c->prev = nullptr;
    // The old chain has to move behind the new cookie before head is overwritten, or the
    // assignment to head would free it.
    c->next = std::move(head);
    if (c->next) {
        c->next->prev = c.get();
    }
    head = std::move(c);
}

// Takes the cookie out of the chain whose first cookie `head` holds and frees
// it.
void chain_unlink(std::unique_ptr<cookie>& head, cookie* p) {
    cookie* before = p->prev;
    // Noted first, because the assignment below destroys p.
    cookie* after = p->next.get();
    if (before) {
        // before->next owns p. The move empties p->next before p is freed, so the rest of the
        // chain survives and hangs on the cookie before.
        before->next = std::move(p->next);
    } else {
        // A cookie without a predecessor must be the head. If it is not, the store and the chain
        // disagree, and going on would free or lose the wrong cookies.
        if (head.get() != p) {
            log_format(LEVEL_ALWAYS, "%s: cookie chain of %s is inconsistent.\n", exec_name.c_str(),
                       p->domain.c_str());
            std::abort();
        }
        head = std::move(p->next);
    }
    if (after) {
        after->prev = before;
    }
}

// The head of the chain under the key, or nullptr.
std::unique_ptr<cookie>* chain_head(std::string_view key) {
    if (!cookie_table) {
        return nullptr;
    }
    return hashtab_lookup(*cookie_table, key);
}

// The expiry as asctime would show it, its line feed included.
std::string expiry_text(const cookie& c) {
    // A cookie that lasts for the session has no end worth showing.
    if (!c.permanent || c.expiry == COOKIE_EXPIRY_NEVER) {
        return "never\n";
    }
    struct tm tm {};
    char buffer[64];
    time_t t = c.expiry;
    // A time the calendar functions cannot express is shown as a plain number.
    if (!localtime_r(&t, &tm) ||
        std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y\n", &tm) == 0) {
        return std::to_string(static_cast<long long>(c.expiry)) + "\n";
    }
    return buffer;
}

// A host that is an address: cookies from it may name no other domain.
bool host_is_address(std::string_view host) {
    if (is_dotted_quad(host)) {
        return true;
    }
    // The address functions need text that ends in NUL, which a view does not promise.
    std::string text(host);
    in_addr address{};
    in6_addr address6{};
    // inet_aton also takes short and hexadecimal forms such as "127.1", which is_dotted_quad does
    // not recognise.
    return inet_aton(text.c_str(), &address) != 0 ||
           inet_pton(AF_INET6, text.c_str(), &address6) == 1;
}

// The domain, less a leading and a trailing '.', is a public suffix (co.uk,
// github.io, ...) under which unrelated sites live.
bool domain_is_public_suffix(std::string_view domain) {
    if (!domain.empty() && domain.front() == '.') {
        domain.remove_prefix(1);
    }
    if (!domain.empty() && domain.back() == '.') {
        domain.remove_suffix(1);
    }
    // The list is looked up in lower case, so that "CO.UK" is found like "co.uk".
    std::string lower(domain);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    const psl_ctx_t* psl = psl_builtin();
    if (!psl) {
        // Without a list nothing can be told apart: take every domain for one.
        return true;
    }
    return psl_is_public_suffix(psl, lower.c_str()) != 0;
}

// Decimal seconds since the epoch; none when the text does not begin with a
// digit. Too large a number gives the largest time.
std::optional<time_t> expiry_read(std::string_view text) {
    size_t i = 0;
    // Signs and leading blanks are refused as well; "12x" reads as 12, because reading stops at
    // the first other character.
    if (i == text.size() || text[i] < '0' || text[i] > '9') {
        return std::nullopt;
    }
    constexpr time_t max = std::numeric_limits<time_t>::max();
    time_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        int digit = text[i] - '0';
        // Tested before the multiplication, since signed overflow is undefined. Once value is the
        // largest time the test stays true, so further digits leave it there.
        if (value > (max - digit) / 10) {
            value = max;
        } else {
            value = value * 10 + digit;
        }
    }
    return value;
}

// now + seconds, kept within the range of time_t.
time_t expiry_after(time_t now, double seconds) {
    // Converting a double outside the range of time_t is undefined, so large values are caught
    // while still a double. Below 2^62 the sum with the present time fits in 64 bits. NaN would
    // pass both tests and has to be kept out by the caller.
    constexpr double limit = 4611686018427387904.0; // 2^62
    double whole = std::trunc(seconds);
    if (whole >= limit) {
        return COOKIE_EXPIRY_NEVER;
    }
    if (whole <= -limit) {
        return std::numeric_limits<time_t>::min();
    }
    return now + static_cast<time_t>(whole);
}

// Reads a stream line by line in blocks. A line longer than the limit is
// consumed whole and reported as too long, without its contents.
class line_reader {
  public:
    // The stream is borrowed: the reader neither closes it nor leaves its position at the line
    // last returned, since it reads 65,536 bytes ahead.
    explicit line_reader(FILE* stream) : stream_(stream), buffer_(65536) {}

    // The next line without its line feed; false at the end of the data.
    bool next(std::string& line, bool& too_long) {
        line.clear();
        too_long = false;
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                len_ = std::fread(buffer_.data(), 1, buffer_.size(), stream_);
                pos_ = 0;
                if (len_ == 0) {
                    if (std::ferror(stream_)) {
                        error_ = errno ? errno : EIO;
                    }
                    return any;
                }
            }
            any = true;
            const char* begin = buffer_.data() + pos_;
            const char* nl = static_cast<const char*>(std::memchr(begin, '\n', len_ - pos_));
            size_t chunk = nl ? static_cast<size_t>(nl - begin) : len_ - pos_;
            if (!too_long) {
                if (line.size() + chunk > COOKIE_FILE_LINE_MAX) {
                    too_long = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(begin, chunk);
                }
            }
            pos_ += chunk;
            if (nl) {
                ++pos_;
                return true;
            }
        }
    }

    // The errno value of a read that failed, else 0.
    int error() const { return error_; }

  private:
    FILE* stream_;
    std::vector<char> buffer_;
    int error_ = 0;
    size_t pos_ = 0;
    size_t len_ = 0;
};

// One line of a cookie file made into a cookie, or nullptr when the line is
// empty, a comment, malformed, expired or unsafe.
std::unique_ptr<cookie> cookie_from_line(std::string_view line) {
    size_t i = 0;
    auto skip_white = [&] {
        while (i < line.size() && is_white(line[i])) {
            ++i;
        }
    };
    skip_white();
    if (i == line.size() || line[i] == '#') {
        return nullptr;
    }
    // The fields are domain with an optional port, a flag, path, secure, expiry and name. The flag
    // is read past and not used.
    std::string_view fields[6];
    for (int f = 0; f < 6; ++f) {
        skip_white();
        // Fewer than six fields make the line malformed. A missing value is accepted and gives an
        // empty one.
        if (i == line.size()) {
            return nullptr;
        }
        size_t start = i;
        while (i < line.size() && !is_white(line[i])) {
            ++i;
        }
        fields[f] = line.substr(start, i - start);
    }
    skip_white();
    // Takes off trailing white space, including the carriage return of a file with CRLF line ends.
    size_t end = line.size();
    while (end > i && is_white(line[end - 1])) {
        --end;
    }
    std::string_view value = line.substr(i, end - i);

    auto c = cookie_new();
    c->name = fields[5];
    c->value = value;
    c->path = fields[2];
    c->secure = fields[3] == "TRUE";
    size_t colon = std::string_view::npos;
    // "example.com:8080" gives port 8080 and the colon at 11. Port 0 means that none was given,
    // and the usual port for the secure flag is taken.
    int port = domain_port_split(fields[0], &colon);
    if (port == 0) {
        port = c->secure ? 443 : 80;
    }
    c->port = port;
    c->domain = colon != std::string_view::npos ? fields[0].substr(0, colon) : fields[0];
    // An unreadable expiry becomes a time just past, so the next test rejects the line along with
    // the expired ones.
    c->expiry = expiry_read(fields[4]).value_or(cookies_now - 1);
    // A cookie whose expiry is this very second is still valid, as in cookie_matches.
    if (c->expiry < cookies_now || !cookie_texts_ok(*c)) {
        return nullptr;
    }
    c->permanent = 1;
    return c;
}

// Owns the descriptor of the temporary file until a stream takes it over; the owner then sets fd
// to -1 so that it is not closed twice.
struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A new file next to `file` (name of `file`, '.', 32 random hexadecimal
// digits), created exclusively with mode 0600. -1 with errno set on failure.
int temporary_file_create(const std::string& file, std::string& chosen) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[16];
        size_t got = 0;
        // getrandom may be interrupted or give fewer bytes than asked for, so it is called until
        // all 16 are there.
        while (got < sizeof random) {
            ssize_t n = getrandom(random + got, sizeof random - got, 0);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -1;
            }
            got += static_cast<size_t>(n);
        }
        chosen = file + "." + hex_lower(random, sizeof random);
        // O_EXCL makes open fail if the name exists, even as a symbolic link, so nothing already
        // there is written to. Mode 0600 keeps other users from reading the cookies.
        int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another attempt; any other failure is returned at
        // once with its errno.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

// Frees the chain in a loop. Each step takes the second cookie out of the first and then frees the
// first, whose next is empty by then. Left to the default, each cookie would destroy the next one
// recursively, and a long chain could exhaust the stack.
cookie::~cookie() {
    while (next) {
        next = std::move(next->next);
    }
}

// ---------------------------------------------------------------- the store

std::unique_ptr<cookie> cookie_new() {
    return std::make_unique<cookie>();
}

// Returns the first cookie of the chain, still owned by the store; the pointer may dangle after a
// later store, discard or cookies_free_all. The table ignores the case of the domain.
cookie* cookie_chain_lookup(std::string_view domain, int port) {
    auto* head = chain_head(chain_key(domain, port));
    return head ? head->get() : nullptr;
}

cookie* cookie_find_same(const cookie& c, cookie** previous) {
    if (previous) {
        *previous = nullptr;
    }
    // cookie_table can be reset from outside this unit. The pointers in the index would then
    // dangle, so they are dropped.
    if (!cookie_table) {
        cookie_index.clear();
        return nullptr;
    }
    // The index answers at once, without walking the chain.
    auto it = cookie_index.find(identity_key(c));
    if (it == cookie_index.end()) {
        return nullptr;
    }
    if (previous) {
        *previous = it->second->prev;
    }
    return it->second;
}

// Takes ownership and makes the cookie the first of its chain. An existing cookie with the same
// identity goes first, so a chain holds no two with the same path and name.
void cookie_store(std::unique_ptr<cookie> c) {
    if (!cookie_table) {
        cookie_table = std::make_unique<cookie_chain_table>(
            hashtab_new_text_keys_nocase<std::unique_ptr<cookie>>(0));
        cookie_index.clear();
    }
    // The pointer and both keys are taken now, because c is empty after the move.
    cookie* stored = c.get();
    std::string key = chain_key(c->domain, c->port);
    std::string identity = identity_key(*c);
    if (auto* head = hashtab_lookup(*cookie_table, key)) {
        // The twin goes; the new cookie is first of the chain in any case.
        auto it = cookie_index.find(identity);
        if (it != cookie_index.end()) {
            cookie* twin = it->second;
            // The index entry goes before chain_unlink frees the cookie it points to. The chain
            // may be empty for a moment, but its key can stay, since the new cookie fills it right
            // away.
            cookie_index.erase(it);
            chain_unlink(*head, twin);
            log_debug("Deleted old cookie (to be replaced.)\n");
        }
        chain_push_front(*head, std::move(c));
    } else {
        c->prev = nullptr;
        hashtab_store(*cookie_table, std::move(key), std::move(c));
    }
    // Written last, when the cookie is in the store.
    cookie_index[std::move(identity)] = stored;
    // Tested here so that the expiry is not formatted when nothing would be logged.
    if (opt.debug) {
        log_debug("\nStored cookie %s %d %s %s %d %s %s %s\n", stored->domain.c_str(), stored->port,
                  stored->path.c_str(), stored->permanent ? "permanent" : "nonpermanent",
                  stored->secure, expiry_text(*stored).c_str(), stored->name.c_str(),
                  stored->value.c_str());
    }
}

void cookie_discard_same(const cookie& c) {
    if (!cookie_table || hashtab_entry_count(*cookie_table) == 0) {
        return;
    }
    // c is a separate cookie that only describes which stored one to remove; its value and expiry
    // do not matter.
    auto it = cookie_index.find(identity_key(c));
    if (it == cookie_index.end()) {
        return;
    }
    cookie* twin = it->second;
    std::string key = chain_key(c.domain, c.port);
    auto* head = hashtab_lookup(*cookie_table, key);
    // An indexed cookie without its chain means that index and table have come apart, so the
    // program stops.
    if (!head) {
        log_format(LEVEL_ALWAYS, "%s: cookie chain %s vanished from the store.\n",
                   exec_name.c_str(), key.c_str());
        std::abort();
    }
    cookie_index.erase(it);
    chain_unlink(*head, twin);
    if (!*head) {
        // That was the only cookie of the chain: its key goes too.
        hashtab_erase(*cookie_table, key);
    }
    log_debug("Discarded old cookie.\n");
}

// ---------------------------------------------------------------- Set-Cookie

int cookie_set_attribute(cookie& c, std::string_view name, std::optional<std::string_view> value) {
    // Applies one pair of a Set-Cookie header; 0 rejects the whole cookie. An empty name marks a
    // cookie that has not had its first pair yet.
    if (c.name.empty()) {
        // The first pair is the cookie itself, whatever its name.
        if (!value || has_control_byte(*value)) {
            return 0;
        }
        c.name = name;
        c.value = *value;
        return 1;
    }
    auto is = [&](std::string_view attribute) { return equal_nocase(name, attribute); };
    if (is("domain") || is("path")) {
        // A domain or path without text is an error, not a request for the default.
        if (!value || value->empty() || has_control_byte(*value)) {
            return 0;
        }
        (is("domain") ? c.domain : c.path) = *value;
        return 1;
    }
    if (is("expires")) {
        if (!value || value->empty()) {
            return 0;
        }
        // A date that cannot be read leaves the cookie as it was and is no error.
        if (std::optional<time_t> t = http_date_parse(*value)) {
            c.permanent = 1;
            c.expiry = *t;
        }
        // A date in the past is how a server deletes a cookie. set_cookie_header_handler then
        // discards the stored twin instead of storing this one.
        if (c.expiry < cookies_now) {
            c.discard_requested = 1;
        }
        return 1;
    }
    if (is("max-age")) {
        if (!value || value->empty()) {
            return 0;
        }
        // strtod needs text that ends in NUL.
        std::string text(*value);
        double seconds = -1.0;
        char* end = nullptr;
        double read = std::strtod(text.c_str(), &end);
        if (end != text.c_str()) {
            seconds = read;
        }
        // -1 stands for "no number read", so text without a number, a plain -1 and NaN are all
        // refused. NaN must not reach expiry_after.
        if (seconds == -1.0 || std::isnan(seconds)) {
            return 0;
        }
        c.permanent = 1;
        // This overwrites what an earlier "expires" set, and a later readable one overwrites this:
        // the last of the two in the header counts.
        c.expiry = expiry_after(cookies_now, seconds);
        if (seconds == 0) {
            c.discard_requested = 1;
        }
        return 1;
    }
    if (is("secure")) {
        c.secure = 1;
        return 1;
    }
    // Unknown attributes are accepted and ignored, so that one of them does not cost the whole
    // cookie.
    return 1;
}

std::unique_ptr<cookie> set_cookie_parse(std::string_view text) {
    // The value ends at a NUL byte, as any text would.
    text = text.substr(0, text.find('\0'));
    auto c = cookie_new();
    size_t i = 0;
    auto at = [&](size_t k) { return k < text.size() ? text[k] : '\0'; };
    char ch = at(0);
    bool premature = text.empty();
    auto advance = [&] { ch = at(++i); };
    // Advancing onto the end of the text is a premature end.
    auto advance_non_end = [&] {
        advance();
        if (ch == '\0') {
            premature = true;
        }
    };
    constexpr size_t none = std::string_view::npos;
    size_t name_b = none, name_e = none, value_b = none, value_e = none;
    bool value_absent = false;
    set_cookie_state state = SETCOOKIE_BEFORE_NAME;

    while (!premature && state != SETCOOKIE_FINISHED && state != SETCOOKIE_FAILED) {
        switch (state) {
        case SETCOOKIE_BEFORE_NAME:
            if (is_white(ch)) {
                advance_non_end();
            } else if (is_name_char(ch)) {
                name_b = i;
                advance();
                state = SETCOOKIE_IN_NAME;
            } else {
                state = SETCOOKIE_FAILED;
            }
            break;
        case SETCOOKIE_IN_NAME:
            if (is_name_char(ch)) {
                advance();
            } else if (ch == '\0' || ch == ';' || ch == '=' || is_white(ch)) {
                name_e = i;
                state = SETCOOKIE_AFTER_NAME;
            } else {
                state = SETCOOKIE_FAILED;
            }
            break;
        case SETCOOKIE_AFTER_NAME:
            if (is_white(ch)) {
                advance();
            } else if (ch == '\0' || ch == ';') {
                value_absent = true;
                state = SETCOOKIE_PAIR_DONE;
            } else if (ch == '=') {
                advance();
                state = SETCOOKIE_BEFORE_VALUE;
            } else {
                state = SETCOOKIE_FAILED;
            }
            break;
        case SETCOOKIE_BEFORE_VALUE:
            if (is_white(ch)) {
                advance();
            } else if (ch == '"') {
                value_b = i + 1;
                advance_non_end();
                state = SETCOOKIE_IN_QUOTES;
            } else if (ch == '\0' || ch == ';') {
                value_b = value_e = i;
                state = SETCOOKIE_PAIR_DONE;
            } else {
                value_b = i;
                value_e = none;
                state = SETCOOKIE_IN_VALUE;
            }
            break;
        case SETCOOKIE_IN_VALUE:
            if (ch == '\0' || ch == ';') {
                if (value_e == none) {
                    value_e = i;
                }
                state = SETCOOKIE_PAIR_DONE;
            } else if (is_white(ch)) {
                value_e = i;
                advance();
                state = SETCOOKIE_VALUE_BLANKS;
            } else {
                value_e = none;
                advance();
            }
            break;
        case SETCOOKIE_VALUE_BLANKS:
            if (is_white(ch)) {
                advance();
            } else {
                state = SETCOOKIE_IN_VALUE;
            }
            break;
        case SETCOOKIE_IN_QUOTES:
            if (ch == '"') {
                value_e = i;
                advance();
                state = SETCOOKIE_AFTER_QUOTES;
            } else {
                advance_non_end();
            }
            break;
        case SETCOOKIE_AFTER_QUOTES:
            if (ch == '\0' || ch == ';') {
                state = SETCOOKIE_PAIR_DONE;
            } else if (is_white(ch)) {
                advance();
            } else {
                state = SETCOOKIE_FAILED;
            }
            break;
        case SETCOOKIE_PAIR_DONE: {
            std::string_view name = text.substr(name_b, name_e - name_b);
            std::optional<std::string_view> value;
            if (!value_absent) {
                value = text.substr(value_b, value_e - value_b);
            }
            if (!cookie_set_attribute(*c, name, value)) {
                log_format(LEVEL_NOT_QUIET, "Error in Set-Cookie, field `%.*s'\n",
                           static_cast<int>(name.size()), name.data());
                state = SETCOOKIE_FAILED;
                break;
            }
            if (ch != '\0') {
                advance();
            }
            state = ch == '\0' ? SETCOOKIE_FINISHED : SETCOOKIE_BEFORE_NAME;
            name_b = name_e = value_b = value_e = none;
            value_absent = false;
            break;
        }
        case SETCOOKIE_FINISHED:
        case SETCOOKIE_FAILED:
            break;
        }
    }
    if (premature) {
        log_format(LEVEL_NOT_QUIET, "Syntax error in Set-Cookie: premature end of string.\n");
        return nullptr;
    }
    if (state == SETCOOKIE_FAILED) {
        log_format(LEVEL_NOT_QUIET, "Syntax error in Set-Cookie at character `%s'.\n",
                   character_shown(ch).c_str());
        return nullptr;
    }
    return c;
}

int is_dotted_quad(std::string_view text) {
    int runs = 0;
    size_t i = 0;
    for (;;) {
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        if (i == start) {
            return 0;
        }
        ++runs;
        if (i == text.size()) {
            return runs == 4;
        }
        if (text[i] != '.' || runs == 4) {
            return 0;
        }
        ++i;
    }
}

int cookie_domain_ok(std::string_view domain, std::string_view host) {
    // The numbers in the debug log show how many of the tests the domain got through.
    log_debug("cdm: 1");
    // An address names only itself; and a host that is an address has no
    // domain around it.
    if (is_dotted_quad(domain) || host_is_address(host)) {
        return domain == host;
    }
    // Otherwise a site could set a cookie for ".co.uk" and have it sent to unrelated sites.
    if (domain_is_public_suffix(domain)) {
        return 0;
    }
    log_debug(" 2");
    // A dot at either end does not count as one inside: ".com" leaves "com" and is refused,
    // ".example.com" leaves "example.com" and goes on.
    std::string_view inner = domain;
    if (!inner.empty() && inner.front() == '.') {
        inner.remove_prefix(1);
    }
    if (!inner.empty() && inner.back() == '.') {
        inner.remove_suffix(1);
    }
    if (inner.empty() || inner.find('.') == std::string_view::npos) {
        return 0;
    }
    log_debug(" 3");
    if (equal_nocase(domain, host)) {
        return 1;
    }
    log_debug(" 4");
    // Without a leading dot a domain names one host only, and that comparison has just failed.
    if (domain.front() != '.') {
        return 0;
    }
    log_debug(" 5");
    // Also keeps the subtraction of the sizes below from wrapping around.
    if (host.size() <= domain.size()) {
        return 0;
    }
    log_debug(" 6");
    std::string_view ending = host.substr(host.size() - domain.size());
    if (!equal_nocase(ending, domain)) {
        return 0;
    }
    log_debug(" 7");
    if (host.substr(0, host.size() - domain.size()).find('.') != std::string_view::npos) {
        return 0;
    }
    log_debug(" 8");
    return 1;
}

// A page may set cookies only for a path that its own path begins with: "/shop/cart" may use
// "/shop" but not "/admin". The result is the length of that prefix, so any match is non-zero.
int cookie_path_ok(std::string_view cookie_path, std::string_view request_path) {
    return path_prefix_length(request_path, cookie_path);
}

int set_cookie_header_handler(std::string_view value, void* target) {
    // The target has to be the url_record of the request that the header answers.
    const auto& u = *static_cast<const url_record*>(target);
    // Set before parsing, because max-age counts from it and expires is compared with it.
    cookies_now = std::time(nullptr);
    auto c = set_cookie_parse(value);
    // A refused cookie still returns 1, as each path here does; the refusal shows only in the log.
    if (!c) {
        return 1;
    }
    if (c->domain.empty()) {
        // A default domain has no leading dot, so the cookie goes back to this host alone.
        c->domain = u.host;
    } else if (!cookie_domain_ok(c->domain, u.host)) {
        log_debug("Attempt to fake the domain: %s, %s\n", c->domain.c_str(), u.host.c_str());
        return 1;
    }
    if (c->path.empty()) {
        // The default is the whole path of the request, not its directory.
        c->path = u.path;
    } else if (!cookie_path_ok(c->path, u.path)) {
        log_debug("Attempt to fake the path: %s, %s\n", c->path.c_str(), u.path.c_str());
        return 1;
    }
    // Comes after the defaults are filled in, so a host or path taken from the address is tested
    // as well.
    if (!cookie_texts_ok(*c)) {
        log_debug("Cookie for %s refused: control character or blank in its domain or path.\n",
                  c->domain.c_str());
        return 1;
    }
    c->port = u.port;
    if (c->discard_requested) {
        cookie_discard_same(*c);
    } else {
        cookie_store(std::move(c));
    }
    return 1;
}

// ---------------------------------------------------------------- Cookie header

int count_char(std::string_view text, char c) {
    return static_cast<int>(std::count(text.begin(), text.end(), c));
}

std::vector<cookie*> cookie_chains_for_host(std::string_view host, int port) {
    std::vector<cookie*> chains;
    if (!cookie_table) {
        return chains;
    }
    // The key of every tail of the host is a suffix of the host's own key:
    // each is looked up in place with a hash taken in one pass, so that a
    // host of many dots costs time in proportion to its length.
    const std::string key = chain_key(host, port);
    const std::vector<uint32_t> hashes = text_hash_nocase_suffixes(key);
    const std::string_view keys = key;
    auto lookup = [&](size_t pos) -> cookie* {
        std::unique_ptr<cookie>* head =
            hashtab_lookup_hashed(*cookie_table, keys.substr(pos), hashes[pos]);
        return head ? head->get() : nullptr;
    };
    if (cookie* c = lookup(0)) {
        chains.push_back(c);
    }
    int dots = count_char(host, '.');
    size_t pos = 0;
    for (int d = 0; d + 1 < dots; ++d) {
        pos = host.find('.', pos);
        if (cookie* c = lookup(pos)) {
            chains.push_back(c);
        }
        ++pos;
    }
    return chains;
}

// The length doubles as the answer: prefix "/foo" of "/foo/bar" gives 4. An empty prefix gives 0
// and so counts as no match.
int path_prefix_length(std::string_view path, std::string_view prefix) {
    return path.starts_with(prefix) ? static_cast<int>(prefix.size()) : 0;
}

// Relies on cookies_now being current, which cookie_header_build sees to. path_goodness is written
// only on a match.
int cookie_matches(const cookie& c, std::string_view path, bool secure, int* path_goodness) {
    if (c.expiry < cookies_now) {
        return 0;
    }
    // A secure cookie goes over secure connections only; one without the flag goes over both
    // kinds.
    if (c.secure && !secure) {
        return 0;
    }
    int length = path_prefix_length(path, c.path);
    if (length == 0) {
        return 0;
    }
    if (path_goodness) {
        *path_goodness = length;
    }
    return 1;
}

// The order itself has no meaning; it serves to bring equal pairs side by side for
// cookie_drop_duplicates.
bool cookie_order_by_name_value(const weighted_cookie& a, const weighted_cookie& b) {
    int n = a.cookie->name.compare(b.cookie->name);
    if (n != 0) {
        return n < 0;
    }
    return a.cookie->value < b.cookie->value;
}

// The longer domain comes first, and among equal ones the longer path, so the most specific cookie
// leads the header.
bool cookie_order_by_goodness(const weighted_cookie& a, const weighted_cookie& b) {
    if (a.domain_goodness != b.domain_goodness) {
        return a.domain_goodness > b.domain_goodness;
    }
    return a.path_goodness > b.path_goodness;
}

size_t cookie_drop_duplicates(std::vector<weighted_cookie>& entries) {
    // The stable sort keeps equal pairs in the order they were collected, from the exact host
    // outwards, so the one that stays comes from the widest domain.
    std::stable_sort(entries.begin(), entries.end(), cookie_order_by_name_value);
    // Of a run with the same name and value the last one stays.
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        bool same_as_next = i + 1 < entries.size() &&
                            entries[i].cookie->name == entries[i + 1].cookie->name &&
                            entries[i].cookie->value == entries[i + 1].cookie->value;
        if (!same_as_next) {
            // kept is never ahead of i, so an entry is not overwritten before it was read.
            entries[kept++] = entries[i];
        }
    }
    entries.resize(kept);
    return kept;
}

std::optional<std::string> cookie_header_build(std::string_view host, int port,
                                               std::string_view path, bool secure) {
    // The plain pointers stay valid because nothing is stored or discarded while the header is
    // built.
    std::vector<cookie*> chains = cookie_chains_for_host(host, port);
    if (chains.empty()) {
        return std::nullopt;
    }
    // Has to come before the matching below, which drops expired cookies by it.
    cookies_now = std::time(nullptr);
    std::vector<weighted_cookie> entries;
    for (const cookie* chain : chains) {
        for (const cookie* c = chain; c; c = c->next.get()) {
            int path_goodness = 0;
            if (cookie_matches(*c, path, secure, &path_goodness)) {
                entries.push_back({c, static_cast<int>(c->domain.size()), path_goodness});
            }
        }
    }
    if (entries.empty()) {
        return std::nullopt;
    }
    // Dropping duplicates first leaves the entries sorted by name, and the stable sort after it
    // keeps that order among equally specific ones.
    cookie_drop_duplicates(entries);
    std::stable_sort(entries.begin(), entries.end(), cookie_order_by_goodness);

    // "Cookie: " is 8 bytes and the line end 2. Each pair then counts its '=' and a "; ", which
    // the last one lacks, so the reservation is 2 bytes more than needed.
    size_t size = 8 + 2;
    for (const auto& e : entries) {
        size += e.cookie->name.size() + 1 + e.cookie->value.size() + 2;
    }
    std::string header;
    header.reserve(size);
    header.append("Cookie: ");
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            header.append("; ");
        }
        header.append(entries[i].cookie->name);
        header.push_back('=');
        header.append(entries[i].cookie->value);
    }
    // The line end is part of the result, so it goes into the request as it is.
    header.append("\r\n");
    return header;
}

// ---------------------------------------------------------------- cookie file

int domain_port_split(std::string_view field, size_t* colon) {
    // The last ':', since a domain read without a port keeps its ':' and is
    // saved with ':' and the port behind it: read from the first ':', such a
    // field would grow by another port at every save.
    size_t c = field.rfind(':');
    if (c == std::string_view::npos) {
        return 0;
    }
    int port = 0;
    for (size_t i = c + 1; i < field.size(); ++i) {
        char ch = field[i];
        if (ch < '0' || ch > '9') {
            return 0;
        }
        int digit = ch - '0';
        port = port > (std::numeric_limits<int>::max() - digit) / 10
                   ? std::numeric_limits<int>::max()
                   : port * 10 + digit;
    }
    if (colon) {
        *colon = c;
    }
    return port;
}

void cookies_load(const std::string& file) {
    FILE* stream = std::fopen(file.c_str(), "rb");
    if (!stream) {
        log_format(LEVEL_NOT_QUIET, "Cannot open cookies file `%s': %s\n", file.c_str(),
                   std::strerror(errno));
        return;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> owner(stream, std::fclose);
    cookies_now = std::time(nullptr);
    line_reader reader(stream);
    std::string line;
    bool too_long = false;
    while (reader.next(line, too_long)) {
        if (too_long) {
            continue;
        }
        if (auto c = cookie_from_line(line)) {
            cookie_store(std::move(c));
        }
    }
    // A directory opens as any file and fails at its first read.
    if (reader.error() != 0) {
        log_format(LEVEL_NOT_QUIET, "Cannot read cookies file `%s': %s\n", file.c_str(),
                   std::strerror(reader.error()));
    }
}

int cookie_chain_save(const std::string& key, const cookie* first, FILE* stream) {
    const char* dot = (!key.empty() && key.front() == '.') ? "TRUE" : "FALSE";
    std::string line;
    for (const cookie* c = first; c; c = c->next.get()) {
        if (!c->permanent || c->expiry < cookies_now || !value_fits_file(c->value)) {
            continue;
        }
        line.clear();
        line.append(key).push_back('\t');
        line.append(dot).push_back('\t');
        line.append(c->path).push_back('\t');
        line.append(c->secure ? "TRUE" : "FALSE").push_back('\t');
        line.append(std::to_string(static_cast<unsigned long long>(c->expiry))).push_back('\t');
        line.append(c->name).push_back('\t');
        line.append(c->value).push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stream);
        if (std::ferror(stream)) {
            return 1;
        }
    }
    return 0;
}

namespace {

// Writes the store's lasting cookies, after the three header lines, and
// flushes them; `file` names the cookie file in messages. False (reported)
// when a write failed.
bool cookie_lines_write(FILE* stream, const std::string& file) {
    std::string head = "# HTTP cookie file.\n# Generated by Vrelt on " + date_time_text() +
                       ".\n# Edit at your own risk.\n\n";
    errno = 0;
    std::fwrite(head.data(), 1, head.size(), stream);
    if (!std::ferror(stream)) {
        hashtab_each(*cookie_table, [&](const std::string& key, std::unique_ptr<cookie>& first) {
            return cookie_chain_save(key, first.get(), stream) != 0;
        });
    }
    if (!std::ferror(stream) && std::fflush(stream) == 0) {
        return true;
    }
    log_format(LEVEL_NOT_QUIET, "Error writing to `%s': %s\n", file.c_str(),
               std::strerror(errno ? errno : EIO));
    return false;
}

// Closes the stream of the cookie file, whose lines were `written` whole;
// whether they still are: a close that fails after them is reported.
bool cookie_stream_close(FILE* stream, const std::string& file, bool written) {
    if (std::fclose(stream) == 0 || !written) {
        return written;
    }
    log_format(LEVEL_NOT_QUIET, "Error closing `%s': %s\n", file.c_str(), std::strerror(errno));
    return false;
}

// Saves into a new file beside `target` (a regular file, or nothing yet),
// renamed over it only once everything was written and synced.
bool cookies_replace(const std::string& target, const std::string& file) {
    std::string temporary;
    fd_closer fd{temporary_file_create(target, temporary)};
    FILE* stream = fd.fd >= 0 ? ::fdopen(fd.fd, "wb") : nullptr;
    if (!stream) {
        int error = errno;
        if (fd.fd >= 0) {
            ::unlink(temporary.c_str());
        }
        log_format(LEVEL_NOT_QUIET, "Cannot open cookies file `%s': %s\n", file.c_str(),
                   std::strerror(error));
        return false;
    }
    fd.fd = -1; // the stream owns it now
    bool written = cookie_lines_write(stream, file);
    if (written && ::fsync(::fileno(stream)) != 0) {
        written = false;
        log_format(LEVEL_NOT_QUIET, "Error writing to `%s': %s\n", file.c_str(),
                   std::strerror(errno));
    }
    written = cookie_stream_close(stream, file, written);
    if (written && std::rename(temporary.c_str(), target.c_str()) != 0) {
        written = false;
        log_format(LEVEL_NOT_QUIET, "Cannot rename `%s' to `%s': %s\n", temporary.c_str(),
                   target.c_str(), std::strerror(errno));
    }
    if (!written) {
        ::unlink(temporary.c_str());
    }
    return written;
}

// Saves into `target` itself, which is no regular file (a device, a FIFO, a
// terminal): opened and written where it stands. A FIFO waits for its reader.
bool cookies_write_in_place(const std::string& target, const std::string& file) {
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    FILE* stream = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!stream) {
        int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        log_format(LEVEL_NOT_QUIET, "Cannot open cookies file `%s': %s\n", file.c_str(),
                   std::strerror(error));
        return false;
    }
    return cookie_stream_close(stream, file, cookie_lines_write(stream, file));
}

} // namespace

void cookies_save(const std::string& file) {
    if (!cookie_table || hashtab_entry_count(*cookie_table) == 0) {
        return;
    }
    log_debug("Saving cookies to %s.\n", file.c_str());
    cookies_now = std::time(nullptr);

    // The user named the file: a symbolic link there leads to the file meant,
    // which is then saved as any file at that name would be. A rename
    // replaces only a regular file; anything else is written where it
    // stands, so that a device stays a device and a FIFO a FIFO.
    std::optional<std::string> target = symbolic_link_follow(file);
    bool saved = false;
    if (!target) {
        log_format(LEVEL_NOT_QUIET, "Cannot open cookies file `%s': %s\n", file.c_str(),
                   std::strerror(errno));
    } else if (rename_refusal(*target)) {
        saved = cookies_write_in_place(*target, file);
    } else {
        saved = cookies_replace(*target, file);
    }
    if (!saved) {
        local_write_failure_note();
        return;
    }
    log_debug("Done saving cookies.\n");
}

void cookies_free_all() {
    // The index holds plain pointers into the table, so the two are emptied together.
    cookie_index.clear();
    cookie_table.reset();
}
