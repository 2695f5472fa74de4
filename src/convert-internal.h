// Internals of link conversion that the tests and the fuzz target call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link.h"
#include "url.h"

// The local file and URL that the registries hold.
std::optional<std::string> registered_file_of_url(std::string_view url);
std::optional<std::string> registered_url_of_file(std::string_view file);
// The registered HTML files in download order.
std::vector<std::string> registered_html_files();

// The path of `target` relative to the directory of `document` (both local
// names). A target that begins with '/' is returned as it is; otherwise the
// document must not begin with '/'. host/a/b.html, host/c/d.gif -> ../c/d.gif.
std::string relative_path_make(std::string_view document, std::string_view target);

// Backs the page `file`, whose bytes as downloaded are `downloaded`, up under
// backup_name(file, mode), once per run: a file of its own (never a link to
// the page) with the page's permission bits and time stamp, which replaces an
// earlier backup (a regular file) atomically. A document that this run
// downloaded under the backup's name is never replaced (the error is then
// EEXIST), nor is anything but a regular file. Logs "Cannot back up %s as
// %s: %s\n" when that fails, and notes a local write failure; what stood
// there then stays. True when the page has its backup, now or from an
// earlier call of this run.
bool backup_original(const std::string& file, int mode, std::string_view downloaded);

// Where a fragment starts in a value: the first '#' not directly after '&'
// (so a character reference is not taken for one); npos when none.
size_t fragment_find(std::string_view value);

// Appends to `out` the new value of the raw value text[position, position +
// length): the raw value's quote (a double quote when it had none, nothing when
// `unquoted`), `new_value`, the old value's fragment as written, the quote.
// Returns the write position past the raw value.
int64_t attribute_value_replace(std::string_view text, int64_t position, int64_t length,
                                bool unquoted, std::string_view new_value, std::string& out);

// A replaced region of the old text, [start, end).
struct rewrite_span {
    int64_t start = 0;
    int64_t end = 0;
};

// The links in increasing position (ties in list order): extraction gives
// the attributes of one tag in table order, which need not be their order in
// the tag.
std::vector<const link_position*> links_by_position(const link_list& links);

// The page `text` with its links' raw values rewritten as their conversion
// says, the links taken in increasing position (ties in list order). A link
// whose region starts before the write position is skipped; one that does not
// lie inside the text ends the replacing. `spans` receives the replaced regions.
// `file` is the page's local name (relative paths start from its directory).
std::string page_links_rewrite(std::string_view text, const link_list& links,
                               const std::string& file, std::vector<rewrite_span>* spans);

// Rewrites the page `file` with its links; "nothing to do.\n" when none
// changes. The new page replaces the old one only when it was written whole.
void links_convert(const std::string& file, const link_list& links);
