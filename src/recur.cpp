#include "recur.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "convert.h"
#include "hash.h"
#include "log.h"
#include "main.h"
#include "options.h"
#include "recur-internal.h"
#include "retr.h"
#include "url.h"
#include "utils.h"

// ---------------------------------------------------------------- robots.txt

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

// Whether a (lower-cased) User-agent value names this program.
bool agent_named(const std::string& value, const std::string& full, const std::string& product) {
    if (value == "*")
        return true;
    if (has_wildcards(value)) {
        const std::string& name = value.find('/') != std::string::npos ? full : product;
        return fnmatch(value.c_str(), name.c_str(), 0) == 0;
    }
    return full.find(value) != std::string::npos;
}

// The value of a field: after the ':' and white space, cut before the first
// blank followed by '#' or by the end, with the white space before it.
std::string_view field_value(std::string_view rest) {
    size_t i = 0;
    while (i < rest.size() && is_white(rest[i]))
        ++i;
    rest.remove_prefix(i);
    for (size_t k = 0; k < rest.size(); ++k) {
        if (is_blank(rest[k]) && (k + 1 == rest.size() || rest[k + 1] == '#')) {
            rest = rest.substr(0, k);
            break;
        }
    }
    while (!rest.empty() && is_white(rest.back()))
        rest.remove_suffix(1);
    return rest;
}

struct robots_reader {
    std::string full;
    std::string product;
    robots_rules rules;
    bool applies = true;      // lines before any User-agent line apply to all
    bool after_agent = false; // the last field line was a User-agent line

    void line(std::string_view line);
};

void robots_reader::line(std::string_view text) {
    if (opt.debug)
        log_debug("Line: %s\n", std::string(text).c_str());
    size_t start = 0;
    while (start < text.size() && is_white(text[start]))
        ++start;
    size_t colon = text.find(':', start);
    if (start == text.size() || colon == std::string_view::npos) {
        log_debug("(chucked out)\n");
        return;
    }
    std::string_view name = text.substr(start, colon - start);
    std::string_view value = field_value(text.substr(colon + 1));
    if (equal_nocase(name, "User-agent")) {
        // A run of User-agent lines heads one group: any of them may name us.
        bool named = agent_named(lowered(value), full, product);
        applies = after_agent ? (applies || named) : named;
        after_agent = true;
        return;
    }
    after_agent = false;
    if (!applies) {
        log_debug("(chucking out since it is not applicable for Vrelt)\n");
        return;
    }
    if (!equal_nocase(name, "Disallow")) {
        log_debug("(chucked out)\n");
        return;
    }
    if (value.empty())
        rules.clear();
    else
        rules.emplace_back(value);
}

text_hashtab<robots_rules>& robots_store() {
    static text_hashtab<robots_rules> store;
    return store;
}

// One key per site: scheme, host and port (user information aside).
std::string robots_site_key(const url_record& u) {
    return std::to_string(static_cast<int>(u.proto)) + "://" + lowered(u.host) + ":" +
           std::to_string(u.port);
}

} // namespace

std::string robots_agent_name() {
    return lowered(opt.useragent ? *opt.useragent : std::string("Vrelt/") + version_string);
}

robots_rules robots_parse_text(std::string_view text) {
    robots_reader reader;
    reader.full = robots_agent_name();
    reader.product = reader.full.substr(0, reader.full.find('/'));
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        reader.line(line);
    }
    return std::move(reader.rules);
}

robots_rules robots_parse(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text(robots_read_limit + 1, '\0');
    size_t length = 0;
    while (length < text.size()) {
        ssize_t n = ::read(fd, text.data() + length, text.size() - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(length);
    if (length > robots_read_limit) {
        // The line that the limit cuts is incomplete: a cut Disallow could
        // forbid the wrong prefix or, cut after its ':', allow everything.
        text.resize(robots_read_limit);
        size_t last = text.rfind('\n');
        text.resize(last == std::string::npos ? 0 : last + 1);
    }
    return robots_parse_text(text);
}

bool robots_allows(const url_record& u, const robots_rules& rules) {
    if (rules.empty())
        return true;
    log_debug("Matching %s against: ", u.path.c_str());
    for (const std::string& rule : rules) {
        log_debug("%s ", rule.c_str());
        if (std::string_view(u.path).starts_with(rule)) {
            log_debug("matched.\n");
            return false;
        }
    }
    log_debug("not matched.\n");
    return true;
}

url_record robots_url_make(std::string_view url, std::string_view file) {
    url_record u;
    status_code err = parseurl(url, u, false);
    assert(err == URLOK && (u.proto == URLHTTP || u.proto == URLHTTPS) &&
           "err == URLOK && u->proto == URLHTTP");
    (void)err;
    u.dir.clear();
    u.file = std::string(file);
    u.path = percent_encode("/" + u.file);
    u.url = url_string(u, false);
    return u;
}

const robots_rules& robots_rules_for(const url_record& link) {
    text_hashtab<robots_rules>& store = robots_store();
    if (store.slot_count == 0)
        store = hashtab_new_text_keys<robots_rules>(0);
    std::string key = robots_site_key(link);
    if (const robots_rules* known = hashtab_lookup(std::as_const(store), key))
        return *known;
    url_record robots = robots_url_make(link.url, "robots.txt");
    log_text(LEVEL_VERBOSE, "Loading robots.txt; please ignore errors.\n");
    std::string file;
    int flags = 0;
    robots_rules rules;
    if (retrieve_url(robots.url, &file, nullptr, {}, &flags) == RC_RETRIEVAL_OK && !file.empty())
        rules = robots_parse(file);
    hashtab_store(store, key, std::move(rules));
    return *hashtab_lookup(std::as_const(store), key);
}

void robots_store_clear() {
    robots_store() = text_hashtab<robots_rules>{};
}

// ---------------------------------------------------------------- recursion

status_code recursive_retrieve(const std::string&, const std::string& this_url) {
    log_format(LEVEL_NOT_QUIET,
               "Recursive retrieval is not available; not following the links of %s.\n",
               url_text_password_hidden(this_url).c_str());
    return RC_DEPTH_EXCEEDED;
}

void recursion_reset() {}

void recursion_cleanup() {
    robots_store_clear();
    conversion_cleanup();
}
