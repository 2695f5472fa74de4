#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "convert-internal.h"
#include "hash.h"
#include "html-url.h"
#include "log.h"
#include "options.h"
#include "os2/process.h"
#include "run-state.h"
#include "url.h"
#include "utils.h"

namespace {

// What the registries know of one saved file: the URL of its latest download,
// and every URL registered for it (a redirection chain registers several), so
// that forgetting the file can drop each of them.
struct registered_file {
    std::string url;
    std::vector<std::string> urls;
};

struct registries {
    text_hashtab<registered_file> file_to_url_map;
    text_hashtab<std::string> url_to_file_map;
    // HTML files in the order of their first registration; a forgotten file
    // leaves an empty name behind, so that removal needs no search.
    std::vector<std::string> downloaded_html_files;
    text_hashtab<size_t> html_file_index;
    // HTML files whose ".html" the retrieval added (the htmlextension option).
    string_set html_suffixed_files;
    // Pages already handled by backup_original in this run, and those of them
    // whose backup could not be made.
    string_set converted_files;
    string_set unbacked_files;
};

registries& reg() {
    static registries r;
    return r;
}

template <typename Value> void table_make(text_hashtab<Value>& table) {
    if (table.slot_count == 0)
        table = hashtab_new_text_keys<Value>(0);
}

std::string shown(std::string_view url) {
    return url_text_password_hidden(url);
}

// A relative path as a link value: a browser decodes %XX in it, so the bytes
// that would be read as an escape, a query or a fragment are escaped.
bool escaped_in_local_path(char c) {
    return c == '%' || c == '?' || c == '#';
}

// HTML quoting for a value that may sit between single quotes as well.
std::string attribute_text(std::string_view value) {
    std::string quoted = html_quote(value);
    if (quoted.find('\'') == std::string::npos)
        return quoted;
    return byte_replaced(quoted, '\'', "&#39;");
}

// The canonical URL text without the password of its user information (the
// user name stays); none when the text does not parse.
std::optional<std::string> url_without_password(std::string_view text) {
    url_record u;
    if (parseurl(text, u, false) != URLOK)
        return std::nullopt;
    u.passwd.reset();
    return url_string(u, false);
}

// A relative path whose first segment holds ':' (x:y.html) reads as a URL
// with a scheme; "./" before it keeps it a path.
std::string path_not_scheme(std::string path) {
    if (path.substr(0, path.find('/')).find(':') != std::string::npos)
        path.insert(0, "./");
    return path;
}

// The new value text of a link, none when it is to be left as it is.
std::optional<std::string> converted_value(const link_position& link, const std::string& file) {
    if (link.conversion == CONVERT_TO_LOCAL && link.local_file) {
        std::string path = path_not_scheme(relative_path_make(file, *link.local_file));
        std::string value = attribute_text(percent_escape_if(path, escaped_in_local_path));
        log_debug("TO_RELATIVE: %s to %s at position %d in %s.\n", shown(link.url).c_str(),
                  path.c_str(), static_cast<int>(link.position), file.c_str());
        return value;
    }
    if (link.conversion == CONVERT_TO_URL) {
        std::optional<std::string> complete = url_without_password(link.url);
        if (!complete)
            return std::nullopt;
        log_debug("TO_COMPLETE: <something> to %s at position %d in %s.\n", complete->c_str(),
                  static_cast<int>(link.position), file.c_str());
        return attribute_text(*complete);
    }
    return std::nullopt;
}

// Where a replacement file's access and modification times come from: the
// time it is written, or the file it stands for.
enum class times_from { now, like };

// Writes `bytes` to a new file in the directory of `target`, with the
// permission bits of `like` (and, with times_from::like, its access and
// modification times), and renames it over `target`, so that `target` names
// either its old file or the whole new one at every moment. On failure
// `target` is untouched, nothing is left behind, and the result is the errno
// value. Anything but a regular file at `target` stays (EEXIST): the callers
// report that before they write.
int file_replace(const std::string& target, std::string_view bytes, const struct stat& like,
                 times_from times) {
    size_t slash = target.rfind('/');
    std::string temp = (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) +
                       "/.vrelt-convert-XXXXXX";
    // Noted for the termination handler, which removes it: a signal while the
    // page is written leaves no temporary file in the mirror.
    int fd = temporary_file_create(temp);
    if (fd < 0)
        return errno;
    int error = 0;
    if (fchmod(fd, like.st_mode & 07777) != 0)
        error = errno;
    if (error == 0 && !descriptor_write_all(fd, bytes.data(), bytes.size()))
        error = errno;
    const struct timespec kept_times[2] = {like.st_atim, like.st_mtim};
    if (error == 0 && times == times_from::like && futimens(fd, kept_times) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename_refusal(target))
        error = EEXIST;
    if (error == 0 && std::rename(temp.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temp.c_str());
    temporary_file_forget();
    return error;
}

// Replaces the page `file` with `page`, keeping its permission bits.
int page_replace(const std::string& file, const std::string& page) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        return errno;
    return file_replace(file, page, st, times_from::now);
}

} // namespace

// ---------------------------------------------------------------- registries

namespace {

// With an output document the documents are in its stream, not in the local
// files that the registries would name.
bool registering() {
    return opt.convertlinks && !opt.outputdocument;
}

} // namespace

void download_register(const std::string& url, const std::string& file) {
    if (!registering())
        return;
    registries& r = reg();
    table_make(r.file_to_url_map);
    table_make(r.url_to_file_map);
    if (registered_file* known = hashtab_lookup(r.file_to_url_map, file)) {
        known->url = url;
        known->urls.push_back(url);
    } else {
        hashtab_store(r.file_to_url_map, file, registered_file{url, {url}});
    }
    hashtab_store(r.url_to_file_map, url, file);
}

void html_download_register(const std::string&, const std::string& file, bool html_suffix_added) {
    if (!registering())
        return;
    registries& r = reg();
    table_make(r.html_file_index);
    table_make(r.html_suffixed_files);
    if (html_suffix_added)
        string_set_add(r.html_suffixed_files, file);
    if (hashtab_has_key(r.html_file_index, file))
        return;
    hashtab_store(r.html_file_index, file, r.downloaded_html_files.size());
    r.downloaded_html_files.push_back(file);
}

void download_unregister(const std::string& file) {
    registries& r = reg();
    if (registered_file* known = hashtab_lookup(r.file_to_url_map, file)) {
        for (const std::string& url : known->urls) {
            const std::string* target = hashtab_lookup(r.url_to_file_map, url);
            if (target && *target == file)
                hashtab_erase(r.url_to_file_map, url);
        }
        hashtab_erase(r.file_to_url_map, file);
    }
    if (const size_t* index = hashtab_lookup(r.html_file_index, file)) {
        r.downloaded_html_files[*index].clear();
        hashtab_erase(r.html_file_index, file);
    }
}

std::optional<std::string> registered_file_of_url(std::string_view url) {
    const std::string* file = hashtab_lookup(std::as_const(reg().url_to_file_map), url);
    return file ? std::optional<std::string>(*file) : std::nullopt;
}

std::optional<std::string> registered_url_of_file(std::string_view file) {
    const registered_file* known = hashtab_lookup(std::as_const(reg().file_to_url_map), file);
    return known ? std::optional<std::string>(known->url) : std::nullopt;
}

std::vector<std::string> registered_html_files() {
    std::vector<std::string> files;
    for (const std::string& file : reg().downloaded_html_files)
        if (!file.empty())
            files.push_back(file);
    return files;
}

void conversion_cleanup() {
    reg() = registries{};
}

// ---------------------------------------------------------------- conversion

std::string relative_path_make(std::string_view document, std::string_view target) {
    if (target.starts_with('/'))
        return std::string(target);
    assert(!document.starts_with('/') && "*s1 != '/'");
    size_t i = 0;
    size_t common = 0; // length of the common directory prefix, its '/' included
    while (i < document.size() && i < target.size() && document[i] == target[i]) {
        if (document[i] == '/')
            common = i + 1;
        ++i;
    }
    size_t ups = static_cast<size_t>(
        std::count(document.begin() + static_cast<ptrdiff_t>(i), document.end(), '/'));
    std::string path;
    path.reserve(ups * 3 + target.size() - common);
    for (size_t k = 0; k < ups; ++k)
        path += "../";
    path.append(target.substr(common));
    return path;
}

std::string backup_name(const std::string& file, int mode) {
    if (mode == DOWNLOADED_HTML_EXTENSION && file.size() >= 4)
        return file.substr(0, file.size() - 4) + "orig";
    return file + ".orig";
}

namespace {

// Whether `backup` may hold a page's backup: a document of this run, whether
// downloaded or found current by time-stamping (a server's page.html.orig
// linked beside page.html, saved by an earlier run), is a file of the site,
// which no backup may replace and which holds no page's bytes; whatever else
// stands there is taken for an earlier run's backup.
bool backup_replaceable(const std::string& backup) {
    return downloaded_file_note(DOWNLOADED_LOOKUP, backup) == 0 &&
           !hashtab_has_key(reg().file_to_url_map, backup);
}

// Writes the backup of `file` under `backup`; the reason it could not, none
// when it was written.
std::optional<std::string> backup_write(const std::string& file, const std::string& backup,
                                        std::string_view downloaded) {
    if (!backup_replaceable(backup))
        return std::strerror(EEXIST);
    // A link, a FIFO or a device at the backup's name is the user's.
    if (std::optional<std::string_view> refusal = rename_refusal(backup))
        return std::string(*refusal);
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        return std::strerror(errno);
    if (int error = file_replace(backup, downloaded, st, times_from::like); error != 0)
        return std::strerror(error);
    return std::nullopt;
}

} // namespace

bool backup_original(const std::string& file, int mode, std::string_view downloaded) {
    registries& r = reg();
    table_make(r.converted_files);
    table_make(r.unbacked_files);
    if (string_set_contains(r.converted_files, file))
        return !string_set_contains(r.unbacked_files, file);
    string_set_add(r.converted_files, file);
    std::string backup = backup_name(file, mode);
    // The backup is a file of its own: a hard link would share the page's
    // inode whenever conversion leaves the page as it is, and the next
    // download into the page would change its backup too. It holds what this
    // run downloaded, with the page's time stamp, which time-stamping compares
    // with; it takes the place of a backup of an earlier run in one rename.
    std::optional<std::string> failure = backup_write(file, backup, downloaded);
    if (!failure)
        return true;
    log_format(LEVEL_NOT_QUIET, "Cannot back up %s as %s: %s\n", file.c_str(), backup.c_str(),
               failure->c_str());
    string_set_add(r.unbacked_files, file);
    local_write_failure_note();
    return false;
}

size_t fragment_find(std::string_view value) {
    for (size_t i = 0; i < value.size(); ++i)
        if (value[i] == '#' && (i == 0 || value[i - 1] != '&'))
            return i;
    return std::string_view::npos;
}

int64_t attribute_value_replace(std::string_view text, int64_t position, int64_t length,
                                bool unquoted, std::string_view new_value, std::string& out) {
    std::string_view raw = text.substr(static_cast<size_t>(position), static_cast<size_t>(length));
    std::string_view proper = raw;
    char quote = unquoted ? '\0' : '"';
    if (!unquoted && !raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
        quote = raw.front();
        proper = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view();
    }
    if (quote)
        out += quote;
    out.append(new_value);
    size_t fragment = fragment_find(proper);
    if (fragment != std::string_view::npos) {
        std::string_view kept = proper.substr(fragment);
        // A value that had no quotes now has double quotes around it.
        if (quote == '"' && raw.front() != '"' && kept.find('"') != std::string_view::npos) {
            for (char c : kept)
                out += c == '"' ? std::string_view("&quot;") : std::string_view(&c, 1);
        } else {
            out.append(kept);
        }
    }
    if (quote)
        out += quote;
    return position + length;
}

std::vector<const link_position*> links_by_position(const link_list& links) {
    std::vector<const link_position*> order;
    order.reserve(links.size());
    for (const link_position& link : links)
        order.push_back(&link);
    std::stable_sort(
        order.begin(), order.end(),
        [](const link_position* a, const link_position* b) { return a->position < b->position; });
    return order;
}

std::string page_links_rewrite(std::string_view text, const link_list& links,
                               const std::string& file, std::vector<rewrite_span>* spans) {
    const std::vector<const link_position*> order = links_by_position(links);

    const int64_t size = static_cast<int64_t>(text.size());
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    int64_t written = 0; // the write position in the old text
    for (const link_position* link : order) {
        if (link->position < 0 || link->length < 0 || link->position >= size ||
            link->length > size - link->position) {
            log_debug("Something strange is going on.  Please investigate.");
            break;
        }
        if (link->conversion == CONVERT_NONE) {
            log_debug("Skipping %s at position %d.\n", shown(link->url).c_str(),
                      static_cast<int>(link->position));
            continue;
        }
        if (link->position < written) {
            log_debug("Something strange is going on.  Please investigate.");
            continue;
        }
        std::optional<std::string> value = converted_value(*link, file);
        if (!value)
            continue;
        out.append(text.substr(static_cast<size_t>(written),
                               static_cast<size_t>(link->position - written)));
        written = attribute_value_replace(text, link->position, link->length, link->write_unquoted,
                                          *value, out);
        if (spans)
            spans->push_back({link->position, written});
    }
    out.append(text.substr(static_cast<size_t>(written)));
    return out;
}

namespace {

// A page that keeps its bytes because its conversion could not be written:
// the run then ends with status 1.
void conversion_failure_report(const std::string& file, int error) {
    log_format(LEVEL_NOT_QUIET, "Cannot convert links in %s: %s\n", file.c_str(),
               std::strerror(error));
    local_write_failure_note();
}

// When a page of this run is backed up: before its links are converted, or,
// when it has nothing to convert, only in place of a backup that an earlier
// run left beside it, which would otherwise hold another download while
// time-stamping compares with it.
enum class backup_due { converting, replacing_earlier };

// The backup step of the page `file`, whose bytes as downloaded are
// `downloaded`: only a page that this run downloaded has them to keep. False
// when the backup could not be made.
bool page_backup(const std::string& file, std::string_view downloaded, backup_due due) {
    if (!opt.backupconverted)
        return true;
    const int mode = downloaded_file_note(DOWNLOADED_LOOKUP, file);
    if (mode == 0)
        return true;
    if (due == backup_due::replacing_earlier && !file_exists(backup_name(file, mode)))
        return true;
    return backup_original(file, mode, downloaded);
}

// Converts the page `file` from `source`, the text its links were read from
// (what the server sent: the page as downloaded, or the backup of a page kept
// from an earlier run). `current`, when known, is what the page file holds.
void page_convert(const std::string& file, const std::string& source, const link_list& links,
                  std::optional<std::string_view> current) {
    std::string page = page_links_rewrite(source, links, file, nullptr);
    // Converted without its backup, the page would keep nothing of what the
    // server sent.
    if (!page_backup(file, source, backup_due::converting)) {
        log_format(LEVEL_NOT_QUIET, "Not converting %s: its backup could not be made\n",
                   file.c_str());
        return;
    }
    // A page whose file already reads as its conversion (a mirror whose
    // layout is the site's, or a page an earlier run converted alike) keeps
    // its file as it is.
    if (current && page == *current) {
        log_text(LEVEL_VERBOSE, "done.\n");
        return;
    }
    if (int error = page_replace(file, page); error != 0) {
        conversion_failure_report(file, error);
        return;
    }
    log_text(LEVEL_VERBOSE, "done.\n");
}

bool any_conversion(const link_list& links) {
    return std::any_of(links.begin(), links.end(),
                       [](const link_position& link) { return link.conversion != CONVERT_NONE; });
}

// Whether the saved page `file` is a regular file that conversion may read
// and replace. Whatever else stands at its name now (a user's link, a FIFO,
// which would block the read, a device) stays as it is, reported.
bool page_convertible(const std::string& file) {
    std::optional<std::string_view> refusal = rename_refusal(file);
    if (!refusal)
        return true;
    log_format(LEVEL_NOT_QUIET, "Not converting %s: %.*s\n", file.c_str(),
               static_cast<int>(refusal->size()), refusal->data());
    local_write_failure_note();
    return false;
}

} // namespace

namespace {

// The name under which an earlier run would have backed up the page `file`
// that this run did not download, when a regular file stands there that no
// document of this run holds (a pipe there would never end the read).
// page.orig is the backup of a page.html whose ".html" the retrieval added;
// of a page that had that name from its URL, page.orig could only be another
// document of the site.
std::optional<std::string> earlier_backup_name(const std::string& file) {
    if (!opt.backupconverted || downloaded_file_note(DOWNLOADED_LOOKUP, file) != 0)
        return std::nullopt;
    const bool suffixed = string_set_contains(reg().html_suffixed_files, file);
    std::string backup =
        backup_name(file, suffixed ? DOWNLOADED_HTML_EXTENSION : DOWNLOADED_NORMALLY);
    if (!regular_file_at(backup) || !backup_replaceable(backup))
        return std::nullopt;
    return backup;
}

// A link's raw value without the quotes around it.
std::string_view value_unquoted(std::string_view raw) {
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front())
        return raw.substr(1, raw.size() - 2);
    return raw;
}

// Whether the raw value `value` is what conversion can have written for the
// link `link`, whose raw value was `raw`: the value as written, a local path
// (which has no scheme) or the link's complete URL, its fragment after it.
bool value_converted_from(std::string_view value, std::string_view raw, const link_position& link) {
    if (value == raw)
        return true;
    const std::string_view written = value_unquoted(value);
    if (!link_has_scheme(written))
        return true;
    const std::optional<std::string> complete = url_without_password(link.url);
    return complete && written.starts_with(attribute_text(*complete));
}

// Whether the page text `page` reads as a conversion of `backup`: the same
// links, each written as value_converted_from allows, and every byte between
// them alike. A site's own document under the backup's name (doc.html.orig
// linked beside doc.html) holds another text.
bool page_converted_from(std::string_view page, std::string_view backup, const std::string& file,
                         std::optional<std::string_view> url) {
    const link_list backup_links = html_text_links_to_convert(backup, file, url);
    const link_list page_links = html_text_links_to_convert(page, file, url);
    if (backup_links.size() != page_links.size())
        return false;
    const std::vector<const link_position*> from = links_by_position(backup_links);
    const std::vector<const link_position*> to = links_by_position(page_links);
    auto region = [](std::string_view text, const link_position& link) {
        return text.substr(static_cast<size_t>(link.position), static_cast<size_t>(link.length));
    };
    // Where the comparison has come to in each text.
    int64_t backup_at = 0;
    int64_t page_at = 0;
    for (size_t i = 0; i < from.size(); ++i) {
        const link_position& old_link = *from[i];
        const link_position& new_link = *to[i];
        // Conversion skips a link that overlaps the one before.
        if (old_link.position < backup_at || new_link.position < page_at)
            continue;
        if (backup.substr(static_cast<size_t>(backup_at),
                          static_cast<size_t>(old_link.position - backup_at)) !=
                page.substr(static_cast<size_t>(page_at),
                            static_cast<size_t>(new_link.position - page_at)) ||
            !value_converted_from(region(page, new_link), region(backup, old_link), old_link))
            return false;
        backup_at = old_link.position + old_link.length;
        page_at = new_link.position + new_link.length;
    }
    return backup.substr(static_cast<size_t>(backup_at)) ==
           page.substr(static_cast<size_t>(page_at));
}

} // namespace

std::optional<page_source> page_source_read(const std::string& file,
                                            std::optional<std::string_view> url) {
    std::optional<file_contents> page = regular_file_read(file);
    if (!page) {
        // What stands there when it is no regular file (a user's link or
        // FIFO) says more than the error that refused to read it.
        const int error = errno;
        const std::optional<std::string_view> refusal = rename_refusal(file);
        const std::string_view why = refusal ? *refusal : std::strerror(error);
        log_format(LEVEL_NOT_QUIET, "%s: %.*s\n", file.c_str(), static_cast<int>(why.size()),
                   why.data());
        return std::nullopt;
    }
    page_source source{file, std::move(page->content), std::nullopt};
    if (std::optional<std::string> backup = earlier_backup_name(file)) {
        std::optional<file_contents> earlier = regular_file_read(*backup);
        if (earlier && page_converted_from(source.text, earlier->content, file, url)) {
            source.page = std::move(source.text);
            source.text = std::move(earlier->content);
            source.file = std::move(*backup);
        } else {
            log_debug("%s is no backup of %s: the page's own links are read.\n", backup->c_str(),
                      file.c_str());
        }
    }
    log_debug("Loaded %s (size %lld).\n", source.file.c_str(),
              static_cast<long long>(source.text.size()));
    return source;
}

void links_convert(const std::string& file, const link_list& links) {
    log_format(LEVEL_VERBOSE, "Converting %s... ", file.c_str());
    if (!any_conversion(links)) {
        log_text(LEVEL_VERBOSE, "nothing to do.\n");
        return;
    }
    if (!page_convertible(file))
        return;
    std::optional<file_contents> old = regular_file_read(file);
    if (!old) {
        conversion_failure_report(file, errno);
        return;
    }
    page_convert(file, old->content, links, old->content);
}

namespace {

// The canonical text of the URL, none when it does not parse.
std::optional<std::string> canonical_url(std::string_view text) {
    url_record u;
    if (parseurl(text, u, false) != URLOK)
        return std::nullopt;
    return std::move(u.url);
}

// A browser resolves the converted paths against a base element, so a base
// is pointed at the page's own file, from which every path was computed. A
// base in a scheme not fetched (mailto:, weird:) leads nowhere that a local
// path could: it is left as written only while no link of the page becomes one.
void bases_mark(link_list& links, const std::string& file) {
    const bool local_written = std::any_of(links.begin(), links.end(), [](const link_position& l) {
        return !l.is_base_href && l.conversion == CONVERT_TO_LOCAL;
    });
    for (link_position& link : links) {
        url_record u;
        if (!link.is_base_href || (!local_written && link_parse(link.url, u) != URLOK))
            continue;
        link.conversion = CONVERT_TO_LOCAL;
        link.local_file = file;
    }
}

// Marks the links of the page `file` (downloaded from page_url, when known) as
// the registries say: to the local file of a document of this run, else (for a
// link written relative) to its complete URL. A link written empty or as a
// fragment that names the page itself stays as written: it already leads to
// the page.
void links_mark(link_list& links, const std::string& file,
                const std::optional<std::string>& page_url) {
    const std::optional<std::string> page = page_url ? canonical_url(*page_url) : std::nullopt;
    for (link_position& link : links) {
        url_record u;
        // A link that does not parse, or in a scheme not fetched (data:,
        // about:, tel:), stays exactly as written.
        if (link.is_base_href || link_parse(link.url, u) != URLOK)
            continue;
        if (link.is_same_document && page && u.url == *page)
            continue;
        if (std::optional<std::string> local = registered_file_of_url(u.url)) {
            log_debug("%s marked for conversion, local %s\n", shown(u.url).c_str(), local->c_str());
            link.conversion = CONVERT_TO_LOCAL;
            link.local_file = std::move(local);
        } else if (!link.is_absolute) {
            link.conversion = CONVERT_TO_URL;
        }
    }
    bases_mark(links, file);
}

} // namespace

void links_convert_all() {
    for (const std::string& file : registered_html_files()) {
        log_debug("Rescanning %s\n", file.c_str());
        std::optional<std::string> url = registered_url_of_file(file);
        if (url)
            log_debug("It should correspond to %s.\n", shown(*url).c_str());
        else
            log_debug("I cannot find the corresponding URL.\n");
        if (!page_convertible(file))
            continue;
        const std::optional<std::string_view> base =
            url ? std::optional<std::string_view>(*url) : std::nullopt;
        // The source is read once, for its links and for the rewrite.
        std::optional<page_source> source = page_source_read(file, base);
        if (!source) {
            links_convert(file, {});
            continue;
        }
        link_list links = html_text_links_to_convert(source->text, file, base);
        links_mark(links, file, url);
        log_format(LEVEL_VERBOSE, "Converting %s... ", file.c_str());
        if (!any_conversion(links)) {
            log_text(LEVEL_VERBOSE, "nothing to do.\n");
            page_backup(file, source->text, backup_due::replacing_earlier);
        } else {
            // A page converted from its backup holds an earlier run's conversion.
            page_convert(file, source->text, links, source->page ? *source->page : source->text);
        }
    }
}
