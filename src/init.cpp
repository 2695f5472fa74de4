#include "init.h"
#include "init-internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"
#include "log.h"
#include "options.h"
#include "utils.h"

// Is 1 only while startup_file_run reads lines; value_file_name expands a leading "~/" only then.
int in_startup_file = 0;

namespace {

// The command table is configuration: it writes the settings.
option_record& settings = options_settable();

// Byte comparison ignoring ASCII case: <0, 0 or >0.
int compare_nocase(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // The cast to unsigned char keeps bytes above 127 from comparing as negative numbers where
        // char is signed.
        int x = static_cast<unsigned char>(ascii_lower(a[i]));
        int y = static_cast<unsigned char>(ascii_lower(b[i]));
        if (x != y)
            return x - y;
    }
    // When one text is a prefix of the other, the shorter sorts first: "wait" comes before
    // "waitretry". The order of the command table relies on this.
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// The pointer refers to exec_name's own buffer, so it is good only until exec_name changes.
const char* name() {
    return exec_name.c_str();
}

// A string_view need not end in a NUL, which "%s" requires; the temporary string lives until the
// print call that uses it has finished.
std::string text(std::string_view s) {
    return std::string(s);
}

void invalid_specification(std::string_view key, std::string_view value) {
    std::fprintf(stderr, "%s: %s: Invalid specification `%s'.\n", name(), text(key).c_str(),
                 text(value).c_str());
}

// The byte-count and time-period parsers' message, key first. On the
// standard error as every other: the standard output may carry a document.
void invalid_specification_unnamed(std::string_view key, std::string_view value) {
    std::fprintf(stderr, "%s: Invalid specification `%s'\n", text(key).c_str(),
                 text(value).c_str());
}

// At least one digit, then the end or exactly one suffix character and the
// end. Gives the digits' value (-1 when it does not fit) and the suffix (0 for none).
bool digits_with_suffix(std::string_view value, int64_t& number, char& suffix) {
    size_t digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
        ++digits;
    // One character may follow the digits: "10k" has 2 digits and size 3 and passes, while "10kb"
    // with size 4 fails.
    if (digits == 0 || value.size() > digits + 1)
        return false;
    suffix = value.size() == digits + 1 ? value[digits] : 0;
    // A number too large for 64 bits still gives true here with number -1, so callers must also
    // test for a negative number. On a false return neither output has been written.
    number = decimal_parse(value.substr(0, digits));
    return true;
}

// Writes result only when it returns true; words match in any case, digits only as a lone "0" or
// "1".
bool on_off_text(std::string_view value, int& result) {
    if (equal_nocase(value, "on") || value == "1") {
        result = 1;
        return true;
    }
    if (equal_nocase(value, "off") || value == "0") {
        result = 0;
        return true;
    }
    return false;
}

// Goes through a local variable so that a bad value leaves place as it was.
int on_off_into(std::string_view key, std::string_view value, int& place) {
    int v;
    if (!on_off_text(value, v)) {
        std::fprintf(stderr, "%s: %s: Please specify on or off.\n", name(), text(key).c_str());
        return 0;
    }
    place = v;
    return 1;
}

// std::get throws std::bad_variant_access when the variant holds another pointer type, so the type
// of a row's field must match what its parser asks for. Rows marked SPECIAL hold no pointer, and
// their parsers must not call this.
template <typename T> T& field_ref(const option_field& field) {
    return *std::get<T*>(field);
}

// Parses a number of the command table into a value that fits in `limit`.
bool number_in_range(std::string_view value, int64_t limit, int64_t& result) {
    // decimal_parse gives -1 for empty, non-digit and overflowing text alike, so one test for a
    // negative number covers them all. Negative input is refused too, because '-' is not a digit.
    int64_t n = decimal_parse(value);
    if (n < 0 || n > limit)
        return false;
    result = n;
    return true;
}

using field = option_field;

#define FIELD(name) field(&settings.name)
// For rows whose parser writes to opt itself, often to more than one field.
#define SPECIAL field(std::monostate{})

// Must stay sorted by keyword in the order of compare_nocase, because command_find searches by
// halves; a misplaced row may never be found. Keywords are written without '-' or '_', which
// startup_line_parse strips from the names it reads. Two keywords may share a field, as "continue"
// and "alwaysrest" do, and then the later setting applies.
const command_row rows[] = {
    {"accept", FIELD(accept), value_list},
    {"addhostdir", FIELD(addhostdir), value_on_off},
    {"alwaysrest", FIELD(alwaysrest), value_on_off},
    {"background", FIELD(background), value_on_off},
    {"backupconverted", FIELD(backupconverted), value_on_off},
    {"backups", FIELD(backups), value_number},
    {"base", FIELD(base), value_string},
    {"bindaddress", FIELD(bindaddress), value_ip_address},
    {"cache", FIELD(cache), value_on_off},
#ifdef VRELT_HAVE_SSL
    {"checkcertificate", FIELD(checkcertificate), value_on_off},
#endif
    {"continue", FIELD(alwaysrest), value_on_off},
    {"convertlinks", FIELD(convertlinks), value_on_off},
    {"cookies", FIELD(cookies), value_on_off},
    {"cutdirs", FIELD(cutdirs), value_number},
    {"debug", FIELD(debug), value_on_off},
    {"deleteafter", FIELD(deleteafter), value_on_off},
    {"dirprefix", FIELD(dirprefix), value_file_name},
    {"dirstruct", SPECIAL, value_dirstruct},
    {"domains", FIELD(domains), value_list},
    {"dotbytes", FIELD(dotbytes), value_positive_byte_count},
    {"dotsinline", FIELD(dotsinline), value_positive_number},
    {"dotspacing", FIELD(dotspacing), value_positive_number},
    {"dotstyle", SPECIAL, value_dot_style},
    {"excludedirectories", FIELD(excludedirectories), value_directory_list},
    {"excludedomains", FIELD(excludedomains), value_list},
    {"followftp", FIELD(followftp), value_on_off},
    {"followtags", FIELD(followtags), value_list},
    {"forcehtml", FIELD(forcehtml), value_on_off},
    {"ftpproxy", FIELD(ftpproxy), value_string},
    {"glob", FIELD(glob), value_on_off},
    {"header", SPECIAL, value_header},
    {"htmlextension", FIELD(htmlextension), value_on_off},
    {"htmlify", SPECIAL, value_htmlify},
    {"httpkeepalive", FIELD(httpkeepalive), value_on_off},
    {"httppasswd", FIELD(httppasswd), value_string},
    {"httpproxy", FIELD(httpproxy), value_string},
    {"httpsproxy", FIELD(httpsproxy), value_string},
    {"httpuser", FIELD(httpuser), value_string},
    {"ignorelength", FIELD(ignorelength), value_on_off},
    {"ignoretags", FIELD(ignoretags), value_list},
    {"includedirectories", FIELD(includedirectories), value_directory_list},
    {"input", FIELD(input), value_file_name},
    {"killlonger", FIELD(killlonger), value_on_off},
    {"loadcookies", FIELD(loadcookies), value_file_name},
    {"logfile", FIELD(logfile), value_file_name},
    {"login", FIELD(login), value_string},
    {"mirror", SPECIAL, value_mirror},
    {"netrc", FIELD(netrc), value_on_off},
    {"noclobber", FIELD(noclobber), value_on_off},
    {"noparent", FIELD(noparent), value_on_off},
    {"noproxy", FIELD(noproxy), value_list},
    {"numtries", FIELD(tries), value_number_or_inf},
    {"outputdocument", FIELD(outputdocument), value_file_name},
    {"pagerequisites", FIELD(pagerequisites), value_on_off},
#ifdef VRELT_HAVE_PARSEFILE
    {"parsefile", FIELD(parsefile), value_on_off},
#endif
    {"passiveftp", FIELD(passiveftp), value_lockable_on_off},
    {"passwd", FIELD(passwd), value_string},
    {"proxypasswd", FIELD(proxypasswd), value_string},
    {"proxyuser", FIELD(proxyuser), value_string},
    {"quiet", FIELD(quiet), value_on_off},
    {"quota", FIELD(quota), value_byte_count},
    {"reclevel", FIELD(reclevel), value_number_or_inf},
    {"recursive", SPECIAL, value_recursive},
    {"referer", FIELD(referer), value_string},
    {"reject", FIELD(reject), value_list},
    {"relativeonly", FIELD(relativeonly), value_on_off},
    {"removelisting", FIELD(removelisting), value_on_off},
    {"retrsymlinks", FIELD(retrsymlinks), value_on_off},
    {"robots", FIELD(robots), value_on_off},
    {"savecookies", FIELD(savecookies), value_file_name},
    {"saveheaders", FIELD(saveheaders), value_on_off},
    {"serverresponse", FIELD(serverresponse), value_on_off},
    {"simplehostcheck", FIELD(simplehostcheck), value_on_off},
    {"spanhosts", FIELD(spanhosts), value_on_off},
    {"spider", FIELD(spider), value_on_off},
#ifdef VRELT_HAVE_SSL
    {"sslcertfile", FIELD(sslcertfile), value_file_name},
    {"sslcertkey", FIELD(sslcertkey), value_file_name},
#endif
    {"timeout", FIELD(timeout), value_time_period},
    {"timestamping", FIELD(timestamping), value_on_off},
    {"tries", FIELD(tries), value_number_or_inf},
    {"useproxy", FIELD(useproxy), value_on_off},
    {"useragent", SPECIAL, value_user_agent},
    {"verbose", FIELD(verbose), value_on_off},
    {"wait", FIELD(wait), value_time_period},
    {"waitretry", FIELD(waitretry), value_time_period},
};

#undef FIELD
#undef SPECIAL

} // namespace

const std::span<const command_row> command_table(rows);

// Gives the row's index in command_table, or -1. The signed bounds matter: a key that sorts before
// the first row drives high to -1, which ends the loop.
int command_find(std::string_view key) {
    int low = 0;
    int high = static_cast<int>(command_table.size()) - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int c = compare_nocase(key, command_table[middle].keyword);
        if (c == 0)
            return middle;
        if (c < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return -1;
}

int option_set(std::string_view key, std::string_view value) {
    int index = command_find(key);
    // Lines from a startup file have already passed command_find, so they do not reach this
    // message.
    if (index < 0) {
        std::fprintf(stderr, "%s: BUG: unknown command `%s', value `%s'.\n", name(),
                     text(key).c_str(), text(value).c_str());
        return 0;
    }
    const command_row& row = command_table[index];
    return row.parser(key, value, row.field);
}

// Accepts digits only, with no sign or blanks, so -1 can stand for every failure without being
// mistaken for a parsed value.
int64_t decimal_parse(std::string_view text) {
    if (text.empty())
        return -1;
    int64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. With result
        // 922337203685477580, digit 7 passes and gives exactly INT64_MAX; for digit 8 the bound
        // drops to 922337203685477579 and the text is refused.
        if (result > (INT64_MAX - digit) / 10)
            return -1;
        result = result * 10 + digit;
    }
    return result;
}

int value_on_off(std::string_view key, std::string_view value, const option_field& field) {
    return on_off_into(key, value, field_ref<int>(field));
}

int value_lockable_on_off(std::string_view key, std::string_view value, const option_field& field) {
    int& place = field_ref<int>(field);
    // "always" (2) and "never" (-1) are final: once stored, later settings are accepted but
    // ignored, without even checking their text. A system startup file can thus fix a value that
    // the user's file cannot change, whereas 0 and 1 remain changeable.
    if (place == 2 || place == -1)
        return 1;
    if (equal_nocase(value, "always") || value == "2")
        place = 2;
    else if (equal_nocase(value, "on") || value == "1")
        place = 1;
    else if (equal_nocase(value, "off") || value == "0")
        place = 0;
    else if (equal_nocase(value, "never") || value == "-1")
        place = -1;
    else {
        std::fprintf(stderr, "%s: %s: Please specify always, on, off, or never.\n", name(),
                     text(key).c_str());
        return 0;
    }
    return 1;
}

int value_number(std::string_view key, std::string_view value, const option_field& field) {
    int64_t n;
    // The limit INT_MAX makes the narrowing cast below lossless.
    if (!number_in_range(value, INT_MAX, n)) {
        invalid_specification(key, value);
        return 0;
    }
    field_ref<int>(field) = static_cast<int>(n);
    return 1;
}

int value_number_or_inf(std::string_view key, std::string_view value, const option_field& field) {
    // "inf" is stored as 0, so the field cannot tell it from a written "0".
    if (equal_nocase(value, "inf")) {
        field_ref<int>(field) = 0;
        return 1;
    }
    return value_number(key, value, field);
}

int value_positive_number(std::string_view key, std::string_view value, const option_field& field) {
    int64_t n;
    // Zero parses correctly and therefore needs its own test; "inf" is refused here because it has
    // no digits.
    if (!number_in_range(value, INT_MAX, n) || n == 0) {
        invalid_specification(key, value);
        return 0;
    }
    field_ref<int>(field) = static_cast<int>(n);
    return 1;
}

int value_string(std::string_view, std::string_view value, const option_field& field) {
    // An empty value is stored as a present but empty string, which differs from an option that
    // was never set.
    field_ref<std::optional<std::string>>(field) = std::string(value);
    return 1;
}

int value_file_name(std::string_view, std::string_view value, const option_field& field) {
    auto& place = field_ref<std::optional<std::string>>(field);
    // Only "~/" is expanded; a form such as "~name/file" is stored as written.
    if (in_startup_file && value.size() >= 2 && value[0] == '~' && value[1] == '/') {
        // Without a known home directory the code falls through and stores the text unchanged,
        // tilde included.
        if (std::optional<std::string> home = home_directory()) {
            std::string result = *home;
            // Slashes are dropped on both sides and one is put back, so home "/home/u/" and value
            // "~//x" give "/home/u/x". A home of "/" shrinks to nothing and gives "/x".
            while (!result.empty() && result.back() == '/')
                result.pop_back();
            result += '/';
            size_t rest = 1;
            while (rest < value.size() && value[rest] == '/')
                ++rest;
            result.append(value.substr(rest));
            place = std::move(result);
            return 1;
        }
    }
    place = std::string(value);
    return 1;
}

int value_list(std::string_view, std::string_view value, const option_field& field) {
    auto& list = field_ref<std::vector<std::string>>(field);
    // An empty value is the way to discard what earlier settings collected; any other value adds
    // to the list.
    if (value.empty()) {
        list.clear();
        return 1;
    }
    for (auto& piece : comma_list_split(value))
        list.push_back(std::move(piece));
    return 1;
}

int value_directory_list(std::string_view, std::string_view value, const option_field& field) {
    auto& list = field_ref<std::vector<std::string>>(field);
    if (value.empty()) {
        list.clear();
        return 1;
    }
    for (auto& piece : comma_list_split(value)) {
        // The size test keeps the root directory "/" from becoming an empty string. One trailing
        // slash is removed, so "/pub/" becomes "/pub".
        if (piece.size() > 1 && piece.back() == '/')
            piece.pop_back();
        list.push_back(std::move(piece));
    }
    return 1;
}

namespace {

// The byte count of `value`: "inf" is 0; digits with an optional k, m or g.
bool byte_count_parse(std::string_view value, int64_t& result) {
    if (value == "inf") {
        result = 0;
        return true;
    }
    int64_t n;
    char suffix;
    // The test for a negative n catches digits that overflowed, which digits_with_suffix reports
    // as -1 with a true result.
    if (!digits_with_suffix(value, n, suffix) || n < 0)
        return false;
    int shift;
    // The suffix picks a power of two: "2k" is 2 << 10, or 2048.
    switch (suffix) {
    case 0:
        shift = 0;
        break;
    case 'k':
    case 'K':
        shift = 10;
        break;
    case 'm':
    case 'M':
        shift = 20;
        break;
    case 'g':
    case 'G':
        shift = 30;
        break;
    default:
        return false;
    }
    // Comparing with the maximum shifted down shows whether the shift would overflow before it is
    // done.
    if (n > (INT64_MAX >> shift))
        return false;
    result = n << shift;
    return true;
}

} // namespace

int value_byte_count(std::string_view key, std::string_view value, const option_field& field) {
    int64_t n;
    if (!byte_count_parse(value, n)) {
        invalid_specification_unnamed(key, value);
        return 0;
    }
    field_ref<int64_t>(field) = n;
    return 1;
}

int value_positive_byte_count(std::string_view key, std::string_view value,
                              const option_field& field) {
    int64_t n;
    if (!byte_count_parse(value, n) || n <= 0) {
        invalid_specification_unnamed(key, value);
        return 0;
    }
    field_ref<int64_t>(field) = n;
    return 1;
}

int value_time_period(std::string_view key, std::string_view value, const option_field& field) {
    int64_t n;
    char suffix;
    int64_t unit = 0;
    if (digits_with_suffix(value, n, suffix) && n >= 0) {
        switch (suffix) {
        case 0:
            unit = 1;
            break;
        case 'm':
        case 'M':
            unit = 60;
            break;
        case 'h':
        case 'H':
            unit = 3600;
            break;
        case 'd':
        case 'D':
            unit = 86400;
            break;
        case 'w':
        case 'W':
            unit = 604800;
            break;
        default:
            break;
        }
    }
    if (unit == 0 || n > INT_MAX / unit) {
        invalid_specification_unnamed(key, value);
        return 0;
    }
    field_ref<int>(field) = static_cast<int>(n * unit);
    return 1;
}

int value_ip_address(std::string_view key, std::string_view value, const option_field& field) {
    in_addr address{};
    // The field is written only after the conversion succeeds, so a failed setting keeps the
    // earlier address.
    if (!host_resolve_ipv4(address, std::string(value))) {
        std::fprintf(stderr, "%s: %s: Cannot convert `%s' to an IP address.\n", name(),
                     text(key).c_str(), text(value).c_str());
        return 0;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // With port 0, binding to this address leaves the choice of the local port to the system.
    sa.sin_port = 0;
    sa.sin_addr = address;
    field_ref<std::optional<sockaddr_in>>(field) = sa;
    return 1;
}

int value_dirstruct(std::string_view key, std::string_view value, const option_field&) {
    if (!on_off_into(key, value, settings.dirstruct))
        return 0;
    settings.no_dirs = !settings.dirstruct;
    return 1;
}

int value_recursive(std::string_view key, std::string_view value, const option_field&) {
    if (!on_off_into(key, value, settings.recursive))
        return 0;
    if (settings.recursive && !settings.no_dirs)
        settings.dirstruct = 1;
    return 1;
}

int value_mirror(std::string_view key, std::string_view value, const option_field&) {
    int mirror = 0;
    if (!on_off_into(key, value, mirror))
        return 0;
    if (mirror) {
        settings.recursive = 1;
        if (!settings.no_dirs)
            settings.dirstruct = 1;
        settings.timestamping = 1;
        settings.reclevel = -1;
        settings.removelisting = 0;
    }
    return 1;
}

int value_htmlify(std::string_view key, std::string_view value, const option_field&) {
    int result = on_off_into(key, value, settings.htmlify);
    if (result && !settings.htmlify)
        settings.removelisting = 0;
    return result;
}

int value_dot_style(std::string_view key, std::string_view value, const option_field&) {
    struct style {
        const char* name;
        int64_t bytes;
        int spacing;
        int inline_dots;
    };
    static const style styles[] = {
        {"default", 1024, 10, 50}, {"binary", 8192, 16, 48}, {"mega", 65536, 8, 48},
        {"giga", 1048576, 8, 32},  {"micro", 128, 8, 48},
    };
    for (const style& s : styles) {
        if (equal_nocase(value, s.name)) {
            settings.dotbytes = s.bytes;
            settings.dotspacing = s.spacing;
            settings.dotsinline = s.inline_dots;
            return 1;
        }
    }
    invalid_specification(key, value);
    return 0;
}

int header_line_valid(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] != ':' && !ascii_space(text[i]))
        ++i;
    if (i == 0 || i == text.size() || text[i] != ':')
        return 0;
    return text.find_first_of("\r\n") == std::string_view::npos;
}

int value_header(std::string_view key, std::string_view value, const option_field&) {
    if (value.empty()) {
        settings.header.reset();
        return 1;
    }
    if (!header_line_valid(value)) {
        invalid_specification(key, value);
        return 0;
    }
    std::string& header = settings.header ? *settings.header : settings.header.emplace();
    header.append(value);
    header.append("\r\n");
    return 1;
}

int value_user_agent(std::string_view key, std::string_view value, const option_field&) {
    if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos) {
        invalid_specification(key, value);
        return 0;
    }
    settings.useragent = std::string(value);
    return 1;
}

// Startup files.

std::optional<std::string> home_directory() {
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home);
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::string(entry->pw_dir);
    return std::nullopt;
}

// Only builds the name; options_initialize checks whether the file exists.
std::string system_startup_file_name() {
    const char* etc = std::getenv("ETC");
    if (etc && *etc)
        return std::string(etc) + "/.vreltrc";
    return "/etc/.vreltrc";
}

namespace {

bool path_exists(const std::string& path) {
    // Tests existence, not readability, so a directory or an unreadable file also passes and
    // startup_file_run reports the trouble.
    return access(path.c_str(), F_OK) == 0;
}

} // namespace

// A file named by VRELTRC must exist, otherwise the whole process exits with status 1. The default
// file in the home directory is optional, and its absence gives no value and no message.
std::optional<std::string> user_startup_file_name() {
    const char* env = std::getenv("VRELTRC");
    if (env && *env) {
        std::string file = env;
        struct stat st;
        if (stat(file.c_str(), &st) != 0) {
            std::fprintf(stderr, "%s: %s: %s.\n", name(), file.c_str(), std::strerror(errno));
            std::exit(1);
        }
        return file;
    }
    std::optional<std::string> home = home_directory();
    if (!home)
        return std::nullopt;
    std::string file = *home + "/.vreltrc";
    if (!path_exists(file))
        return std::nullopt;
    return file;
}

int startup_line_parse(std::string_view line, std::string& key, std::string& value) {
    size_t i = 0;
    while (i < line.size() && ascii_space(line[i]))
        ++i;
    if (i == line.size() || line[i] == '#')
        return -1;
    size_t key_start = i;
    while (i < line.size() &&
           ((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= 'A' && line[i] <= 'Z') ||
            line[i] == '_' || line[i] == '-'))
        ++i;
    if (i == line.size() || (!ascii_space(line[i]) && line[i] != '='))
        return 0;
    std::string k;
    for (char c : line.substr(key_start, i - key_start))
        if (c != '_' && c != '-')
            k += c;
    if (command_find(k) < 0)
        return 0;
    while (i < line.size() && ascii_space(line[i]))
        ++i;
    if (i == line.size() || line[i] != '=')
        return 0;
    ++i;
    while (i < line.size() && ascii_space(line[i]))
        ++i;
    size_t end = line.size();
    while (end > i && ascii_space(line[end - 1]))
        --end;
    key = std::move(k);
    value = std::string(line.substr(i, end - i));
    return 1;
}

bool startup_file_run(const std::string& file) {
    std::unique_ptr<FILE, int (*)(FILE*)> stream(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!stream) {
        std::fprintf(stderr, "%s: Cannot read %s (%s).\n", name(), file.c_str(),
                     std::strerror(errno));
        return false;
    }
    in_startup_file = 1;
    int line_number = 1;
    while (std::optional<std::string> line = line_read(stream.get())) {
        // A NUL byte ends the line's text.
        std::string_view text(*line);
        text = text.substr(0, text.find('\0'));
        std::string key, value;
        int parsed = startup_line_parse(text, key, value);
        if (parsed == 1) {
            if (!option_set(key, value))
                std::fprintf(stderr, "%s: Error in %s at line %d.\n", name(), file.c_str(),
                             line_number);
        } else if (parsed == 0) {
            std::fprintf(stderr, "%s: Error in %s at line %d.\n", name(), file.c_str(),
                         line_number);
        }
        ++line_number;
    }
    // A read error (a directory, say) is reported as a file that cannot be read.
    const bool read_whole = !std::ferror(stream.get());
    if (!read_whole)
        std::fprintf(stderr, "%s: Cannot read %s (%s).\n", name(), file.c_str(),
                     std::strerror(errno ? errno : EIO));
    in_startup_file = 0;
    return read_whole;
}

void options_initialize() {
    options_set_defaults();
    std::string system_file = system_startup_file_name();
    if (path_exists(system_file))
        startup_file_run(system_file);
    std::optional<std::string> user_file = user_startup_file_name();
    if (!user_file)
        return;
    if (*user_file == system_file) {
        std::fprintf(stderr, "%s: Warning: Both system and user vreltrc point to `%s'.\n", name(),
                     user_file->c_str());
        return;
    }
    // The user named that file to be read: a run without it is not the run
    // asked for, whether it is missing or cannot be read.
    const char* named = std::getenv("VRELTRC");
    if (!startup_file_run(*user_file) && named && *named)
        std::exit(1);
}
