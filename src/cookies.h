// Cookies: parsing Set-Cookie headers, the store of one run, the Cookie header
// of a request and the cookie file.
//
// The store groups cookies into chains, one per domain and port, under the
// key "domain:port" in a hash table whose keys ignore case. Each chain is a
// linked list, the most recently stored cookie first. The table owns its keys
// and its chains; an index finds the stored twin of a cookie without walking
// its chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// ---------------------------------------------------------------- Set-Cookie

// The handler of a Set-Cookie header (see header_dispatch); `target` is the
// url_record of the requested document, whose host, port and path the cookie
// is checked against and stored for. Always 1.
int set_cookie_header_handler(std::string_view value, void* target);

// ---------------------------------------------------------------- Cookie header

// "Cookie: n1=v1; n2=v2\r\n" for a request of the path from the host and port,
// or none when no stored cookie is to be sent.
std::optional<std::string> cookie_header_build(std::string_view host, int port,
                                               std::string_view path, bool secure);

// ---------------------------------------------------------------- cookie file

// Adds the file's unexpired cookies to the store.
void cookies_load(const std::string& file);
// Writes the store's lasting cookies to the file, replacing it only once the
// whole new content is written. An empty store leaves the file alone. A file
// that cannot be written is reported, and the run then ends with status 1.
void cookies_save(const std::string& file);
// Frees every cookie, every key and the table.
void cookies_free_all();
