// Checks of converted pages as a browser sees them: the links of a page, and
// each resolved the way a browser resolves a link of a file: URL (through the
// page's base element when it has one).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrelt_test {

// A link of a page: the tag it is written in (lower case) and its value,
// character references decoded.
struct page_link {
    std::string tag;
    std::string value;
};

// The href, src, lowsrc, background and meta refresh URLs of an HTML text, in
// the order they are written.
std::vector<page_link> page_links(std::string_view html);
// The values of page_links(html).
std::vector<std::string> page_link_values(std::string_view html);

// The href of the first base element of an HTML text.
std::optional<std::string> page_base_href(std::string_view html);

// The reference resolved against an absolute base URL as RFC 3986 (section
// 5.2) does it: dot segments removed, the fragment kept.
std::string url_resolve(std::string_view base, std::string_view ref);

// The file: URL of a local path ('%', '?', '#' and spaces escaped).
std::string file_url(std::string_view path);

// The local path a file: URL names: query and fragment cut, %XX decoded. None
// for another scheme.
std::optional<std::string> file_url_path(std::string_view url);

// The URL a link value of the page at `page_url` whose text is `html` names:
// resolved against the page's base element, itself resolved against the
// page's URL.
std::string page_link_url(std::string_view page_url, std::string_view html, std::string_view value);

// The URL a browser opens for a link value of the saved page `page` (a local
// path) whose text is `html`: page_link_url from the page's file: URL.
std::string browser_link_url(const std::string& page, std::string_view html,
                             std::string_view value);

// The local path a link value of the page `page` (a local path) leads to, as a
// browser opens it: cut at '#' and '?', %XX decoded, joined to the page's
// directory, "." and ".." resolved. None for a value with a scheme.
std::optional<std::string> file_link_target(const std::string& page, std::string_view value);

// Every link of every page (files ending in .html or .htm) under `root` that
// is written without a scheme and leads, through the page's base element if
// any, to no existing file, written "page: value". Complete URLs (http:,
// mailto:, ...) are not checked.
std::vector<std::string> broken_local_links(const std::string& root);

} // namespace vrelt_test
