// Small helpers shared by the whole program: memory exhaustion, texts, lists
// and sets, files and paths, name and directory matching, numbers, times,
// timers and HTML quoting.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"

// ---------------------------------------------------------------- memory

// Reports "<exec_name>: <what>: Not enough memory.\n" at LEVEL_ALWAYS (with the
// line history turned off first) and ends the program with status 1.
[[noreturn]] void out_of_memory(const char* what);
// Makes every failed allocation of the C++ allocator (standard containers
// included) end in out_of_memory("malloc"). Installed at program start-up;
// calling it again is harmless.
void memory_handler_install();

// The characters from begin up to, not including, end.
std::string strdup_range(const char* begin, const char* end);

// ---------------------------------------------------------------- texts and lists

// ASCII case folding, independent of the locale: protocol texts (header
// names, schemes, tag names, cookie domains) are compared this way.
constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The ASCII white space of the C locale: space, tab, LF, VT, FF, CR.
constexpr bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool equal_nocase(std::string_view a, std::string_view b);
bool starts_with_nocase(std::string_view text, std::string_view prefix);

// The text with every byte for which `escape` holds written as "%XX"
// (upper-case hex digits), the other bytes as they are.
std::string percent_escape_if(std::string_view text, bool (*escape)(char));
// The text with every byte `c` written as `by`.
std::string byte_replaced(std::string_view text, char c, std::string_view by);
// The bytes as lower-case hex digits, two per byte.
std::string hex_lower(const unsigned char* bytes, size_t count);

// Splits at ',' and skips the white space after each ','; an empty text gives
// an empty vector. "a, b ,c" gives "a", "b ", "c"; "a," gives "a", "".
std::vector<std::string> comma_list_split(std::string_view text);
// Moves the texts of `second` behind those of `first`.
void string_vectors_merge(std::vector<std::string>& first, std::vector<std::string>&& second);

// A list of texts that can grow at both ends and be reversed in place.
using string_list = std::list<std::string>;
void string_list_prepend(string_list& list, std::string_view text);
void string_list_append(string_list& list, std::string_view text);
void string_list_reverse(string_list& list);
bool string_list_contains(const string_list& list, std::string_view text);
void string_list_free(string_list& list);

// A set of texts (exact comparison) on the program's hash table; create one
// with hashtab_new_text_keys<char>(size) or string_set_new.
using string_set = text_hashtab<char>;
string_set string_set_new(uint32_t initial_size = 0);
// Stores a copy of the text unless it is a member already.
void string_set_add(string_set& set, std::string_view text);
bool string_set_contains(const string_set& set, std::string_view text);
void string_set_free(string_set& set);

// ---------------------------------------------------------------- files and paths

// Resolves "." and ".." segments and repeated '/' in place; ".." never climbs
// above the start. "a/b/../c" -> "a/c", "." -> "/", "" -> "".
void path_simplify(std::string& path);
bool file_exists(const std::string& name);
// True when the name exists and is not a directory.
bool file_is_non_directory(const std::string& name);
// True when the name is a regular file itself (a symbolic link to one is not).
bool regular_file_at(const std::string& name);
// Whether a file may be renamed over `name`, which replaces whatever stands
// there: only where nothing does, or a regular file. Otherwise the reason, to
// be shown after the name: "a symbolic link" or "not a regular file" (a
// directory, a device, a FIFO, a socket); what stands there is left alone. A
// name that cannot be looked at for another reason gives none: the rename
// then fails with its own error.
std::optional<std::string_view> rename_refusal(const std::string& name);
// What `name` leads to through symbolic links in its last component: the name
// itself when it is no link (or nothing stands there), else the link's target
// (a relative one taken from the link's directory), followed in turn. None
// when a link cannot be read or after 40 links (errno ELOOP).
std::optional<std::string> symbolic_link_follow(const std::string& name);
// The name itself when nothing of that name exists, else the first of
// name.1, name.2, ... that does not exist (a dangling symbolic link counts as
// existing).
std::string unique_name(const std::string& name);
// Candidate n (0 is the name itself), or none when it exists.
std::optional<std::string> unique_name_try(const std::string& name, int64_t n);
// Creates and opens for writing the first of name, name.1, name.2, ... that
// does not exist, exclusively (O_CREAT|O_EXCL) and without following a
// symbolic link in its place. Gives the stream and the chosen name; on failure
// nullptr with errno set and `chosen` naming the candidate that failed.
FILE* unique_file_create(const std::string& name, std::string& chosen);
// Creates every missing directory of the path; 0, or -1 (errno set) when a
// mkdir failed or something other than a directory stands where one is
// needed (ENOTDIR; nothing is ever removed to make room).
int directory_make_all(const std::string& path);
// Sets the access and modification times; a failure is logged and ignored.
void file_time_set(const std::string& name, time_t time);
// The next line with its line feed (the last line may lack one); none at the
// end of the stream or after a read error.
std::optional<std::string> line_read(FILE* stream);

// A whole file in memory, its bytes unchanged.
struct file_contents {
    std::string content;
    int64_t length = 0; // content.size()
};
// "-" reads the standard input. None when the file cannot be opened or read
// (errno tells why).
std::optional<file_contents> file_read_all(const std::string& name);
// Reads `name` only when it is a regular file itself: never through a
// symbolic link (errno ELOOP), and a FIFO or device is not even waited for
// (errno EISDIR for a directory, EINVAL for anything else). For the files of
// the tree, where such a name is no page of this program's.
std::optional<file_contents> regular_file_read(const std::string& name);

// Writes all `size` bytes to the descriptor with write(2), again after EINTR.
// False when a write failed (errno set; EIO for one that took nothing).
// Async-signal-safe.
bool descriptor_write_all(int fd, const char* data, size_t size);

// ---------------------------------------------------------------- matching

// True when the text holds '*', '?', '[' or ']'.
bool has_wildcards(std::string_view text);
// Whether the file (its base name) may be fetched under the accept and reject
// options.
bool file_name_acceptable(std::string_view path);
// Whether the directory (a leading '/' ignored) may be entered under the
// include and exclude directory options.
bool directory_acceptable(std::string_view dir);
// Entries with wildcards are file-name patterns (fnmatch, flags 0), the others
// suffixes.
bool accept_list_match(const std::vector<std::string>& list, std::string_view name);
// The first matching entry, or nullptr. Entries with wildcards are matched with
// FNM_PATHNAME as they are; the others, less one leading '/', as prefixes.
const std::string* directory_list_match(const std::vector<std::string>& list, std::string_view dir);
bool suffix_match(std::string_view text, std::string_view suffix);
bool prefix_match(std::string_view prefix, std::string_view text);
// What follows the last '.' of the last path component, or none without one.
std::optional<std::string> file_suffix(std::string_view path);
// How letters compare.
enum class letter_case { exact, any };
// Whether the file suffix (file_suffix) is "html" or "htm", compared as `rule`
// says. The callers keep their own rules on purpose: any case after an FTP
// redirection and for the html extension, exact for no-clobber and the 416
// answer.
bool has_html_suffix(std::string_view path, letter_case rule);

// ---------------------------------------------------------------- numbers

std::string number_to_text(int64_t n);
// Characters of number_to_text(n), the minus sign included.
int digit_count(int64_t n);
std::string long_long_to_text(uint64_t n);
// Digits in groups of three separated by ',': "1,234,567", "-1,234", "0".
std::string number_legible(int64_t n);
std::string long_long_legible(uint64_t n);
// The grouped form of a decimal text (a leading '-' stays in front).
std::string digits_group(std::string_view text);

// ---------------------------------------------------------------- times

// The local time of day as "hh:mm:ss" (empty when the time cannot be read);
// the current time is also stored through `now` when given.
std::string time_text(time_t* now = nullptr);
// The local date and time as "yyyy-mm-dd hh:mm:ss", with the same rules.
std::string date_time_text(time_t* now = nullptr);

// ---------------------------------------------------------------- timers

// A millisecond timer on the monotonic clock.
struct timer {
    std::chrono::steady_clock::time_point start;
};
timer timer_new();
void timer_reset(timer& t);
int64_t timer_elapsed_ms(const timer& t);
// The smallest step the timer resolves, used in place of a measured 0.
int64_t timer_granularity_ms();

// The transfer clock: hundredths of a second of a monotonic clock (elapsed
// time, not processor time).
int64_t clock_hundredths();

// ---------------------------------------------------------------- HTML

// Replaces '&', '<', '>', '"' and ' ' by "&amp;", "&lt;", "&gt;", "&quot;" and
// "&#32;".
std::string html_quote(std::string_view text);
