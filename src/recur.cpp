#include "recur.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "convert-internal.h"
#include "convert.h"
#include "host.h"
#include "html-url.h"
#include "hash.h"
#include "log.h"
#include "options.h"
#include "recur-internal.h"
#include "retr.h"
#include "url.h"
#include "utils.h"
#include "version.h"

// ---------------------------------------------------------------- robots.txt

namespace {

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
    while (i < rest.size() && ascii_space(rest[i]))
        ++i;
    rest.remove_prefix(i);
    for (size_t k = 0; k < rest.size(); ++k) {
        if (is_blank(rest[k]) && (k + 1 == rest.size() || rest[k + 1] == '#')) {
            rest = rest.substr(0, k);
            break;
        }
    }
    while (!rest.empty() && ascii_space(rest.back()))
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
    while (start < text.size() && ascii_space(text[start]))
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
    assert(err == URLOK && (u.proto == url_scheme::http || u.proto == url_scheme::https) &&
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
    // The rules come from the file that this retrieval saved, whatever name it
    // chose (with flat names a second robots.txt is robots.txt.1).
    retrieval_result got = retrieve_url(robots.url);
    robots_rules rules;
    if (got.status == RC_RETRIEVAL_OK && got.local_file)
        rules = robots_parse(*got.local_file);
    hashtab_store(store, key, std::move(rules));
    return *hashtab_lookup(std::as_const(store), key);
}

void robots_store_clear() {
    robots_store() = text_hashtab<robots_rules>{};
}

// ---------------------------------------------------------------- recursion

namespace {

// How the walk met a URL. A URL met either way is not considered again as a
// link; a redirection stops before a URL that was retrieved, but goes on to one
// that was only refused (the link that led there passed the tests).
enum class url_met { refused, retrieved };

// The state of the recursion, shared by every page of one recursion and by
// the later top-level calls that continue it.
struct recursion_state {
    // Every URL met, with how it was met.
    text_hashtab<url_met> seen_urls;
    bool start_pending = true;
    std::optional<std::string> start_dir; // the first page's directory, with noparent
    bool output_notice_given = false;
};

recursion_state& state() {
    static recursion_state s;
    return s;
}

std::string shown(std::string_view url) {
    return url_text_password_hidden(url);
}

bool seen(std::string_view url) {
    return hashtab_has_key(state().seen_urls, url);
}

bool was_retrieved(std::string_view url) {
    const url_met* how = hashtab_lookup(std::as_const(state().seen_urls), url);
    return how && *how == url_met::retrieved;
}

// A URL once retrieved stays so; one refused first may be retrieved later
// (as the end of a redirection).
void remember(std::string_view url, url_met how) {
    text_hashtab<url_met>& met = state().seen_urls;
    if (url_met* known = hashtab_lookup(met, url)) {
        if (how == url_met::retrieved)
            *known = how;
        return;
    }
    hashtab_store(met, std::string(url), how);
}

// A link that was retrieved and is being descended into: what its removal
// after the descent needs.
struct pending_link {
    std::optional<std::string> local_file;
    std::string url_file; // the file part of the link's URL
    int flags = 0;
};

// A link as the walk needs it: its URL, whether it was written relative and
// whether it names a frame's page.
struct walk_link {
    std::string_view url;
    bool is_relative = false;
    bool is_frame = false;
};

// The links of a page held compactly: a walk at unlimited depth keeps every
// page of its path, so each page costs little more than its URL texts.
class page_links {
  public:
    explicit page_links(const link_list& links) {
        size_t total = 0;
        for (const link_position& link : links)
            total += link.url.size();
        urls_.reserve(total);
        ends_.reserve(links.size());
        relative_.reserve(links.size());
        frame_.reserve(links.size());
        for (const link_position& link : links) {
            urls_ += link.url;
            ends_.push_back(urls_.size());
            relative_.push_back(link.is_relative);
            frame_.push_back(link.is_frame);
        }
    }
    size_t size() const { return ends_.size(); }
    walk_link operator[](size_t i) const {
        size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {std::string_view(urls_).substr(begin, ends_[i] - begin), relative_[i], frame_[i]};
    }

  private:
    std::string urls_;
    std::vector<size_t> ends_;
    std::vector<bool> relative_;
    std::vector<bool> frame_;
};

// One page of the walk: its links and how far the walk has come through them.
// The walk keeps these on an explicit stack, so a long chain of pages costs
// heap, not native stack.
struct page_frame {
    std::string base_url;
    bool parent_is_ftp = false;
    int depth = 1;
    page_links links{link_list{}};
    size_t next = 0;
    std::optional<pending_link> pending;
    // On the page that the depth limit leaves with its requisites: how many
    // frame pages past it its frame tree has entered (see frame_pages_limit).
    int frame_pages_entered = 0;
};

bool is_ftp(const url_record& u) {
    return u.proto == url_scheme::ftp;
}

// Starts a new recursion when one is due; the base URL of the first page.
std::string recursion_begin(const std::string& this_url) {
    recursion_state& s = state();
    if (!s.start_pending)
        return this_url;
    if (s.seen_urls.slot_count == 0)
        s.seen_urls = hashtab_new_text_keys<url_met>(0);
    else
        hashtab_empty_all(s.seen_urls);
    remember(this_url, url_met::retrieved);
    std::string base = this_url;
    s.start_dir.reset();
    url_record u;
    if (parseurl(this_url, u, false) == URLOK) {
        remember(u.url, url_met::retrieved);
        base = u.url;
        if (opt.noparent)
            s.start_dir = u.dir;
    } else {
        log_debug("Double yuck!  The *base* URL is broken.\n");
    }
    robots_store_clear();
    s.start_pending = false;
    return base;
}

// Whether the depth limit keeps the page at `depth` out of the walk. Past the
// limit, with pagerequisites, a page still has its requisites fetched one
// level further, and a frame's page (`frame`) up to frame_nesting_limit levels
// beyond that: it is part of the page that shows it, which is incomplete
// offline without the frame's images and style. Beyond that first level only
// frames' pages are entered, so the depth there counts how deep frames nest.
bool depth_refused(int depth, bool frame) {
    if (opt.reclevel == -1 || depth <= opt.reclevel)
        return false;
    if (!opt.pagerequisites)
        return true;
    const int requisites_depth = opt.reclevel + 1;
    if (depth == requisites_depth)
        return false;
    return !frame || depth > requisites_depth + frame_nesting_limit;
}

// Whether the frame's page at `depth` may be entered: one past the level kept
// for requisites is counted against its page's frame_pages_limit, and refused
// once that is spent. That page is on the stack below every frame past the
// limit that it shows.
bool frame_page_admit(std::vector<page_frame>& stack, int depth) {
    const int requisites_depth = opt.reclevel + 1;
    if (opt.reclevel == -1 || depth <= requisites_depth)
        return true;
    auto root = std::find_if(stack.rbegin(), stack.rend(), [requisites_depth](const page_frame& p) {
        return p.depth == requisites_depth;
    });
    if (root == stack.rend() || root->frame_pages_entered >= frame_pages_limit)
        return false;
    ++root->frame_pages_entered;
    return true;
}

// Pushes the page saved as `file` at `depth` onto the walk; false (with the
// depth or frame message) when the depth limit keeps it out (see depth_refused)
// or its page's frames past the limit are spent (see frame_page_admit).
bool page_enter(std::vector<page_frame>& stack, const std::string& file, const std::string& url,
                int depth, bool frame) {
    if (depth_refused(depth, frame)) {
        log_debug("Recursion depth %d exceeded max. depth %d.\n", depth, opt.reclevel);
        return false;
    }
    if (!frame_page_admit(stack, depth)) {
        log_debug("Not scanning %s: its page has entered %d frame pages past the depth limit.\n",
                  shown(url).c_str(), frame_pages_limit);
        return false;
    }
    const int requisites_only = opt.reclevel != -1 && depth > opt.reclevel;
    page_frame page;
    page.base_url = url;
    page.parent_is_ftp = url_scheme_guess(url) == url_scheme::ftp;
    page.depth = depth;
    int nofollow = 0;
    // A page kept from an earlier run may hold its converted links: the walk
    // follows the links the server wrote.
    if (std::optional<page_source> source = page_source_read(file, url)) {
        link_list links =
            html_text_links(source->text, source->file, url, requisites_only, &nofollow);
        if (!(opt.robots && nofollow))
            page.links = page_links(links);
    }
    stack.push_back(std::move(page));
    return true;
}

// `dir` is `start` or lies below it (compared at a '/' boundary, so a/b does
// not admit a/bc).
bool dir_within(std::string_view start, std::string_view dir) {
    if (start.empty() || start.back() == '/')
        return dir.starts_with(start);
    return dir.starts_with(start) && (dir.size() == start.size() || dir[start.size()] == '/');
}

bool parent_check(const page_frame& page, const url_record& link) {
    const recursion_state& s = state();
    if (s.start_dir && dir_within(*s.start_dir, link.dir))
        return true;
    url_record parent;
    if (parseurl(page.base_url, parent, false) != URLOK) {
        log_debug("Double yuck!  The *base* URL is broken.\n");
        return true;
    }
    return dir_within(parent.dir, link.dir);
}

bool accept_reject_check(const page_frame& page, const std::string& candidate,
                         const url_record& link) {
    if (link.file.empty())
        return true;
    // Pages are fetched to find what they link to, whatever the lists say,
    // unless the depth is unlimited or the links would go no further.
    std::optional<std::string> suffix = file_suffix(candidate);
    if (suffix && (*suffix == "html" || *suffix == "htm") && opt.reclevel != -1 &&
        page.depth != opt.reclevel)
        return true;
    return file_name_acceptable(link.file);
}

// The tests on where a URL leads, shared by the links and the ends of their
// redirections; each is true when it refuses (its message logged).
bool ftp_refused(const page_frame& page, const url_record& u) {
    if (is_ftp(u) && !opt.followftp && !page.parent_is_ftp) {
        log_debug("Uh, it is FTP but i'm not in the mood to follow FTP.\n");
        return true;
    }
    return false;
}

bool domain_refused(const url_record& u) {
    if (!host_domain_allowed(u)) {
        log_debug("I don't like the smell of that domain.\n");
        return true;
    }
    return false;
}

bool host_refused(const page_frame& page, const url_record& u, const std::string& url) {
    if (!opt.spanhosts && (!is_ftp(u) || page.parent_is_ftp) &&
        !urls_on_same_host(page.base_url, url)) {
        log_debug("This is not the same hostname as the parent's.\n");
        return true;
    }
    return false;
}

bool parent_refused(const page_frame& page, const url_record& u) {
    if (opt.noparent && (page.parent_is_ftp || !is_ftp(u)) && !parent_check(page, u)) {
        log_debug("Trying to escape parental guidance with no_parent on.\n");
        return true;
    }
    return false;
}

bool directory_refused(const url_record& u, const std::string& url) {
    if ((!opt.includedirectories.empty() || !opt.excludedirectories.empty()) &&
        !directory_acceptable(u.dir)) {
        log_debug("%s (%s) is excluded/not-included.\n", shown(url).c_str(), u.dir.c_str());
        return true;
    }
    return false;
}

// The tests that do not depend on the host's canonical name; true when one
// refuses the link (its message logged).
bool refused_as_written(const page_frame& page, const walk_link& link, const url_record& u,
                        const std::string& candidate) {
    if (ftp_refused(page, u))
        return true;
    if (!is_ftp(u) && opt.relativeonly && !link.is_relative) {
        log_debug("It doesn't really look like a relative link.\n");
        return true;
    }
    if (domain_refused(u) || parent_refused(page, u) || directory_refused(u, candidate))
        return true;
    if (!accept_reject_check(page, candidate, u)) {
        log_debug("%s (%s) does not match acc/rej rules.\n", shown(candidate).c_str(),
                  u.file.c_str());
        return true;
    }
    return false;
}

// The tests on the canonical host; true when one refuses the link.
bool refused_on_host(const page_frame& page, const url_record& u, const std::string& candidate) {
    if (host_refused(page, u, candidate))
        return true;
    if (opt.robots && (u.proto == url_scheme::http || u.proto == url_scheme::https) &&
        !robots_allows(u, robots_rules_for(u))) {
        log_debug("Stuffing %s because %s forbids it.\n", shown(candidate).c_str(), "robots.txt");
        return true;
    }
    return false;
}

void refuse(const std::string& candidate, bool remembered) {
    if (remembered)
        remember(candidate, url_met::refused);
    log_debug("%s already in list, so we don't load.\n", shown(candidate).c_str());
}

void host_canonicalize(url_record& u) {
    if (opt.simplehostcheck) {
        for (char& c : u.host)
            c = ascii_lower(c);
        u.url = url_string(u, false);
    } else {
        url_host_canonicalize(u);
    }
}

// After the descent: removes a file that was fetched only to be scanned, or
// every file with deleteafter. Only a file that this run saved is removed, so
// no file that no-clobber or time-stamping kept, nor an older file under the
// name of a failed retrieval, is lost.
void link_finish(const pending_link& link) {
    if (!link.local_file)
        return;
    const std::string& file = *link.local_file;
    if (!opt.deleteafter && file_name_acceptable(link.url_file))
        return;
    if (!(link.flags & DOC_RETRIEVED))
        return;
    const removal_reason why =
        opt.deleteafter ? removal_reason::delete_after : removal_reason::rejected;
    if (!saved_file_remove(file, "recursive_retrieve", why))
        return;
    // Pages that link to it now link to its complete URL.
    download_unregister(file);
}

// The URL with its host as the walk retrieves it (see host_canonicalize).
std::string host_canonical(const std::string& url) {
    url_record u;
    if (parseurl(url, u, false) != URLOK)
        return url;
    host_canonicalize(u);
    return u.url;
}

// Whether the walk retrieved the document of `url`, under any name of its host.
bool retrieved_before(const std::string& url) {
    return was_retrieved(url) || was_retrieved(host_canonical(url));
}

// A link that names the host otherwise than its canonical name leads to the
// same local file as the canonical URL, when that was saved.
void alias_register(const std::string& as_written, const std::string& canonical) {
    if (std::optional<std::string> file = registered_file_of_url(canonical))
        download_register(as_written, *file);
}

// A link whose redirection ends at a document the walk has: it leads to that
// document's file, under whichever of its URLs that was registered.
void redirection_register(const std::string& link_url, const std::string& end) {
    std::optional<std::string> file = registered_file_of_url(end);
    if (!file)
        file = registered_file_of_url(host_canonical(end));
    if (file)
        download_register(link_url, *file);
}

// Whether the document that a link's redirection ended at (`end`) lies where
// the walk does not go from `page`: another scheme, domain, host or directory
// than the link itself was allowed. The document is kept (its link passed the
// tests), but a server must not take the walk on to sites or directories that
// no link could.
bool redirected_off_walk(const page_frame& page, const std::string& end) {
    url_record u;
    if (parseurl(end, u, false) != URLOK)
        return true;
    return ftp_refused(page, u) || domain_refused(u) || host_refused(page, u, end) ||
           parent_refused(page, u) || directory_refused(u, end);
}

// Retrieves an accepted link: `u` with its host canonical, `as_written` its URL
// as the page wrote it. None when its redirection ended at a document the walk
// has: that is not fetched again, and the link leads to its file.
std::optional<retrieval_result> link_retrieve(const page_frame& page, const url_record& u,
                                              const std::string& as_written) {
    log_debug("I've decided to load it -> ");
    remember(u.url, url_met::retrieved);
    std::optional<std::string> known_end;
    auto known = [&known_end](const std::string& url) {
        if (!retrieved_before(url))
            return false;
        known_end = url;
        return true;
    };
    // An FTP link names one file to fetch, not a directory tree to descend.
    retrieval_result got = retrieve_url(u.url, page.base_url, !is_ftp(u), known);
    if (known_end)
        redirection_register(u.url, *known_end);
    if (as_written != u.url)
        alias_register(as_written, u.url);
    if (known_end) {
        refuse(*known_end, false);
        return std::nullopt;
    }
    if (!got.url.empty() && got.url != u.url) {
        // A later link to where the redirection ended is not fetched again.
        remember(got.url, url_met::retrieved);
        remember(host_canonical(got.url), url_met::retrieved);
    }
    return got;
}

// After the retrieval of the link `u` of the page stack[index]: an HTML
// document is pushed onto the walk unless a redirection took it where the walk
// does not go; a document not descended into is finished at once.
void link_descend(std::vector<page_frame>& stack, size_t index, const walk_link& link,
                  const url_record& u, const retrieval_result& got) {
    const bool redirected = !got.url.empty() && got.url != u.url;
    const std::string& url = redirected ? got.url : u.url;
    pending_link done{got.local_file, u.file, got.flags};
    if ((got.flags & DOC_HTML) && (got.flags & DOC_RETRIEVED)) {
        int depth = stack[index].depth + 1;
        if (redirected && redirected_off_walk(stack[index], url)) {
            log_debug("%s was redirected to %s: its links are not followed.\n",
                      shown(u.url).c_str(), shown(url).c_str());
        } else if (page_enter(stack, *got.local_file, url, depth, link.is_frame)) {
            stack[index].pending = std::move(done);
            return;
        }
    } else if (!(got.flags & DOC_HTML)) {
        log_debug("%s is not text/html so we don't chase.\n",
                  got.local_file ? got.local_file->c_str() : "(null)");
    }
    link_finish(done);
}

// Puts one link of the page stack[index] through the tests and retrieves it
// when they pass; an HTML document retrieved is pushed onto the walk.
void link_follow(std::vector<page_frame>& stack, size_t index, const walk_link& link) {
    url_record u;
    // A link in a scheme that is not fetched (mailto:, data:, tel:) is no
    // error of the page: it is passed over, as a bad URL is.
    if (link_parse(link.url, u) != URLOK) {
        log_debug("Yuck!  A bad URL.\n");
        return;
    }
    std::string candidate = u.url;
    if (seen(candidate))
        return refuse(candidate, false);
    if (refused_as_written(stack[index], link, u, candidate))
        return refuse(candidate, true);

    const std::string as_written = candidate;
    host_canonicalize(u);
    candidate = u.url;
    if (candidate != as_written && seen(candidate)) {
        alias_register(as_written, candidate);
        return refuse(candidate, false);
    }
    if (refused_on_host(stack[index], u, candidate))
        return refuse(candidate, true);

    if (std::optional<retrieval_result> got = link_retrieve(stack[index], u, as_written))
        link_descend(stack, index, link, u, *got);
}

} // namespace

status_code recursive_retrieve(const std::string& file, const std::string& this_url) {
    if (quota_exceeded())
        return RC_QUOTA_EXCEEDED;
    recursion_state& s = state();
    if (opt.outputdocument) {
        // The pages went into the output document's stream; no local file holds
        // them to be read or converted.
        if (!s.output_notice_given)
            log_format(LEVEL_NOT_QUIET, "Not following links: the documents go to `%s'.\n",
                       opt.outputdocument->c_str());
        s.output_notice_given = true;
        return RC_RETRIEVAL_OK;
    }
    std::string base = recursion_begin(this_url);
    std::vector<page_frame> stack;
    if (!page_enter(stack, file, base, 1, false))
        return RC_DEPTH_EXCEEDED;
    while (!stack.empty()) {
        page_frame& page = stack.back();
        if (page.pending) {
            pending_link done = std::move(*page.pending);
            page.pending.reset();
            link_finish(done);
        }
        if (quota_exceeded() || page.next == page.links.size()) {
            stack.pop_back();
            continue;
        }
        // The link's text stays in this frame while the walk pushes others:
        // a copy keeps it valid when the stack grows.
        size_t index = stack.size() - 1;
        walk_link link = page.links[page.next++];
        const std::string url(link.url);
        link.url = url;
        link_follow(stack, index, link);
    }
    return quota_exceeded() ? RC_QUOTA_EXCEEDED : RC_RETRIEVAL_OK;
}

void recursion_reset() {
    state().start_pending = true;
}

void recursion_cleanup() {
    recursion_state& s = state();
    s.seen_urls = text_hashtab<url_met>{};
    s.start_dir.reset();
    s.start_pending = true;
    robots_store_clear();
    conversion_cleanup();
}
