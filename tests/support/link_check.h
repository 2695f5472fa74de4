// Checks of converted pages as a browser sees them: the link values of a page,
// each resolved the way a browser resolves a link of a file: URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrelt_test {

// The values of the href, src, lowsrc, background and meta refresh URLs of an
// HTML text, character references decoded.
std::vector<std::string> page_link_values(std::string_view html);

// The local path a link value of the page `page` (a local path) leads to, as a
// browser opens it: cut at '#' and '?', %XX decoded, joined to the page's
// directory, "." and ".." resolved. None for a value with a scheme.
std::optional<std::string> file_link_target(const std::string& page, std::string_view value);

// Every link of every page (files ending in .html or .htm) under `root` that
// is written without a scheme and leads to no existing file, written
// "page: value". Complete URLs (http:, mailto:, ...) are not checked.
std::vector<std::string> broken_local_links(const std::string& root);

} // namespace vrelt_test
