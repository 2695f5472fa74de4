/*
 * Finds the links in HTML pages and works out which file or URL each one leads to. page_links()
 * picks link values out of the markup with regular expressions, url_resolve() joins them to a base
 * by the rules of RFC 3986, and file_url() and file_url_path() translate between paths and file
 * URLs. broken_local_links() chains these over a directory tree: page, link values, resolved URL,
 * path, existence check. The functions keep no state between calls apart from constant tables and
 * regexes built once.
 */
#include "link_check.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include "test_data.h"

namespace vrelt_test {

namespace {

// Decodes in a single pass, so "&amp;lt;" becomes "&lt;" and not "<". In "&#65;" the digits after
// '#' give 65, which is 'A'.
std::string entities_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        size_t semi = text.find(';', i);
        if (semi == std::string_view::npos) {
            out += text[i];
            continue;
        }
        std::string_view name = text.substr(i + 1, semi - i - 1);
        if (name == "amp")
            out += '&';
        else if (name == "lt")
            out += '<';
        else if (name == "gt")
            out += '>';
        else if (name == "quot")
            out += '"';
        else if (name.size() > 1 && name[0] == '#')
            out += static_cast<char>(std::stoi(std::string(name.substr(1))));
        else {
            // An unknown name keeps its '&', and i stays put so that the text after it is scanned
            // as usual.
            out += text[i];
            continue;
        }
        // Continues after the semicolon, as the loop's own increment steps over it.
        i = semi;
    }
    return out;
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

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hexadecimal; otherwise the '%' is kept as plain text.
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A value that starts with a scheme a browser opens by itself.
bool complete_url(std::string_view value) {
    size_t colon = value.find(':');
    if (colon == std::string_view::npos)
        return false;
    // Everything before the first colon is compared, so "a/b:c" yields "a/b" and is not taken for
    // a complete URL.
    std::string scheme(value.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    for (const char* known : {"http", "https", "ftp", "mailto", "javascript", "data", "tel"})
        if (scheme == known)
            return true;
    return false;
}

// A URL split as RFC 3986 (appendix B) splits it.
struct url_parts {
    // An unset part differs from an empty one: "a?" has an empty query and "a" has none, and
    // url_joined() writes the "?" back only for the first.
    std::optional<std::string> scheme, authority, query, fragment;
    std::string path;
};

url_parts url_split(std::string_view text) {
    static const std::regex parts(
        R"re(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?$)re");
    std::string s(text);
    std::smatch m;
    url_parts u;
    if (!std::regex_match(s, m, parts))
        return u;
    // The outer group of each pair includes the delimiter and shows whether the part is there; the
    // inner one holds its text. In "//h/p" group 3 is "//h" and group 4 is "h".
    if (m[1].matched)
        u.scheme = m[2].str();
    if (m[3].matched)
        u.authority = m[4].str();
    u.path = m[5].str();
    if (m[6].matched)
        u.query = m[7].str();
    if (m[8].matched)
        u.fragment = m[9].str();
    return u;
}

std::string url_joined(const url_parts& u) {
    std::string out;
    if (u.scheme)
        out += *u.scheme + ":";
    if (u.authority)
        out += "//" + *u.authority;
    out += u.path;
    if (u.query)
        out += "?" + *u.query;
    if (u.fragment)
        out += "#" + *u.fragment;
    return out;
}

// RFC 3986 section 5.2.4.
std::string dot_segments_removed(std::string_view in) {
    std::string out;
    // Drops the last segment together with its slash. On an empty output nothing happens, so
    // surplus ".." segments cannot climb above the root.
    auto drop_last = [&out] {
        size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../"))
            in.remove_prefix(3);
        else if (in.starts_with("./") || in.starts_with("/./"))
            in.remove_prefix(2);
        else if (in == "/.")
            in = "/";
        else if (in.starts_with("/../")) {
            // Leaves the closing slash of "/../" as the start of the next segment. "/a/b/../c"
            // first moves "/a" and "/b" to out, then drops "/b" and ends as "/a/c".
            in.remove_prefix(3);
            drop_last();
        } else if (in == "/..") {
            in = "/";
            drop_last();
        } else if (in == "." || in == "..")
            in = {};
        else {
            // The search starts at 1 because a leading slash belongs to the segment being moved.
            size_t next = in.find('/', 1);
            out += in.substr(0, next);
            in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
        }
    }
    return out;
}

// RFC 3986 section 5.2.3.
std::string paths_merged(const url_parts& base, const std::string& ref_path) {
    if (base.authority && base.path.empty())
        return "/" + ref_path;
    // Replaces what follows the last slash: "/a/b.html" with "c.html" gives "/a/c.html".
    size_t slash = base.path.rfind('/');
    return (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref_path;
}

} // namespace

std::vector<page_link> page_links(std::string_view html) {
    // Quoted values are matched as a whole, so a '>' inside quotes does not end the tag. A letter
    // must follow '<', which leaves out closing tags.
    static const std::regex tag(R"re(<([a-zA-Z][a-zA-Z0-9]*)((?:"[^"]*"|'[^']*'|[^'">])*)>)re");
    static const std::regex attribute(
        R"re(\b(href|src|lowsrc|background|content)\s*=\s*("[^"]*"|'[^']*'|[^\s>"']+))re",
        std::regex::icase);
    // Captures what follows "URL=": "5; URL=a.html" gives "a.html".
    static const std::regex refresh(R"re(^\s*\d+\s*;\s*[uU][rR][lL]\s*=\s*(.*)$)re");
    std::vector<page_link> links;
    std::string text(html);
    for (auto t = std::sregex_iterator(text.begin(), text.end(), tag); t != std::sregex_iterator();
         ++t) {
        std::string name = (*t)[1].str();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        std::string attributes = (*t)[2].str();
        for (auto it = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
             it != std::sregex_iterator(); ++it) {
            std::string raw = (*it)[2].str();
            // raw has at least one character, as the pattern accepts no empty unquoted value, so
            // front() is valid.
            if (raw.front() == '"' || raw.front() == '\'')
                raw = raw.substr(1, raw.size() - 2);
            // Decoded only after the quotes are off, so a quote that comes from "&quot;" stays
            // part of the value.
            std::string value = entities_decode(raw);
            std::string attr = (*it)[1].str();
            if (attr == "content" || attr == "CONTENT") {
                // Only a refresh's "N; URL=..." carries a link.
                std::smatch m;
                if (!std::regex_match(value, m, refresh))
                    continue;
                value = m[1].str();
            }
            links.push_back({name, value});
        }
    }
    return links;
}

std::vector<std::string> page_link_values(std::string_view html) {
    std::vector<std::string> values;
    for (page_link& link : page_links(html))
        values.push_back(std::move(link.value));
    return values;
}

std::optional<std::string> page_base_href(std::string_view html) {
    for (page_link& link : page_links(html))
        if (link.tag == "base")
            return std::move(link.value);
    return std::nullopt;
}

std::string url_resolve(std::string_view base_text, std::string_view ref_text) {
    const url_parts base = url_split(base_text);
    const url_parts ref = url_split(ref_text);
    url_parts target;
    if (ref.scheme) {
        target = ref;
        target.path = dot_segments_removed(ref.path);
    } else {
        target.scheme = base.scheme;
        if (ref.authority) {
            target.authority = ref.authority;
            target.path = dot_segments_removed(ref.path);
            target.query = ref.query;
        } else {
            target.authority = base.authority;
            // A reference such as "#top" or "?q" stays on the base's own path; the base's query is
            // kept only if the reference has none.
            if (ref.path.empty()) {
                target.path = base.path;
                target.query = ref.query ? ref.query : base.query;
            } else {
                target.path = dot_segments_removed(
                    ref.path.front() == '/' ? ref.path : paths_merged(base, ref.path));
                target.query = ref.query;
            }
        }
    }
    // The base's fragment is never inherited.
    target.fragment = ref.fragment;
    return url_joined(target);
}

// Expects an absolute path, whose leading slash leaves the host part empty; the first segment of a
// relative path would be read as the host.
std::string file_url(std::string_view path) {
    std::string url = "file://";
    for (char c : path) {
        // '?' and '#' would start a query or fragment, and a bare '%' could be decoded by
        // file_url_path(). A space, 0x20, becomes "%20".
        if (c == '%' || c == '?' || c == '#' || c == ' ') {
            static const char hex[] = "0123456789ABCDEF";
            url += '%';
            url += hex[static_cast<unsigned char>(c) >> 4];
            url += hex[c & 15];
        } else {
            url += c;
        }
    }
    return url;
}

std::optional<std::string> file_url_path(std::string_view url) {
    url_parts u = url_split(url);
    // A URL without a scheme fails here too. Query and fragment are dropped below, so "a.html#x"
    // leads to the file a.html.
    if (u.scheme != "file")
        return std::nullopt;
    return percent_decoded(u.path);
}

std::string page_link_url(std::string_view page_url, std::string_view html,
                          std::string_view value) {
    std::optional<std::string> href = page_base_href(html);
    return url_resolve(href ? url_resolve(page_url, *href) : std::string(page_url), value);
}

std::string browser_link_url(const std::string& page, std::string_view html,
                             std::string_view value) {
    return page_link_url(file_url(std::filesystem::absolute(page).string()), html, value);
}

std::optional<std::string> file_link_target(const std::string& page, std::string_view value) {
    // Resolves against the page alone; a base element plays no part here, unlike in
    // browser_link_url().
    return file_url_path(url_resolve(file_url(std::filesystem::absolute(page).string()), value));
}

std::vector<std::string> broken_local_links(const std::string& root) {
    std::vector<std::string> broken;
    // The iterator throws when root cannot be opened, so a missing directory does not pass as one
    // without broken links.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = entry.path().string();
        if (!entry.is_regular_file() || !(name.ends_with(".html") || name.ends_with(".htm")))
            continue;
        const std::string html = read_file(name);
        for (const std::string& value : page_link_values(html)) {
            // Complete URLs are no links to files. A value that a base
            // element sends online, or whose first segment reads as a scheme
            // no browser knows ("x:y.html"), is broken.
            if (complete_url(value))
                continue;
            std::optional<std::string> target = file_url_path(browser_link_url(name, html, value));
            // No target means that the link resolved to something other than a file URL. An
            // existing directory counts as found, just like a file.
            if (!target || !std::filesystem::exists(*target))
                broken.push_back(name + ": " + value);
        }
    }
    return broken;
}

} // namespace vrelt_test
