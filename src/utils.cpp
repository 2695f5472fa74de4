#include "utils.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log.h"
#include "options.h"

// ---------------------------------------------------------------- memory

namespace {

// A new-handler that returns makes operator new try again, so this one must end the program;
// out_of_memory does that by calling exit.
void allocation_failed() {
    out_of_memory("malloc");
}

// Every allocation of the C++ allocator stops the program when memory runs out,
// from the first allocation of the program on.
const bool memory_handler_installed = (memory_handler_install(), true);

} // namespace

// Does not return: the process ends with status 1, so callers need no recovery path after it.
void out_of_memory(const char* what) {
    log_history_off();
    log_format(LEVEL_ALWAYS, "%s: %s: Not enough memory.\n", exec_name.c_str(), what);
    std::exit(1);
}

void memory_handler_install() {
    (void)memory_handler_installed;
    std::set_new_handler(allocation_failed);
}

// The range is half open: end points one past the last character copied, and equal pointers give
// an empty string.
std::string strdup_range(const char* begin, const char* end) {
    return std::string(begin, end);
}

// ---------------------------------------------------------------- texts and lists

namespace {} // namespace

// With the sizes equal, the prefix test covers the whole of both texts and so becomes an equality
// test.
bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && starts_with_nocase(a, b);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i]))
            return false;
    return true;
}

// Each byte gives two digits, high half first: 0xAF becomes "af", and count bytes give 2 * count
// characters.
std::string hex_lower(const unsigned char* bytes, size_t count) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(2 * count, '0');
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return out;
}

std::string byte_replaced(std::string_view text, char c, std::string_view by) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t start = 0;;) {
        size_t at = text.find(c, start);
        out.append(text.substr(start, at - start));
        if (at == std::string_view::npos)
            return out;
        out.append(by);
        start = at + 1;
    }
}

// Two passes: the first sizes the result, where an escaped byte grows from one character to three,
// and the second writes it. The caller's predicate alone decides what is escaped, so '%' itself is
// escaped only if the predicate says so.
std::string percent_escape_if(std::string_view text, bool (*escape)(char)) {
    static constexpr char hex[] = "0123456789ABCDEF";
    size_t len = text.size();
    for (char c : text)
        if (escape(c))
            len += 2;
    std::string out;
    out.reserve(len);
    for (char c : text) {
        if (escape(c)) {
            // Where char is signed, a byte such as 0xE9 is negative and its shifted value would
            // index before the table; as unsigned it gives "%E9".
            unsigned char b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::string> comma_list_split(std::string_view text) {
    std::vector<std::string> result;
    if (text.empty()) {
        return result;
    }
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ',') {
            result.emplace_back(text.substr(start, i - start));
            ++i;
            while (i < text.size() && ascii_space(text[i])) {
                ++i;
            }
            start = i;
        } else {
            ++i;
        }
    }
    result.emplace_back(text.substr(start));
    return result;
}

// Appends second to first in order, moving the strings instead of copying them; the caller must
// not count on the contents of second afterwards.
void string_vectors_merge(std::vector<std::string>& first, std::vector<std::string>&& second) {
    if (first.empty()) {
        first = std::move(second);
        return;
    }
    first.insert(first.end(), std::make_move_iterator(second.begin()),
                 std::make_move_iterator(second.end()));
    second.clear();
}

void string_list_prepend(string_list& list, std::string_view text) {
    list.emplace_front(text);
}

void string_list_append(string_list& list, std::string_view text) {
    list.emplace_back(text);
}

void string_list_reverse(string_list& list) {
    list.reverse();
}

bool string_list_contains(const string_list& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

void string_list_free(string_list& list) {
    list.clear();
}

string_set string_set_new(uint32_t initial_size) {
    return hashtab_new_text_keys<char>(initial_size);
}

// A set is a hash table in which only the keys matter; '1' is a filler value. Looking first avoids
// building a string for a text that is already there.
void string_set_add(string_set& set, std::string_view text) {
    if (!hashtab_has_key(set, text)) {
        hashtab_store(set, std::string(text), '1');
    }
}

bool string_set_contains(const string_set& set, std::string_view text) {
    return hashtab_has_key(set, text);
}

void string_set_free(string_set& set) {
    hashtab_empty_all(set);
}

// ---------------------------------------------------------------- files and paths

void path_simplify(std::string& path) {
    if (path.empty()) {
        return;
    }
    // Leading "./" and "../" go; a removed "../" leaves the path rooted.
    bool rooted = false;
    // Start of the part still to be handled. It grows only past text that has just matched, so it
    // never exceeds the path's length, which compare requires.
    size_t pos = 0;
    for (;;) {
        if (path.compare(pos, 2, "./") == 0) {
            pos += 2;
        } else if (path.compare(pos, 3, "../") == 0) {
            pos += 3;
            rooted = true;
        } else {
            break;
        }
    }
    std::string_view rest(path);
    rest.remove_prefix(pos);
    // A lone "." or ".." has no slash behind it, so the prefix loop above leaves it for this test.
    if (rest == "." || rest == "..") {
        path.assign(1, '/');
        return;
    }
    if (!rest.empty() && rest.front() == '/') {
        rooted = true;
    }
    // Segment by segment: empty and "." segments go, ".." takes the segment
    // before it with it; a ".." with nothing before it only roots the path.
    std::vector<std::string_view> segments;
    // The bound is inclusive so that the segment after the last slash is seen, even when it is
    // empty. Traced: "a/../../b" pushes "a", pops it, roots the path at the second "..", pushes
    // "b" and gives "/b". A trailing slash yields an empty segment and is lost: "a/b/" becomes
    // "a/b".
    size_t i = 0;
    while (i <= rest.size()) {
        size_t slash = rest.find('/', i);
        if (slash == std::string_view::npos) {
            slash = rest.size();
        }
        std::string_view seg = rest.substr(i, slash - i);
        if (seg.empty() || seg == ".") {
            // nothing
        } else if (seg == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            } else {
                rooted = true;
            }
        } else {
            segments.push_back(seg);
        }
        i = slash + 1;
    }
    std::string result;
    result.reserve(path.size());
    if (rooted) {
        result.push_back('/');
    }
    for (size_t k = 0; k < segments.size(); ++k) {
        if (k > 0) {
            result.push_back('/');
        }
        result.append(segments[k]);
    }
    // A relative path whose segments cancel out, such as "a/..", becomes "/" and not an empty
    // text.
    if (result.empty()) {
        result.push_back('/');
    }
    // The segments are views into path, so path may be replaced only after the result is complete.
    path = std::move(result);
}

bool file_exists(const std::string& name) {
    return access(name.c_str(), F_OK) == 0;
}

// stat follows symbolic links, so a link to a directory counts as a directory. A missing name
// gives false too, so false does not mean that a directory exists.
bool file_is_non_directory(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool regular_file_at(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string_view> rename_refusal(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return std::nullopt;
    return S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
}

std::optional<std::string> symbolic_link_follow(const std::string& name) {
    std::string at = name;
    // The kernel's own bound on the links of one path.
    for (int links = 0; links <= 40; ++links) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(at.c_str(), target.data(), target.size());
        if (n < 0)
            return std::nullopt;
        if (static_cast<size_t>(n) == target.size()) {
            errno = ENAMETOOLONG;
            return std::nullopt;
        }
        target.resize(static_cast<size_t>(n));
        const size_t slash = at.rfind('/');
        if (!target.starts_with('/') && slash != std::string::npos)
            target.insert(0, at, 0, slash + 1);
        at = std::move(target);
    }
    errno = ELOOP;
    return std::nullopt;
}

namespace {

// Number 0 stands for the plain name, so a search counting up from 0 tries "f", "f.1", "f.2" and
// so on.
std::string numbered_name(const std::string& name, int64_t n) {
    if (n == 0) {
        return name;
    }
    std::string candidate = name;
    candidate += '.';
    candidate += std::to_string(n);
    return candidate;
}

} // namespace

std::optional<std::string> unique_name_try(const std::string& name, int64_t n) {
    std::string candidate = numbered_name(name, n);
    // A name is taken by any entry of its directory, a dangling symbolic link
    // too (opening it for writing would create the link's target).
    struct stat st;
    // access follows symbolic links and reports a dangling one as missing; lstat looks at the link
    // itself and finds it.
    if (file_exists(candidate) || lstat(candidate.c_str(), &st) == 0) {
        return std::nullopt;
    }
    return candidate;
}

// Only finds a name and creates nothing, so the answer holds for the moment of the check.
// unique_file_create joins check and creation in one step.
std::string unique_name(const std::string& name) {
    for (int64_t n = 0;; ++n) {
        if (auto candidate = unique_name_try(name, n)) {
            return *candidate;
        }
    }
}

// Opens the first free numbered name for writing and leaves that name in chosen. Returns null with
// errno set on failure, and chosen then holds the last name tried.
FILE* unique_file_create(const std::string& name, std::string& chosen) {
    for (int64_t n = 0;; ++n) {
        chosen = numbered_name(name, n);
        // O_EXCL makes open fail with EEXIST when the name has any entry, a symbolic link
        // included, so an existing file is never opened or truncated here.
        int fd = open(chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            FILE* stream = fdopen(fd, "wb");
            if (!stream) {
                // close may change errno, and the caller should see the reason why fdopen failed.
                int saved = errno;
                close(fd);
                errno = saved;
            }
            return stream;
        }
        // Only a taken name is worth another number; an error such as a missing directory would
        // come back for every number and loop forever.
        if (errno != EEXIST) {
            return nullptr;
        }
    }
}

namespace {

// Makes one directory of a path unless there is one of that name (a symbolic
// link to a directory counts: it is the user's layout). Anything else in its
// place stays where it is, a page saved earlier in the run or a file of the
// user's alike, and fails the walk with ENOTDIR.
int directory_ensure(const std::string& name) {
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return 0;
        }
        errno = ENOTDIR;
        return -1;
    }
    if (mkdir(name.c_str(), 0777) == 0) {
        return 0;
    }
    // Made meanwhile by another process: as good as made here.
    const int error = errno;
    if (error == EEXIST && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return 0;
    }
    errno = error;
    return -1;
}

} // namespace

int directory_make_all(const std::string& path) {
    size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        i = 1;
    }
    for (;;) {
        size_t slash = path.find('/', i);
        std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && directory_ensure(prefix) != 0) {
            return -1;
        }
        if (slash == std::string::npos) {
            return 0;
        }
        i = slash + 1;
    }
}

// Sets access and modification time alike. Failure is only logged, so a caller cannot tell that
// the time was not set.
void file_time_set(const std::string& name, time_t time) {
    struct utimbuf times;
    times.actime = time;
    times.modtime = time;
    if (utime(name.c_str(), &times) != 0) {
        log_format(LEVEL_NOT_QUIET, "utime(%s): %s\n", name.c_str(), std::strerror(errno));
    }
}

// The line keeps its newline, if it had one, and any NUL bytes, since it is built from the
// returned length. The result is empty at the end of the stream and also on a read error.
std::optional<std::string> line_read(FILE* stream) {
    char* buffer = nullptr;
    size_t capacity = 0;
    // getline leaves errno alone at the end of the stream: only an errno it
    // set itself may tell of a memory failure.
    errno = 0;
    ssize_t n = getline(&buffer, &capacity, stream);
    if (n < 0 && errno == ENOMEM) {
        std::free(buffer);
        out_of_memory("realloc");
    }
    std::optional<std::string> line;
    if (n > 0 && !ferror(stream)) {
        line.emplace(buffer, static_cast<size_t>(n));
    }
    // getline allocates with malloc and may do so even when it fails, so the buffer is released
    // with free on both paths.
    std::free(buffer);
    return line;
}

namespace {

// Reads the descriptor to its end into `result`; false on a read error (errno
// set).
bool descriptor_read_all(int fd, file_contents& result) {
    std::string& buf = result.content;
    size_t length = 0;
    // A regular file announces its size: one buffer of that size and a byte
    // more (to see the end) is read in place. Pipes, terminals and files that
    // report no size start at 512 bytes and double whenever more than half is
    // filled; so does a regular file that turns out longer than announced.
    struct stat st;
    bool sized = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    buf.resize(sized ? static_cast<size_t>(st.st_size) + 1 : 512);
    for (;;) {
        if (sized ? length == buf.size() : length > buf.size() / 2) {
            sized = false;
            buf.resize(buf.size() * 2);
        }
        ssize_t n = read(fd, buf.data() + length, buf.size() - length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        length += static_cast<size_t>(n);
    }
    buf.resize(length);
    result.length = static_cast<int64_t>(length);
    return true;
}

// Reads the open file `fd` whole and closes it.
std::optional<file_contents> descriptor_read_and_close(int fd) {
    file_contents result;
    const bool read = descriptor_read_all(fd, result);
    const int saved = errno;
    close(fd);
    errno = saved;
    return read ? std::optional<file_contents>(std::move(result)) : std::nullopt;
}

} // namespace

std::optional<file_contents> file_read_all(const std::string& name) {
    if (name == "-") {
        file_contents result;
        return descriptor_read_all(STDIN_FILENO, result) ? std::optional(std::move(result))
                                                         : std::nullopt;
    }
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    return descriptor_read_and_close(fd);
}

std::optional<file_contents> regular_file_read(const std::string& name) {
    // Opening a FIFO without O_NONBLOCK waits for a writer, perhaps forever.
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (error != 0) {
        close(fd);
        errno = error;
        return std::nullopt;
    }
    return descriptor_read_and_close(fd);
}

bool descriptor_write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------- matching

bool has_wildcards(std::string_view text) {
    return text.find_first_of("*?[]") != std::string_view::npos;
}

bool suffix_match(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool prefix_match(std::string_view prefix, std::string_view text) {
    return text.substr(0, prefix.size()) == prefix;
}

// An entry with wildcards must match the whole name, while a plain entry need only end it: "jpg"
// matches "a.jpg". An empty entry is a suffix of any name and so matches everything.
bool accept_list_match(const std::vector<std::string>& list, std::string_view name) {
    std::string subject(name);
    for (const std::string& entry : list) {
        if (has_wildcards(entry)) {
            if (fnmatch(entry.c_str(), subject.c_str(), 0) == 0) {
                return true;
            }
        } else if (suffix_match(subject, entry)) {
            return true;
        }
    }
    return false;
}

// Tests only the part after the last slash. An empty list sets no condition, and a name that
// matches both lists is refused.
bool file_name_acceptable(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!opt.accept.empty() && !accept_list_match(opt.accept, name)) {
        return false;
    }
    if (!opt.reject.empty() && accept_list_match(opt.reject, name)) {
        return false;
    }
    return true;
}

// Returns the first matching entry, or null. The pointer refers into the list and is valid only
// while the list is unchanged.
const std::string* directory_list_match(const std::vector<std::string>& list,
                                        std::string_view dir) {
    std::string subject(dir);
    for (const std::string& entry : list) {
        if (has_wildcards(entry)) {
            // FNM_PATHNAME keeps a wildcard from matching a slash: "a*" matches "ab" but not
            // "ab/c".
            if (fnmatch(entry.c_str(), subject.c_str(), FNM_PATHNAME) == 0) {
                return &entry;
            }
        } else {
            std::string_view prefix(entry);
            if (!prefix.empty() && prefix.front() == '/') {
                prefix.remove_prefix(1);
            }
            if (prefix_match(prefix, subject)) {
                return &entry;
            }
        }
    }
    return nullptr;
}

bool directory_acceptable(std::string_view dir) {
    // Plain entries lose their leading slash before comparison, so the directory must lose its own
    // as well.
    if (!dir.empty() && dir.front() == '/') {
        dir.remove_prefix(1);
    }
    if (!opt.includedirectories.empty() && !directory_list_match(opt.includedirectories, dir)) {
        return false;
    }
    if (!opt.excludedirectories.empty() && directory_list_match(opt.excludedirectories, dir)) {
        return false;
    }
    return true;
}

// Searching for dot and slash together keeps a dot in a directory name from counting: "a.b/c" has
// no suffix, "x.tar.gz" has "gz". A final dot gives an empty suffix, which differs from none.
std::optional<std::string> file_suffix(std::string_view path) {
    size_t pos = path.find_last_of("./");
    if (pos == std::string_view::npos || path[pos] == '/') {
        return std::nullopt;
    }
    return std::string(path.substr(pos + 1));
}

bool has_html_suffix(std::string_view path, letter_case rule) {
    std::optional<std::string> suffix = file_suffix(path);
    if (!suffix)
        return false;
    if (rule == letter_case::exact)
        return *suffix == "html" || *suffix == "htm";
    return equal_nocase(*suffix, "html") || equal_nocase(*suffix, "htm");
}

// ---------------------------------------------------------------- numbers

std::string number_to_text(int64_t n) {
    return std::to_string(n);
}

// Counts the characters of the decimal text, so a minus sign counts too: -42 gives 3.
int digit_count(int64_t n) {
    return static_cast<int>(number_to_text(n).size());
}

std::string long_long_to_text(uint64_t n) {
    return std::to_string(n);
}

std::string digits_group(std::string_view text) {
    std::string result;
    result.reserve(text.size() + text.size() / 3 + 1);
    // The sign is taken off first so that only digits are counted into groups; otherwise "-123"
    // would become "-,123".
    if (!text.empty() && text.front() == '-') {
        result.push_back('-');
        text.remove_prefix(1);
    }
    // Length of the leftmost group, from 1 to 3. For "1234567" it is 1, with commas before indexes
    // 1 and 4: "1,234,567". For "123456" the remainder 0 becomes 3, which avoids a leading comma.
    size_t first = text.size() % 3;
    if (first == 0) {
        first = 3;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (i >= first && (i - first) % 3 == 0) {
            result.push_back(',');
        }
        result.push_back(text[i]);
    }
    return result;
}

std::string number_legible(int64_t n) {
    return digits_group(number_to_text(n));
}

std::string long_long_legible(uint64_t n) {
    return digits_group(long_long_to_text(n));
}

// ---------------------------------------------------------------- times

namespace {

// Stores the time in out, when given, before checking for failure, so out is written even when the
// result is false. tm may be used only when the result is true.
bool local_now(time_t* out, struct tm& tm) {
    time_t now = time(nullptr);
    if (out) {
        *out = now;
    }
    return now != static_cast<time_t>(-1) && localtime_r(&now, &tm) != nullptr;
}

} // namespace

std::string time_text(time_t* now) {
    struct tm tm;
    if (!local_now(now, tm)) {
        return {};
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string date_time_text(time_t* now) {
    struct tm tm;
    if (!local_now(now, tm)) {
        return {};
    }
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// ---------------------------------------------------------------- timers

timer timer_new() {
    // The steady clock never goes back, so setting the system time does not disturb a measured
    // interval.
    return timer{std::chrono::steady_clock::now()};
}

void timer_reset(timer& t) {
    t.start = std::chrono::steady_clock::now();
}

// The cast cuts off fractions, so an interval under one millisecond gives 0; callers that divide
// by the result must allow for that.
int64_t timer_elapsed_ms(const timer& t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t.start)
        .count();
}

int64_t timer_granularity_ms() {
    return 1;
}

// The steady clock's starting point is unspecified, so only differences between two results mean
// anything. Division truncates: 12345 ms gives 1234.
int64_t clock_hundredths() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() / 10;
}

// ---------------------------------------------------------------- HTML

std::string html_quote(std::string_view text) {
    // The additions are the growth of each replacement over the one character it replaces, such as
    // 4 for "&amp;". They must match the second switch for the reserved size to be exact.
    size_t length = text.size();
    for (char c : text) {
        switch (c) {
        case '&':
        case ' ':
            length += 4;
            break;
        case '<':
        case '>':
            length += 3;
            break;
        case '"':
            length += 5;
            break;
        default:
            break;
        }
    }
    std::string result;
    result.reserve(length);
    for (char c : text) {
        switch (c) {
        case '&':
            result += "&amp;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        case '"':
            result += "&quot;";
            break;
        case ' ':
            result += "&#32;";
            break;
        default:
            result.push_back(c);
        }
    }
    return result;
}
