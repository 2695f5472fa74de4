// The URL model: the URL record and its parser, %-escaping, URL texts,
// relative-link merging, proxies, plain URL lists, local file names and the
// registry of saved files.
#ifndef VRELT_URL_H
#define VRELT_URL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link.h"
#include "status.h"

// The schemes a URL record can carry (https only in the builds with SSL).
enum class url_scheme { unknown, http, https, ftp };

// One parsed URL.
struct url_record {
    std::string url; // canonical text (password in clear); empty until parsed
    url_scheme proto = url_scheme::unknown; // http, https or ftp once parsed
    std::string host;                       // as written (case kept), %-decoded
    uint16_t port = 0;                      // given port, else the scheme's default
    char ftp_type = 0;                      // FTP transfer type letter (FTP records only)
    std::string path;                       // escaped request path rebuilt from dir and file
    std::string dir;                        // %-decoded, simplified directory part
    std::string file;                       // %-decoded file part, query included
    std::optional<std::string> user;
    std::optional<std::string> passwd;
    std::unique_ptr<url_record> proxied; // on a proxy's record: the requested document
    std::optional<std::string> referer;
    std::optional<std::string> local; // local file name of the document

    url_record() = default;
    url_record(const url_record& other);
    url_record& operator=(const url_record& other);
    url_record(url_record&&) noexcept = default;
    url_record& operator=(url_record&&) noexcept = default;
    ~url_record() = default;
};

// Parsing and URL texts.

// Fills u from text. The parsed fields of u are overwritten; proxied,
// referer and local are left as they are. A strict parse refuses a text
// without a recognised scheme prefix. Returns URLOK, URLUNKNOWN, URLBADPORT
// or URLBADHOST; on failure u.url is empty and u must not be used.
status_code parseurl(std::string_view text, url_record& u, bool strict);
// A URL text for a message, parsed or not, with what may be a password written
// "<password>": the text between the first ':' after "//" and the last '@'
// before the next '/'; failing that, the password of the user information
// that the parser finds behind a scheme prefix ('http:user:secret@host').
std::string url_text_password_hidden(std::string_view text);

// The URL text of a parsed record, the password written "<password>" when
// hide_password is set; empty when u.proto is not a supported scheme.
std::string url_string(const url_record& u, bool hide_password);
// The message of URLUNKNOWN, URLBADPORT or URLBADHOST; any other code aborts.
const char* url_error_text(int code);
// The length of the scheme and its ':' at the start of the text, when it is
// written as RFC 3986 writes a scheme (a letter, then letters, digits, '+',
// '-' or '.'), else 0.
size_t scheme_syntax_length(std::string_view text);
// The reading of a URL the user gives: the text begins with one of the
// recognised scheme prefixes (ignoring case). Any other text is read without
// a scheme, so that 'localhost:8080/x' is a host and a port.
bool url_has_scheme(std::string_view text);
// The reading of a link found in a document or a redirection's target: the
// text begins with a scheme, whichever (data:, tel:, about:, git+ssh:), and
// is absolute.
bool link_has_scheme(std::string_view text);
// The text begins with the scheme of a protocol this program retrieves by
// (http:, https:, ftp:, ignoring case), whether or not this build has it.
bool url_has_retrieval_scheme(std::string_view text);
// Parses a link found in a document: one with a scheme only when the scheme
// is one this build fetches (URLUNKNOWN for any other), one without (a
// relative link that nothing resolved) as parseurl reads it.
status_code link_parse(std::string_view text, url_record& u);
// The scheme of a supported prefix, else a guess from the text (http, or ftp
// for the host:directory form); unknown when what follows "host:" is no port.
url_scheme url_scheme_guess(std::string_view text);
// Length of a recognised scheme prefix, with the "//" of a supported scheme.
size_t scheme_prefix_length(std::string_view text);
// For a text starting after a scheme prefix: the length of its user
// information with the '@', or 0.
size_t user_info_length(std::string_view text);
// Decodes %-escapes in place; an escape that decodes to NUL is left as it is.
void percent_decode(std::string& text);
// Every unsafe byte written as '%' and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);
void path_split(std::string_view path, std::string& dir_out, std::string& file_out);
void user_password_parse(std::string_view text, std::optional<std::string>& user_out,
                         std::optional<std::string>& passwd_out);
// Cuts a final ";type=X" off the path and returns X, else returns 0.
char ftp_type_strip(std::string& path);
// Both texts parse (not strictly) and their canonical texts are identical.
bool url_equal(std::string_view a, std::string_view b);

// Merging, host canonicalisation, proxies and URL lists.

// The link (of a document or a redirection) resolved against the base URL
// text (whose fragment never counts). A link with a scheme (link_has_scheme)
// is kept; '//host/path' takes only the base's scheme (a base without one
// gives the link alone); '/path' replaces the base's path; an empty link or a
// fragment names the base itself, a query replaces the base's query; any
// other link is put behind the base's directory. "." and ".." are
// left for the parser.
std::string merge(std::string_view base, std::string_view link);
// Index of the first '?', or the length of the text.
size_t query_start(std::string_view text);
// Replaces u.host by its canonical name and rebuilds u.url.
void url_host_canonicalize(url_record& u);
// The proxy URL for a scheme from the options or the environment; empty when none.
std::string proxy_for_scheme(url_scheme scheme);
// Whether the proxy may be used for the host (an empty list allows every host).
bool proxy_allowed_for_host(std::string_view host, const std::vector<std::string>& no_proxy_list);
// One link (only url set) per non-blank line of the file ("-" the standard
// input), in file order; empty when the file is unreadable (then "%s: %s\n"
// is logged and `*unreadable`, when given, is set) or has no URLs.
link_list url_list_from_file(const std::string& file, bool* unreadable = nullptr);

// Local file names.

// The local file name for the URL; never outside the directory prefix. Bytes
// below 0x20 and 0x7F are written "%XX" (upper-case hex digits), as the
// directories are.
std::string local_file_name(const url_record& u);
// The directory-structure path (host directory, directories, file).
std::string local_path_build(const url_record& u);
// The name cut before its first '#', '?' or ';'.
std::string url_cut_suffixes(std::string_view name);
// Every '/' written "%2F".
std::string slashes_escape(std::string_view text);
int64_t slash_count(std::string_view text);
// Moves name.(n-1) to name.n ... name to name.1 for the backups option n,
// when name is a regular file. Only regular files are moved, and only into a
// name where nothing stands or (name.n, the oldest, dropped) a regular file.
// A step that cannot be taken ("Cannot rotate %s to %s: ...\n", a local
// write failure of the run) ends the rotation with what stands left alone.
// True when name may be written: nothing was there to keep, or it is now
// name.1.
bool backups_rotate(const std::string& name);
// Creates the directories of name; 0 on success, -1 (errno set) when that
// failed, after "DIRECTORY: ERROR\n" (not quiet). Nothing in the way of a
// directory is removed: a file there fails it with ENOTDIR.
int parent_directories_make(const std::string& name);

// Registry of saved files.

enum download_mode {
    DOWNLOADED_NORMALLY = 1,
    DOWNLOADED_HTML_EXTENSION = 2,
    DOWNLOADED_LOOKUP = 3, // look up only, record nothing
};

// The mode recorded for the file name, or 0 when it is not recorded yet; an
// unknown name is recorded with the mode unless the mode is DOWNLOADED_LOOKUP.
// The first recording of a name stands for the rest of the run.
int downloaded_file_note(download_mode mode, const std::string& file);
void downloaded_files_free();

#endif
