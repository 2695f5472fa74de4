// Link extraction from HTML documents.
#include "html-url.h"
#include "html-url-internal.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "options.h"
#include "url.h"
#include "utils.h"

namespace {

// Names are held in lower case and in the order compare_nocase gives, because known_tag_index
// stops at the first name that sorts after the one it looks for. An entry out of order could be
// missed.
struct link_tag {
    const char* name;
    int special; // 1: handled by its own rule (base, link, meta)
};

// The link-bearing tags, in ascending order of name.
constexpr link_tag link_tag_table[] = {
    {"a", 0},       {"applet", 0}, {"area", 0},  {"base", 1},  {"bgsound", 0},
    {"body", 0},    {"embed", 0},  {"fig", 0},   {"frame", 0}, {"iframe", 0},
    {"img", 0},     {"input", 0},  {"layer", 0}, {"link", 1},  {"meta", 1},
    {"overlay", 0}, {"script", 0}, {"table", 0}, {"td", 0},    {"th", 0},
};
constexpr int link_tag_count = sizeof(link_tag_table) / sizeof(link_tag_table[0]);

// Rows of one tag must stay next to each other, since rows_of_tag keeps a single range per tag and
// a stray row would pull the rows of other tags into it. The tag is matched with strcmp, so its
// spelling must equal the one in link_tag_table.
struct link_attribute {
    const char* tag;
    const char* attribute;
    int html_only; // 1: leads to another page rather than to a part of this one
};

// The link-bearing attributes of the plain tags, grouped by tag in table order.
constexpr link_attribute link_attribute_table[] = {
    {"a", "href", 1},        {"applet", "code", 0},      {"area", "href", 1},
    {"bgsound", "src", 0},   {"body", "background", 0},  {"embed", "src", 0},
    {"fig", "src", 0},       {"frame", "src", 0},        {"iframe", "src", 0},
    {"img", "href", 0},      {"img", "lowsrc", 0},       {"img", "src", 0},
    {"input", "src", 0},     {"layer", "src", 0},        {"overlay", "src", 0},
    {"script", "src", 0},    {"table", "background", 0}, {"td", "background", 0},
    {"th", "background", 0},
};

// Attributes that the special tags read besides those of the table.
constexpr const char* extra_attribute_names[] = {"rel", "http-equiv", "name", "content"};

// For each tag of link_tag_table, its rows of link_attribute_table: [begin, end).
struct row_range {
    // Equal bounds mean no rows, which is how the special tags base, link and meta come out.
    int begin = 0;
    int end = 0;
};
// The ranges are computed once, at the first call, and shared from then on. The tagid is used
// unchecked, so it must be a valid index into link_tag_table, such as a result of known_tag_index
// other than -1.
const row_range& rows_of_tag(int tagid) {
    static const std::array<row_range, link_tag_count> rows = [] {
        std::array<row_range, link_tag_count> r{};
        for (int t = 0; t < link_tag_count; ++t) {
            for (int i = 0; i < static_cast<int>(std::size(link_attribute_table)); ++i) {
                if (std::strcmp(link_attribute_table[i].tag, link_tag_table[t].name) != 0)
                    continue;
                // An empty range marks the first matching row, which sets the beginning; later
                // matches only move the end. For img the matches are rows 9, 10 and 11, giving [9,
                // 12).
                if (r[t].begin == r[t].end)
                    r[t].begin = i;
                r[t].end = i + 1;
            }
        }
        return r;
    }();
    return rows[tagid];
}

// While this is true, link_tables_init returns at once, so a change to the tag options shows only
// after link_tables_free.
bool link_tables_built = false;
html_name_list wanted_tag_names;
html_name_list wanted_attribute_names;

// <0, 0, >0 as a sorts before, with or after b, ignoring case.
int compare_nocase(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Bytes are compared as unsigned, so that those above 127 sort after ASCII whether or not
        // char is signed.
        unsigned char x = static_cast<unsigned char>(ascii_lower(a[i]));
        unsigned char y = static_cast<unsigned char>(ascii_lower(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    // With an equal common part the shorter name sorts first, as "a" does before "applet".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The offset at which the URL begins in a refresh content value of the form
// digits ';' blanks "URL" '=' blanks URL, or none when the value has another form.
std::optional<size_t> refresh_url_offset(std::string_view content) {
    // For "5; URL=a.html" the digit ends at 1, the blank after ';' is passed to reach 3, "URL="
    // takes 3 to 6, and the result is 7. The digits may be missing, but no blank is accepted
    // before ';' or between "URL" and '='.
    size_t i = 0;
    while (i < content.size() && content[i] >= '0' && content[i] <= '9')
        ++i;
    if (i >= content.size() || content[i] != ';')
        return std::nullopt;
    ++i;
    while (i < content.size() && ascii_space(content[i]))
        ++i;
    // The length test comes first, so that reading the fourth character stays within the value. A
    // value that ends right after '=' passes, and the result then equals its size, which is still
    // a valid start for substr.
    if (content.size() - i < 4 || !equal_nocase(content.substr(i, 3), "url") ||
        content[i + 3] != '=')
        return std::nullopt;
    i += 4;
    while (i < content.size() && ascii_space(content[i]))
        ++i;
    return i;
}

// Browsers take no base from a data: or javascript: URL, which would give
// the page's links a document of their own: they resolve against the page.
bool base_ignored(std::string_view base) {
    // The compared names include the colon, so the prefix taken from the URL has to include it
    // too.
    const std::string_view scheme = base.substr(0, scheme_syntax_length(base));
    return equal_nocase(scheme, "data:") || equal_nocase(scheme, "javascript:");
}

// Records where a base element's href lies, so that conversion can point it
// at the page itself; `base` is the URL it names.
void base_href_append(link_scan& scan, std::string base, std::string_view href,
                      const html_attribute& a) {
    // The record is added directly rather than through link_list_append, because the URL is
    // already resolved and must not be merged with the base that this same element has just set.
    link_position& link = scan.links.emplace_back();
    link.url = std::move(base);
    link.position = a.value_raw_start;
    link.length = a.value_raw_length;
    link.is_absolute = link_has_scheme(href);
    // An href such as "/dir/" is neither absolute nor relative here: it has no scheme, but it
    // starts at the root of the host.
    link.is_relative = !link.is_absolute && !href.starts_with('/');
    link.is_base_href = true;
}

void collect_meta(link_scan& scan, const html_tag& tag) {
    int content_index = -1;
    std::optional<std::string_view> equiv = tag_attribute_value(tag, "http-equiv");
    // A refresh is dealt with completely in this branch, and each way out of it returns, so its
    // name attribute is not examined for robots.
    if (equiv && equal_nocase(*equiv, "refresh")) {
        std::optional<std::string_view> content =
            tag_attribute_value(tag, "content", &content_index);
        if (!content)
            return;
        std::optional<size_t> offset = refresh_url_offset(*content);
        if (!offset)
            return;
        // Read the raw value the same way to find the URL's own bytes in the file.
        const html_attribute& a = tag.attributes[content_index];
        // Offsets in the decoded value don't fit the file, since an entity takes more bytes there
        // than the character it stands for. The raw bytes are therefore parsed separately.
        std::string_view raw = scan.text.substr(a.value_raw_start, a.value_raw_length);
        int64_t raw_start = a.value_raw_start;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            // The value between the quotes, trimmed as the scanner trims it.
            raw = raw.substr(1, raw.size() - 2);
            raw_start += 1;
            // Each blank dropped from the front moves raw_start along, keeping it the file offset
            // of raw's first byte. Blanks dropped from the back change only the length.
            while (!raw.empty() && ascii_space(raw.front())) {
                raw.remove_prefix(1);
                raw_start += 1;
            }
            while (!raw.empty() && ascii_space(raw.back()))
                raw.remove_suffix(1);
        }
        // Take a quoted value at offset 100 holding 0;url=a&amp;b, which is 13 bytes between the
        // quotes. raw_start is 101 and the URL begins at 6, so the link lies at 107 and is 13 - 6
        // = 7 bytes long.
        std::optional<size_t> raw_offset = refresh_url_offset(raw);
        if (!raw_offset)
            return;
        link_position* link = link_list_append(scan, content->substr(*offset), tag, content_index);
        if (!link)
            return;
        // link_list_append has recorded the whole content value; this narrows the record to the
        // URL, so that a rewrite keeps the delay and the quotes.
        link->position = raw_start + static_cast<int64_t>(*raw_offset);
        link->length = static_cast<int64_t>(raw.size() - *raw_offset);
        link->write_unquoted = true; // rewritten in place inside the content value
        return;
    }
    std::optional<std::string_view> name = tag_attribute_value(tag, "name");
    std::optional<std::string_view> content = tag_attribute_value(tag, "content");
    if (!name || !content || !equal_nocase(*name, "robots"))
        return;
    // The content is a comma-separated list: "index, nofollow" gives the pieces "index" and
    // "nofollow", and the second sets the flag. Nothing here clears it, so one forbidding tag
    // holds for the whole document.
    std::string_view rest = *content;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view piece = trim_blanks(rest.substr(0, comma));
        if (equal_nocase(piece, "nofollow") || equal_nocase(piece, "none"))
            scan.nofollow = 1;
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
}

} // namespace

void link_tables_init() {
    if (link_tables_built)
        return;
    wanted_tag_names.clear();
    for (const link_tag& t : link_tag_table) {
        // An ignored tag is dropped even when followtags names it, because this test comes first.
        if (name_in_list_nocase(&opt.ignoretags, t.name))
            continue;
        // An empty followtags list means no restriction here, whereas name_in_list_nocase would
        // find nothing in it; hence the separate test for emptiness.
        if (!opt.followtags.empty() && !name_in_list_nocase(&opt.followtags, t.name))
            continue;
        wanted_tag_names.emplace_back(t.name);
    }
    wanted_attribute_names.clear();
    for (const char* name : extra_attribute_names)
        wanted_attribute_names.emplace_back(name);
    // Names such as "src" are added once per row. The repeats do not matter, as the list serves
    // only for membership tests.
    for (const link_attribute& a : link_attribute_table)
        wanted_attribute_names.emplace_back(a.attribute);
    link_tables_built = true;
}

void link_tables_free() {
    // Assigning a new list gives up the old storage, which clear() would keep.
    wanted_tag_names = html_name_list();
    wanted_attribute_names = html_name_list();
    link_tables_built = false;
}

int known_tag_index(std::string_view name) {
    for (int i = 0; i < link_tag_count; ++i) {
        int c = compare_nocase(link_tag_table[i].name, name);
        if (c == 0)
            return i;
        // The table is sorted, so no later entry can match. For "div" the search ends at "embed"
        // and returns -1.
        if (c > 0)
            break;
    }
    return -1;
}

// The first attribute of the name decides: if it has no value the result is none, even when a
// later one of the same name has a value. The index is written only when a value is returned.
std::optional<std::string_view> tag_attribute_value(const html_tag& tag, std::string_view name,
                                                    int* index) {
    for (int i = 0; i < tag.attribute_count; ++i) {
        if (equal_nocase(tag.attributes[i].name, name)) {
            // `<a href>` holds no link: the name that stands for its value is
            // no URL, and a rewrite in its place would break the tag.
            if (!tag.attributes[i].has_value)
                return std::nullopt;
            if (index)
                *index = i;
            return tag.attributes[i].value;
        }
    }
    return std::nullopt;
}

link_position* link_list_append(link_scan& scan, std::string_view link_text, const html_tag& tag,
                                int attribute_index) {
    const bool absolute = link_has_scheme(link_text);
    // The document's own base takes precedence over the caller's. It is set when the base tag is
    // met, so links before that tag are resolved against the caller's base.
    const std::optional<std::string>& base =
        scan.document_base ? scan.document_base : scan.parent_base;
    std::string_view text = link_text;
    // The fragment is cut before merging and does not reach the recorded URL, while position and
    // length still cover the whole raw value. "#top" leaves an empty text, which marks the link as
    // is_same_document below.
    size_t hash = text.find('#');
    if (hash != std::string_view::npos)
        text = text.substr(0, hash);

    std::string url;
    if (!base) {
        // With no base to resolve against, a link without a scheme cannot become a URL, so it is
        // dropped and callers must expect null.
        if (!absolute)
            return nullptr;
        url = std::string(text);
    } else {
        url = merge(*base, text);
    }
    // The test spares the work of building the message strings for each link when debugging is
    // off.
    if (opt.debug) {
        std::string shown_text(text);
        log_debug("%s: merge(\"%s\", \"%s\") -> %s\n", scan.document_name.c_str(),
                  base ? url_text_password_hidden(*base).c_str() : "(null)", shown_text.c_str(),
                  url_text_password_hidden(url).c_str());
    }
    const html_attribute& a = tag.attributes[attribute_index];
    link_position& link = scan.links.emplace_back();
    link.url = std::move(url);
    link.position = a.value_raw_start;
    link.length = a.value_raw_length;
    link.is_absolute = absolute;
    // The uncut link text is examined, so "" and "#top" count as relative, while "/a" does not.
    link.is_relative = !absolute && (link_text.empty() || link_text.front() != '/');
    link.is_frame = tag.name == "frame" || tag.name == "iframe";
    link.is_same_document = text.empty();
    return &link;
}

void tag_links_collect(const html_tag& tag, void* closure) {
    link_scan& scan = *static_cast<link_scan*>(closure);
    int tagid = known_tag_index(tag.name);
    // Holds because the scanner reports only wanted names, and link_tables_init takes those from
    // link_tag_table.
    assert(tagid != -1);
    const link_tag& known = link_tag_table[tagid];
    if (!known.special) {
        const row_range& rows = rows_of_tag(tagid);
        for (int r = rows.begin; r < rows.end; ++r) {
            const link_attribute& row = link_attribute_table[r];
            // Leaves out the href of a and area; frames, images and scripts are kept, being parts
            // of the page.
            if (scan.requisites_only && row.html_only)
                continue;
            int index = -1;
            if (std::optional<std::string_view> value =
                    tag_attribute_value(tag, row.attribute, &index))
                link_list_append(scan, *value, tag, index);
        }
        return;
    }
    std::string_view name = known.name;
    if (name == "base") {
        int index = -1;
        std::optional<std::string_view> href = tag_attribute_value(tag, "href", &index);
        if (!href)
            return;
        // A relative base href is itself resolved against the caller's base. Without one it is
        // taken as written.
        std::string base = scan.parent_base ? merge(*scan.parent_base, *href) : std::string(*href);
        // An ignored base leaves any earlier document_base in force. The value is copied here
        // because it may still be moved into the record below.
        if (!base_ignored(base))
            scan.document_base = base;
        if (scan.base_hrefs)
            base_href_append(scan, std::move(base), *href, tag.attributes[index]);
    } else if (name == "link") {
        int index = -1;
        std::optional<std::string_view> href = tag_attribute_value(tag, "href", &index);
        if (!href)
            return;
        if (scan.requisites_only) {
            // The whole rel value must be "stylesheet", in any case; a list such as "alternate
            // stylesheet" does not match.
            std::optional<std::string_view> rel = tag_attribute_value(tag, "rel");
            if (!rel || !equal_nocase(*rel, "stylesheet"))
                return;
        }
        link_list_append(scan, *href, tag, index);
    } else if (name == "meta") {
        collect_meta(scan, tag);
    } else {
        assert(!"an unknown special tag");
    }
}

namespace {

link_list text_links_scan(link_scan& scan, std::string_view text, const std::string& document_name,
                          std::optional<std::string_view> base, int* nofollow) {
    // collect_meta cuts raw values out of scan.text by the scanner's offsets, so this has to be
    // the same text that is given to html_walk_tags.
    scan.text = text;
    if (base)
        scan.parent_base = std::string(*base);
    else
        scan.parent_base = opt.base;
    scan.document_name = document_name;
    // The lists must exist before the walk, since an empty list of wanted tags would make the
    // scanner report none.
    link_tables_init();
    html_walk_tags(text, &wanted_tag_names, &wanted_attribute_names, tag_links_collect, &scan);
    log_debug("no-follow in %s: %d\n", document_name.c_str(), scan.nofollow);
    if (nofollow)
        *nofollow = scan.nofollow;
    // The member is moved out explicitly, since returning it by name would copy the list. The
    // scan's links are not to be used afterwards.
    return std::move(scan.links);
}

} // namespace

link_list html_text_links(std::string_view text, const std::string& document_name,
                          std::optional<std::string_view> base, int requisites_only,
                          int* nofollow) {
    link_scan scan;
    scan.requisites_only = requisites_only;
    return text_links_scan(scan, text, document_name, base, nofollow);
}

link_list html_text_links_to_convert(std::string_view text, const std::string& document_name,
                                     std::optional<std::string_view> base) {
    link_scan scan;
    scan.base_hrefs = true;
    return text_links_scan(scan, text, document_name, base, nullptr);
}

link_list html_file_links(const std::string& file, std::optional<std::string_view> base,
                          int requisites_only, int* nofollow, bool* unreadable) {
    std::optional<file_contents> contents = file_read_all(file);
    if (!contents) {
        // errno is read right after the failed read, before another call can change it.
        log_format(LEVEL_NOT_QUIET, "%s: %s\n", file.c_str(), std::strerror(errno));
        // The flag is only ever set to true, so the caller has to clear it beforehand to tell an
        // unreadable file from one without links.
        if (unreadable)
            *unreadable = true;
        return link_list();
    }
    log_debug("Loaded %s (size %lld).\n", file.c_str(), static_cast<long long>(contents->length));
    // The records hold their place in the file as offsets, not pointers, so they remain meaningful
    // after the contents are released on return.
    return html_text_links(contents->content, file, base, requisites_only, nofollow);
}
