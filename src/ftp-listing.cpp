/*
 * Turns a saved FTP directory listing into a vector of entries and renders such a vector as an
 * HTML index page. listing_parse opens the file and picks a parser by server kind; each parser
 * pulls tidied lines through listing_line_next and cuts them into fields with field_reader. The
 * fields are string views into the current line buffer, so whatever must outlive the line is
 * copied into the entry. A Unix or NT line gives at most one entry, while a VMS entry may run on
 * to a second line. Names pass entry_name_safe before an entry is stored, after type marks and
 * version suffixes have been cut off. The HTML side works from the entries alone and shares no
 * parser state.
 */
#include "ftp-listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "ftp-listing-internal.h"
#include "log.h"
#include "options.h"
#include "run-state.h"
#include "url.h"
#include "utils.h"

namespace {

// The position in the table is the zero-based month that struct tm uses. The views cover whole
// string literals, so data() is NUL-terminated and can be printed with %s.
constexpr std::array<std::string_view, 12> unix_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// month_index compares exactly, so the upper-case VMS names need a table of their own.
constexpr std::array<std::string_view, 12> vms_months = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                         "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Listing numbers stay far from int overflow in the time calculation.
constexpr int64_t number_cap = 1'000'000'000;

// The test runs before the multiplication, so nothing overflows. With the value 922337203685477580
// the digit 7 still fits and gives exactly the int64_t maximum, while 8 returns the maximum by
// saturation. The caller must pass a decimal digit.
int64_t saturated_digit(int64_t value, char digit) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    int d = digit - '0';
    return value > (max - d) / 10 ? max : value * 10 + d;
}

// atoi's reading (leading blanks, a sign, the digits up to another character),
// saturating instead of overflowing.
int64_t leading_number(std::string_view text, int64_t cap = std::numeric_limits<int64_t>::max()) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    // The sign is kept apart and applied last. The value never drops below zero while digits are
    // added, so negating it cannot overflow even at the maximum.
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    // The cap is applied after each digit, so a long run of digits stays at the cap. Text without
    // digits gives 0.
    for (; i < text.size() && is_digit(text[i]); ++i)
        value = std::min(saturated_digit(value, text[i]), cap);
    return negative ? -value : value;
}

// The cast loses nothing, because number_cap bounds the result in both directions and fits an int.
int small_number(std::string_view text) {
    return static_cast<int>(leading_number(text, number_cap));
}

// Fields taken one after another from a line, each up to a separator:
// separators at the current place are skipped, the field runs to the next
// separator (or the end), and the place moves past it.
class field_reader {
  public:
    explicit field_reader(std::string_view line) : line_(line) {}
    // Separators in front are skipped, so a run of blanks counts as one and no field is ever
    // empty; callers rely on this when they read a field's first character. The separator may
    // change from call to call, which lets one reader take "12-JAN-2003 14:05" apart by dashes and
    // then by blanks.
    std::optional<std::string_view> next(char separator) {
        while (pos_ < line_.size() && line_[pos_] == separator)
            ++pos_;
        if (pos_ >= line_.size())
            return std::nullopt;
        size_t start = pos_;
        size_t end = line_.find(separator, start);
        if (end == std::string_view::npos)
            end = line_.size();
        // Just one separator is consumed here; further ones are skipped by the next call, and only
        // if it asks for the same separator.
        pos_ = end < line_.size() ? end + 1 : end;
        return line_.substr(start, end - start);
    }
    std::optional<std::string_view> token() { return next(' '); }
    // The rest of the line after the separators at the current place.
    std::string_view rest(char separator) {
        while (pos_ < line_.size() && line_[pos_] == separator)
            ++pos_;
        return line_.substr(pos_);
    }
    // Where the last field began (for the Unix parser's backward size scan).
    size_t offset_of(std::string_view field) const {
        return static_cast<size_t>(field.data() - line_.data());
    }

  private:
    // A view, not a copy: the reader and its fields become invalid when the underlying string is
    // changed or refilled.
    std::string_view line_;
    size_t pos_ = 0;
};

// Reads the next line whole; a line over listing_line_max is consumed and
// flagged. False at the end of the stream.
bool bounded_line_read(FILE* stream, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    int c;
    // Tells an empty last read from a last line without a line feed, which still counts as a line.
    bool any = false;
    while ((c = getc_unlocked(stream)) != EOF) {
        any = true;
        if (line.size() <= listing_line_max)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;
        if (c == '\n')
            break;
    }
    if (line.size() > listing_line_max)
        too_long = true;
    return any;
}

// The next usable line, tidied; overlong lines are skipped with a verbose line.
bool listing_line_next(FILE* stream, std::string& line) {
    bool too_long = false;
    while (bounded_line_read(stream, line, too_long)) {
        if (!too_long) {
            listing_line_tidy(line);
            return true;
        }
        log_format(LEVEL_VERBOSE, "Skipping a listing line longer than %zu bytes.\n",
                   listing_line_max);
    }
    return false;
}

// Keeps a logged name on one line and stops a NUL from cutting it short when it is printed through
// c_str().
std::string printable(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '\0' || c == '\r' || c == '\n')
            c = '?';
    return out;
}

// Whether a listed name may become a local file name and a command argument.
bool entry_name_safe(std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0\r\n", 4)) != std::string_view::npos) {
        log_format(LEVEL_VERBOSE, "Skipping listing entry with unsafe name `%s'.\n",
                   printable(name).c_str());
        return false;
    }
    return true;
}

// The month is zero-based and the year is the full one. mktime carries out-of-range fields over,
// so day 31 of a 30-day month becomes the first of the next, and it returns -1 when the time
// cannot be represented.
time_t local_time_build(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_sec = second;
    t.tm_min = minute;
    t.tm_hour = hour;
    t.tm_mday = day;
    t.tm_mon = month;
    t.tm_year = year - 1900;
    // A negative value makes mktime work out whether daylight saving time applied on that date.
    t.tm_isdst = -1;
    return mktime(&t);
}

// The comparison is case-sensitive and takes the whole token, so "January" or "JAN" is no match
// for "Jan".
std::optional<int> month_index(std::string_view token,
                               const std::array<std::string_view, 12>& months) {
    for (size_t i = 0; i < months.size(); ++i)
        if (token == months[i])
            return static_cast<int>(i);
    return std::nullopt;
}

struct clock_and_time {
    int hour = 0, minute = 0, second = 0;
    // The caller also reads 0 as a sign to derive the year from the current date.
    int year = 0; // 0: none given
};

// The Unix token after the day: "hh:mm[:ss]" or a year.
clock_and_time unix_year_or_time(std::string_view token) {
    clock_and_time r;
    size_t i = 0;
    int64_t number = 0;
    // The leading digits are read before it is known what they mean; the character after them
    // decides. "14:05" gives hour 14 and minute 5, while "2003" gives the year 2003 at midnight. A
    // token without leading digits or a colon leaves everything 0.
    for (; i < token.size() && is_digit(token[i]); ++i)
        number = std::min(saturated_digit(number, token[i]), number_cap);
    if (i < token.size() && token[i] == ':') {
        r.hour = static_cast<int>(number);
        r.minute = small_number(token.substr(i + 1));
        size_t second_colon = token.find(':', i + 1);
        if (second_colon != std::string_view::npos && second_colon + 1 < token.size() &&
            is_digit(token[second_colon + 1]))
            r.second = small_number(token.substr(second_colon + 1));
        log_debug("time: %02d:%02d:%02d (no yr); ", r.hour, r.minute, r.second);
    } else {
        r.year = static_cast<int>(number);
        if (r.year != 0)
            log_debug("year: %d (no tm); ", r.year);
        else
            log_debug("time: %02d:%02d:%02d (no yr); ", 0, 0, 0);
    }
    return r;
}

// A size as the listing writes it: decimal digits only. Anything else (a
// sign, a grouping mark) says nothing reliable about the file, so the size is
// unknown rather than a wrong or negative length.
std::optional<int64_t> plain_size(std::string_view token) {
    int64_t size = 0;
    for (char c : token) {
        if (!is_digit(c))
            return std::nullopt;
        size = saturated_digit(size, c);
    }
    return size;
}

// One line of the Unix form, or none when it is skipped.
std::optional<ftp_file_entry> unix_line_parse(std::string_view line, bool implicit_perms,
                                              const struct tm& now) {
    // The summary line at the top of a long listing is no file.
    if (line.size() >= 5 && equal_nocase(line.substr(0, 5), "total"))
        return std::nullopt;
    field_reader fields(line);
    std::optional<std::string_view> first = fields.token();
    if (!first)
        return std::nullopt;

    ftp_file_entry e;
    switch ((*first)[0]) {
    case '-':
        e.type = PLAINFILE, log_debug("PLAINFILE; ");
        break;
    case 'd':
        e.type = DIRECTORY, log_debug("DIRECTORY; ");
        break;
    case 'l':
        e.type = SYMLINK, log_debug("SYMLINK; ");
        break;
    default:
        e.type = UNKNOWN, log_debug("UNKNOWN; ");
    }
    // With implicit permissions the first field supplies just the type, and its remaining
    // characters are ignored.
    if (implicit_perms) {
        e.perms = e.type == DIRECTORY ? 0755 : 0644;
        log_debug("implicit perms %0o; ", static_cast<unsigned>(e.perms));
    } else {
        e.perms = mode_from_rwx(first->substr(1));
        log_debug("perms %0o; ", static_cast<unsigned>(e.perms));
    }

    // Logs and gives an empty result, so that listing_parse_unix drops this one line and goes on
    // with the next.
    auto malformed = [] {
        log_debug("Skipping.\n");
        return std::optional<ftp_file_entry>();
    };
    std::optional<int> month;
    std::optional<std::string_view> token;
    // The number of columns between the permissions and the date varies, so the month name is the
    // anchor: the size is found backwards from it, and the day, the year or time and the name
    // forwards.
    while (!month && (token = fields.token()))
        month = month_index(*token, unix_months);
    if (!month)
        return malformed();

    // The size is the field that ends two characters before the month (one
    // blank between them). Only digits make it a size: "1,234" is no 234.
    size_t month_at = fields.offset_of(*token);
    if (month_at < 2)
        return malformed();
    // For "-rw-r--r-- 1 u g 1234 Jan 5 2003 a" the month is at offset 22, so size_end is 21, the
    // blank after the size. The scan back stops at 17, which gives "1234".
    const size_t size_end = month_at - 1;
    size_t size_start = size_end;
    while (size_start > 0 && line[size_start - 1] != ' ')
        --size_start;
    std::optional<int64_t> size = plain_size(line.substr(size_start, size_end - size_start));
    if (size && size_start == 0)
        return malformed(); // digits from the start of the line: no type, no permissions
    // The length check is needed because plain_size accepts an empty field. Two blanks before the
    // month give such a field, and the size is then unknown.
    e.size_known = size && size_end > size_start;
    e.size = e.size_known ? *size : 0;
    log_debug("month: %s; ", unix_months[static_cast<size_t>(*month)].data());

    std::optional<std::string_view> day_token = fields.token();
    std::optional<std::string_view> year_token = day_token ? fields.token() : std::nullopt;
    std::optional<std::string_view> name_start = year_token ? fields.token() : std::nullopt;
    if (!name_start)
        return malformed();
    int day = day_token->size() == 1 ? (*day_token)[0] - '0'
                                     : ((*day_token)[0] - '0') * 10 + ((*day_token)[1] - '0');
    log_debug("day: %d; ", day);
    clock_and_time when = unix_year_or_time(*year_token);

    // The name runs from its first token to the end of the line, so inner blanks survive: "my
    // file.txt" stays whole. Blanks in front of it are lost.
    std::string_view name = line.substr(fields.offset_of(*name_start));
    // The target must be cut off before the marks are looked at, since the mark of a link stands
    // at the end of the name and not of the target.
    if (e.type == SYMLINK) {
        size_t arrow = name.find(" -> ");
        if (arrow == std::string_view::npos)
            return malformed();
        e.linkto = std::string(name.substr(arrow + 4));
        log_debug("link to: %s\n", e.linkto->c_str());
        name = name.substr(0, arrow);
    }
    // This only writes the debug message; the entry is dropped by entry_name_safe further down.
    if (name == "." || name == "..") {
        log_debug("\nIgnoring `.' and `..'; ");
    }
    // The tests below call name.back(), which needs at least one character.
    if (name.empty())
        return malformed();
    // Type marks have to go before entry_name_safe, which would reject a directory name for its
    // trailing slash. A name that is nothing but "/" becomes empty here and is rejected there. A
    // trailing "*" goes only if an execute bit is set, so with implicit permissions (0644 for
    // files) it stays part of the name.
    if (e.type == DIRECTORY && name.back() == '/') {
        name.remove_suffix(1);
        log_debug("trailing `/' on dir.\n");
    } else if (e.type == SYMLINK && name.back() == '@') {
        name.remove_suffix(1);
        log_debug("trailing `@' on link.\n");
    } else if (e.type == PLAINFILE && name.back() == '*' && (e.perms & 0111)) {
        name.remove_suffix(1);
        log_debug("trailing `*' on exec.\n");
    }
    if (!entry_name_safe(name))
        return malformed();
    e.name = std::string(name);

    int year = when.year;
    // A line with a time instead of a year means the latest such month that is not after the
    // current one. In March 2024, "Dec 30 14:05" becomes 2023 and "Jan 30 14:05" stays in 2024. A
    // year given as 103 becomes 2003.
    if (year == 0)
        year = now.tm_year + 1900 - (*month > now.tm_mon ? 1 : 0);
    else if (year <= 1899)
        year += 1900;
    e.tstamp = local_time_build(year, *month, day, when.hour, when.minute, when.second);
    log_debug("\n");
    return e;
}

// "hh:mmAM", "hh:mmPM" or a 24-hour "hh:mm"; 12:05AM is 00:05, 12:05PM 12:05.
std::pair<int, int> winnt_clock(std::string_view token) {
    size_t colon = token.find(':');
    // Without a colon the substring is the whole token, and the minute then comes from an empty
    // text as 0.
    int hour = small_number(token.substr(0, colon));
    std::string_view rest = colon == std::string_view::npos ? "" : token.substr(colon + 1);
    int minute = small_number(rest);
    size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits]))
        ++digits;
    std::string_view suffix = rest.substr(digits);
    if (!suffix.empty() && (suffix[0] == 'A' || suffix[0] == 'P')) {
        // 12 has to become 0 before the afternoon hours are added: 12:05PM goes to 0 and then 12,
        // and 3:07PM goes to 15. The suffix is recognised by its upper-case first letter alone.
        if (hour == 12)
            hour = 0;
        if (suffix[0] == 'P')
            hour += 12;
    }
    return {hour, minute};
}

// One line of the Windows NT (DOS) form: the date MM-DD-YY or MM-DD-YYYY, the
// time, "<DIR>" or the size, and the name. Servers align these columns
// differently (and a four-digit year moves every column), so the fields are
// read in turn and the name is all that follows the blanks after the size or
// "<DIR>", inner and trailing blanks kept.
std::optional<ftp_file_entry> winnt_line_parse(std::string_view line) {
    field_reader fields(line);
    // Each field is read only if the one before it was there, so a short line ends with an empty
    // name and is skipped.
    std::optional<std::string_view> date = fields.token();
    std::optional<std::string_view> clock = date ? fields.token() : std::nullopt;
    std::optional<std::string_view> kind = clock ? fields.token() : std::nullopt;
    std::string_view name = kind ? fields.rest(' ') : std::string_view();
    if (name.empty())
        return std::nullopt;
    log_debug("Name: '%s'\n", std::string(name).c_str());

    field_reader date_fields(*date);
    std::optional<std::string_view> month_field = date_fields.next('-');
    std::optional<std::string_view> day_field = month_field ? date_fields.next('-') : std::nullopt;
    std::optional<std::string_view> year_field = day_field ? date_fields.next('-') : std::nullopt;
    if (!year_field)
        return std::nullopt;
    // The listing counts months from 1 and struct tm from 0. A month of 0 or below is raised to
    // January.
    int month = std::max(small_number(*month_field) - 1, 0);
    int day = small_number(*day_field);
    // "05" becomes 2005, "70" becomes 2070, "71" becomes 1971 and "2012" stays as it is.
    int year = small_number(*year_field);
    // Two digits: 70 and below are this century; four digits are the year itself.
    if (year <= 70)
        year += 2000;
    else if (year <= 999)
        year += 1900;
    auto [hour, minute] = winnt_clock(*clock);
    log_debug("YYYY/MM/DD HH:MM - %d/%02d/%02d %02d:%02d\n", year, month, day, hour, minute);

    ftp_file_entry e;
    e.tstamp = local_time_build(year, month, day, hour, minute, 0);
    log_debug("Timestamp: %lld\n", static_cast<long long>(e.tstamp));
    if ((*kind)[0] == '<') {
        e.type = DIRECTORY;
        e.perms = 0755;
        log_debug("Directory\n");
    } else {
        e.type = PLAINFILE;
        e.perms = 0644;
        // A third field that is not all digits still gives a file entry, with size 0 and
        // size_known false.
        std::optional<int64_t> size = plain_size(*kind);
        e.size = size.value_or(0);
        e.size_known = size.has_value();
        log_debug("File, size %lld bytes\n", static_cast<long long>(e.size));
    }
    if (!entry_name_safe(name))
        return std::nullopt;
    e.name = std::string(name);
    return e;
}

} // namespace

// The order matters: for "name\r\n" the line feed has to go first to bring the carriage return to
// the end. Tabs become blanks because the parsers split fields at blanks alone.
size_t listing_line_tidy(std::string& line) {
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    for (char& c : line)
        if (c == '\t')
            c = ' ';
    return line.size();
}

int mode_from_rwx(std::string_view text) {
    if (text.size() < 9)
        return 0;
    int mode = 0;
    // Each group of three gives one octal digit, so "rwxr-xr-x" goes 7, 75, 755. Characters after
    // the ninth are ignored, as are letters in the wrong place.
    for (size_t group = 0; group < 3; ++group) {
        std::string_view g = text.substr(group * 3, 3);
        int bits =
            (g[0] == 'r' ? 4 : 0) | (g[1] == 'w' ? 2 : 0) | (g[2] == 'x' || g[2] == 's' ? 1 : 0);
        mode = mode * 8 + bits;
    }
    return mode;
}

// Letters set bits in the lowest octal digit and a comma shifts the digits up. "RWED,RE,R" goes
// 07, 070, 075, 0750, 0754. D shares the write bit with W, and an unknown character is logged and
// changes nothing.
int mode_from_vms_protection(std::string_view text) {
    unsigned mode = 0;
    for (char c : text) {
        switch (c) {
        case 'R':
            mode |= 4;
            break;
        case 'W':
        case 'D':
            mode |= 2;
            break;
        case 'E':
            mode |= 1;
            break;
        case ',':
            mode = (mode << 3) & 0777; // a text with extra groups cannot overflow
            break;
        default:
            log_debug("wrong VMS permissons!\n");
        }
    }
    return static_cast<int>(mode);
}

ftp_entry_list listing_parse_unix(FILE* stream, bool implicit_perms, time_t now) {
    // The current time is broken down once, so the whole listing is judged against the same month
    // and year. The stream stays open and belongs to the caller.
    struct tm now_local {};
    localtime_r(&now, &now_local);
    ftp_entry_list entries;
    std::string line;
    while (listing_line_next(stream, line))
        if (std::optional<ftp_file_entry> e = unix_line_parse(line, implicit_perms, now_local))
            entries.push_back(std::move(*e));
    return entries;
}

ftp_entry_list listing_parse_winnt(FILE* stream) {
    ftp_entry_list entries;
    std::string line;
    while (listing_line_next(stream, line))
        if (std::optional<ftp_file_entry> e = winnt_line_parse(line))
            entries.push_back(std::move(*e));
    return entries;
}

namespace {

// The rest of a VMS entry after its name: date, time and protection; the
// fields may have begun on the name's line or on a continuation line.
enum class vms_outcome { entry, skip, stop };

// Stop ends the whole listing and keeps the entries found so far; skip drops just this entry. When
// the name stands alone on its line, this reads the next line into the caller's buffer, so views
// into the old line are invalid afterwards.
vms_outcome vms_entry_rest(FILE* stream, std::string& line, field_reader& fields,
                           ftp_file_entry& e) {
    std::optional<std::string_view> second = fields.token();
    if (!second) {
        log_debug("Getting additional line\n");
        if (!listing_line_next(stream, line)) {
            log_debug("empty line read, leaving listing parser\n");
            return vms_outcome::stop;
        }
        if (line.empty()) {
            log_debug("confusing VMS listing item, leaving listing parser\n");
            return vms_outcome::stop;
        }
        // The reader still points at the old contents of the buffer, so it must be rebuilt over
        // the new line before another field is taken.
        fields = field_reader(line);
        second = fields.token();
        if (!second) {
            log_debug("confusing VMS listing item, leaving listing parser\n");
            return vms_outcome::stop;
        }
    }
    // The second field is only logged; the entry keeps size 0 with size_known false.
    log_debug("second token: '%s'\n", std::string(*second).c_str());

    // Blanks before the date stay in the day field, as only dashes are skipped here; small_number
    // passes over them.
    std::optional<std::string_view> day_field = fields.next('-');
    if (day_field)
        log_debug("day: '%s'\n", std::string(*day_field).c_str());
    std::optional<std::string_view> month_field = day_field ? fields.next('-') : std::nullopt;
    if (!month_field) {
        log_debug("nonsense in VMS listing, skipping this line\n");
        return vms_outcome::skip;
    }
    int day = small_number(*day_field);
    // A month name that is not in the table counts as January.
    int month = month_index(*month_field, vms_months).value_or(0);
    std::optional<std::string_view> year_token = fields.token();
    std::optional<std::string_view> time_token = year_token ? fields.token() : std::nullopt;
    if (!time_token)
        return vms_outcome::skip;
    int year = small_number(*year_token);
    log_debug("date parsed\n");
    // The number ends at the colon, so "14:05:09" gives hour 14 here; minute and second are read
    // after the first and second colon and stay 0 without them.
    int hour = small_number(*time_token), minute = 0, second_of_minute = 0;
    size_t colon = time_token->find(':');
    if (colon != std::string_view::npos) {
        minute = small_number(time_token->substr(colon + 1));
        size_t colon2 = time_token->find(':', colon + 1);
        if (colon2 != std::string_view::npos)
            second_of_minute = small_number(time_token->substr(colon2 + 1));
    }
    log_debug("YYYY/MM/DD HH:MM:SS - %d/%02d/%02d %02d:%02d:%02d\n", year, month, day, hour, minute,
              second_of_minute);
    e.tstamp = local_time_build(year, month, day, hour, minute, second_of_minute);
    log_debug("Timestamp: %lld\n", static_cast<long long>(e.tstamp));

    // For "[A,B] (RWED,RWED,RE,R)" the owner field takes "[A,B]", the read up to the comma takes
    // "(RWED", and the read up to the parenthesis leaves "RWED,RE,R", the three groups that map to
    // Unix permissions.
    std::optional<std::string_view> owner = fields.token();
    std::optional<std::string_view> system = owner ? fields.next(',') : std::nullopt;
    std::optional<std::string_view> protection = system ? fields.next(')') : std::nullopt;
    if (!protection) {
        log_debug("confusing VMS permissions, skipping line\n");
        return vms_outcome::skip;
    }
    e.perms = mode_from_vms_protection(*protection);
    log_debug("permissions: %s -> 0%o\n", std::string(*protection).c_str(),
              static_cast<unsigned>(e.perms));
    return vms_outcome::entry;
}

} // namespace

ftp_entry_list listing_parse_vms(FILE* stream) {
    ftp_entry_list entries;
    std::string line;
    // The first three lines are dropped whatever they hold; a shorter stream gives no entries.
    // After them, the first empty line ends the listing.
    for (int header = 0; header < 3; ++header)
        if (!listing_line_next(stream, line))
            return entries;
    while (listing_line_next(stream, line) && !line.empty()) {
        field_reader fields(line);
        std::optional<std::string_view> first = fields.token();
        // A copy is needed, because vms_entry_rest may refill the line buffer before the name is
        // stored.
        std::string name(first ? *first : std::string_view(line));
        log_debug("file name: '%s'\n", name.c_str());
        ftp_file_entry e;
        // The version goes first so that the suffix test sees the true end of the name:
        // "SUB.DIR;1" becomes "SUB.DIR" and then the directory "SUB", while "README.TXT;12"
        // becomes the file "README.TXT".
        if (size_t semicolon = name.find(';'); semicolon != std::string::npos)
            name.erase(semicolon);
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".DIR") == 0) {
            name.erase(name.size() - 4);
            e.type = DIRECTORY;
        } else {
            e.type = PLAINFILE;
        }
        log_debug("Name: '%s'\n", name.c_str());
        log_debug(e.type == DIRECTORY ? "Directory\n" : "File\n");
        vms_outcome outcome = vms_entry_rest(stream, line, fields, e);
        if (outcome == vms_outcome::stop)
            break;
        if (outcome == vms_outcome::skip || !entry_name_safe(name))
            continue;
        e.name = std::move(name);
        entries.push_back(std::move(e));
    }
    return entries;
}

namespace {

struct file_closer {
    // fclose also closes the descriptor under the stream, so after a successful fdopen nobody may
    // close it separately.
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Opens the client's own file for reading without following a symbolic link.
file_ptr listing_open(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    FILE* stream = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!stream) {
        // errno is saved at once because close may overwrite it. The descriptor is closed by hand
        // only here, where no stream took it over.
        int err = errno;
        if (fd >= 0)
            close(fd);
        log_format(LEVEL_NOT_QUIET, "%s: %s\n", file.c_str(), std::strerror(err));
    }
    return file_ptr(stream);
}

} // namespace

ftp_entry_list listing_parse(const std::string& file, ftp_system_kind kind) {
    // The pointer owns the stream and closes it on every return below; the parsers just borrow it.
    file_ptr stream = listing_open(file);
    if (!stream)
        return {};
    switch (kind) {
    case SYST_VMS:
        return listing_parse_vms(stream.get());
    case SYST_UNIX:
        return listing_parse_unix(stream.get(), false, time(nullptr));
    case SYST_WINDOWS_NT: {
        // Servers on NT may imitate the Unix form; the DOS form starts with a date.
        int c = getc(stream.get());
        // The peeked character is part of the first line, so the stream goes back to the start
        // before a parser reads it. An empty file goes to the Unix parser and gives no entries.
        rewind(stream.get());
        if (c != EOF && is_digit(static_cast<char>(c)))
            return listing_parse_winnt(stream.get());
        return listing_parse_unix(stream.get(), true, time(nullptr));
    }
    case SYST_MACOS:
        return listing_parse_unix(stream.get(), true, time(nullptr));
    default:
        log_text(LEVEL_NOT_QUIET, "Unsupported listing type, trying Unix listing parser.\n");
        return listing_parse_unix(stream.get(), false, time(nullptr));
    }
}

namespace {

// The ranges are spelled out so that the locale has no say in the result. Slash counts as a
// character to escape, which is why href_directory splits the path at slashes first.
bool href_escape(char c) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    return !plain;
}

// The directory as an address path: each segment %-encoded, and a leading
// '/' as %2F, because ftp://h/etc/x names etc/x below the login directory.
std::string href_directory(std::string_view dir) {
    std::string out;
    size_t start = 0;
    if (!dir.empty() && dir[0] == '/') {
        out = "%2F";
        start = 1;
    }
    // "/etc/x" becomes "%2Fetc/x". The bound includes dir.size(), so a path ending in a slash has
    // an empty last segment and keeps that slash, and an empty path gives an empty text.
    while (start <= dir.size()) {
        size_t slash = dir.find('/', start);
        std::string_view segment = dir.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        out += percent_escape_if(segment, href_escape);
        if (slash == std::string_view::npos)
            break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// The result fills 19 columns for four-digit years, with or without a known time, so that the
// columns of the preformatted page line up.
std::string entry_date(time_t tstamp) {
    struct tm t {};
    if (tstamp == -1 || !localtime_r(&tstamp, &t))
        return "time unknown       ";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %s %02d ", t.tm_year + 1900,
                  unix_months[static_cast<size_t>(t.tm_mon)].data(), t.tm_mday);
    std::string out = buf;
    // An entry listed with just a year was built as midnight, so hour 0 prints as blanks of the
    // same width as a time.
    if (t.tm_hour != 0) {
        std::snprintf(buf, sizeof buf, "%02d:%02d  ", t.tm_hour, t.tm_min);
        out += buf;
    } else {
        out += "       ";
    }
    return out;
}

// The texts are padded to the same 12 columns, which keeps the links below each other.
const char* entry_kind(ftp_file_type type) {
    switch (type) {
    case PLAINFILE:
        return "File        ";
    case DIRECTORY:
        return "Directory   ";
    case SYMLINK:
        return "Link        ";
    default:
        return "Not sure    ";
    }
}

} // namespace

std::string listing_html_index(const url_record& u, const ftp_entry_list& entries) {
    std::string title = "Index of /" + html_quote(u.dir) + " on " + html_quote(u.host) + ":" +
                        std::to_string(u.port);
    std::string page = "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n";
    page += "<html>\n<head>\n<title>" + title + "</title>\n</head>\n<body>\n<h1>" + title +
            "</h1>\n<hr>\n<pre>\n";

    std::string base = "ftp://";
    if (u.user)
        base += html_quote(percent_encode(*u.user)) + "@";
    base += html_quote(u.host) + ":" + std::to_string(u.port) + "/";
    if (!u.dir.empty())
        base += html_quote(href_directory(u.dir)) + "/";

    for (const ftp_file_entry& e : entries) {
        const char* dir_mark = e.type == DIRECTORY ? "/" : "";
        std::string quoted = html_quote(e.name);
        page += "  " + entry_date(e.tstamp) + entry_kind(e.type);
        // The name is %-encoded for the address first and HTML-quoted second, whereas the visible
        // text is only quoted. The directory slash is added after the encoding so that it stays a
        // real slash.
        page += "<a href=\"" + base + html_quote(percent_escape_if(e.name, href_escape)) +
                dir_mark + "\">" + quoted + dir_mark + "</a> ";
        if (e.type == PLAINFILE)
            page += " (" + number_legible(e.size) + " bytes)";
        else if (e.type == SYMLINK)
            page += "-> " + (e.linkto ? html_quote(*e.linkto) : std::string("(nil)"));
        page += "\n";
    }
    page += "</pre>\n</body>\n</html>\n";
    return page;
}

status_code listing_write_html_index(const std::string& file, const url_record& u,
                                     const ftp_entry_list& entries) {
    std::string page = listing_html_index(u, entries);
    // The error number comes in as a value, taken before the logging calls can change errno.
    auto failed = [&](int err, status_code code) {
        log_format(LEVEL_NOT_QUIET, "%s: %s\n", file.c_str(), std::strerror(err));
        local_write_failure_note();
        return code;
    };
    auto write_failed = [&](int err) { return failed(err, RC_FILE_WRITE_ERROR); };
    if (FILE* out = run.output_document_stream) {
        // The shared stream is flushed so that a write error shows up now, and it is not closed
        // because later output may use it.
        if (std::fwrite(page.data(), 1, page.size(), out) != page.size() || std::fflush(out) != 0)
            return write_failed(errno);
        return RC_FTP_OK;
    }
    // O_TRUNC empties an existing file at once, so a later write failure leaves it incomplete. The
    // mode 0666 is narrowed by the process umask.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return failed(errno, RC_FILE_OPEN_ERROR);
    FILE* out = fdopen(fd, "wb");
    if (!out) {
        int err = errno;
        close(fd);
        return write_failed(err);
    }
    bool ok = std::fwrite(page.data(), 1, page.size(), out) == page.size();
    // errno is taken before fclose can change it. fclose writes out what is still buffered, so its
    // failure, such as on a full disk, counts as a write failure too, but an earlier fwrite error
    // keeps its own number.
    int err = errno;
    if (std::fclose(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok)
        return write_failed(err);
    return RC_FTP_OK;
}
