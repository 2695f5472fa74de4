// HTTP dates: an own parser of the four date forms, so that neither the
// locale (names of days and months) nor the machine's time zone plays a part.
#include "http-date.h"

#include <cstdint>
#include <string_view>

#include "utils.h"

namespace {

constexpr const char* http_date_formats[] = {
    "%a, %d %b %Y %T", // RFC 1123
    "%A, %d-%b-%y %T", // RFC 850
    "%a, %d-%b-%Y %T", // dashes with a four-digit year (cookie Expires values)
    "%a %b %d %T %Y",  // asctime
};

constexpr std::string_view weekday_names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::string_view month_names[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};

bool date_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool date_prefix_nocase(std::string_view text, size_t pos, std::string_view word) {
    return pos <= text.size() && starts_with_nocase(text.substr(pos), word);
}

// The index of the name at pos, written in full or by its first three
// letters (the full name is preferred, so that "Sunday" is not read as "Sun"
// followed by "day"), and pos moved past it; -1 when none is there.
template <size_t N>
int date_name(std::string_view text, size_t& pos, const std::string_view (&names)[N]) {
    for (size_t i = 0; i < N; ++i) {
        for (std::string_view name : {names[i], names[i].substr(0, 3)}) {
            if (date_prefix_nocase(text, pos, name)) {
                pos += name.size();
                return static_cast<int>(i);
            }
        }
    }
    return -1;
}

// Up to max_digits digits (after optional blanks, as strptime reads numbers)
// within [lo, hi].
bool date_number(std::string_view text, size_t& pos, int max_digits, int lo, int hi, int& out) {
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    int n = 0, digits = 0;
    while (pos < text.size() && digits < max_digits && text[pos] >= '0' && text[pos] <= '9') {
        n = n * 10 + (text[pos] - '0');
        ++pos;
        ++digits;
    }
    if (digits == 0 || n < lo || n > hi)
        return false;
    out = n;
    return true;
}

// Runs one format over the text; on success gives the broken-down time and
// the position after the date.
bool date_scan(std::string_view text, const char* format, struct tm& tm, size_t& end) {
    size_t pos = 0;
    for (const char* f = format; *f; ++f) {
        if (*f == ' ') {
            while (pos < text.size() && date_space(text[pos]))
                ++pos;
            continue;
        }
        if (*f != '%') {
            if (pos >= text.size() || text[pos] != *f)
                return false;
            ++pos;
            continue;
        }
        ++f;
        int value = 0;
        switch (*f) {
        // As in POSIX strptime, %a and %A read a weekday and %b a month, each
        // abbreviated or in full.
        case 'a':
        case 'A':
            if ((tm.tm_wday = date_name(text, pos, weekday_names)) < 0)
                return false;
            break;
        case 'b':
            if ((tm.tm_mon = date_name(text, pos, month_names)) < 0)
                return false;
            break;
        case 'd':
            if (!date_number(text, pos, 2, 1, 31, value))
                return false;
            tm.tm_mday = value;
            break;
        case 'Y': {
            while (pos < text.size() && text[pos] == ' ')
                ++pos;
            size_t start = pos;
            if (!date_number(text, pos, 4, 0, 9999, value) || pos - start != 4)
                return false;
            tm.tm_year = value - 1900;
            break;
        }
        case 'y':
            if (!date_number(text, pos, 2, 0, 99, value))
                return false;
            tm.tm_year = value >= 69 ? value : value + 100;
            break;
        case 'T': {
            int h = 0, m = 0, s = 0;
            if (!date_number(text, pos, 2, 0, 23, h) || pos >= text.size() || text[pos] != ':')
                return false;
            ++pos;
            if (!date_number(text, pos, 2, 0, 59, m) || pos >= text.size() || text[pos] != ':')
                return false;
            ++pos;
            if (!date_number(text, pos, 2, 0, 61, s))
                return false;
            tm.tm_hour = h;
            tm.tm_min = m;
            tm.tm_sec = s;
            break;
        }
        default:
            return false;
        }
    }
    end = pos;
    return true;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

} // namespace

int date_tail_ok(std::optional<std::string_view> rest) {
    if (!rest)
        return 0;
    std::string_view r = *rest;
    size_t pos = 0;
    while (pos < r.size() && date_space(r[pos]))
        ++pos;
    if (pos == r.size())
        return 1;
    if (r.substr(pos, 3) == "GMT")
        return 1;
    if ((r[pos] == '+' || r[pos] == '-') && pos + 1 < r.size() && r[pos + 1] >= '0' &&
        r[pos + 1] <= '9')
        return 1;
    return 0;
}

time_t utc_to_time(const struct tm& tm) {
    int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
    int64_t mon = tm.tm_mon;
    year += mon / 12;
    mon %= 12;
    if (mon < 0) {
        mon += 12;
        --year;
    }
    int64_t days = days_from_civil(year, static_cast<unsigned>(mon + 1), 1) + tm.tm_mday - 1;
    int64_t seconds = days * 86400 + static_cast<int64_t>(tm.tm_hour) * 3600 +
                      static_cast<int64_t>(tm.tm_min) * 60 + tm.tm_sec;
    return static_cast<time_t>(seconds);
}

std::optional<time_t> http_date_parse(std::string_view text) {
    for (const char* format : http_date_formats) {
        struct tm tm {};
        tm.tm_isdst = 0;
        size_t end = 0;
        if (date_scan(text, format, tm, end) && date_tail_ok(text.substr(end)))
            return utc_to_time(tm);
    }
    return std::nullopt;
}
