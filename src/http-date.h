// HTTP dates: the Last-Modified of a response and the Expires of a cookie.
#ifndef VRELT_HTTP_DATE_H
#define VRELT_HTTP_DATE_H

#include <ctime>
#include <optional>
#include <string_view>

// Seconds since the epoch (UTC) of an HTTP date in one of the forms of RFC
// 1123, RFC 850, RFC 1123 with dashes, or asctime; none when none fits (a
// date one second before the epoch is a date like any other). In every form
// the names of days and months are English, in any case, abbreviated to three
// letters or written in full ("Sun" or "Sunday", "Nov" or "November"). The
// machine's locale and time zone play no part.
std::optional<time_t> http_date_parse(std::string_view text);
// Whether the text that follows a date may follow it: nothing but white
// space, "GMT", or a '+' or '-' zone offset. 1 when it may, else 0 (also for
// none, a date that did not fit).
int date_tail_ok(std::optional<std::string_view> rest);
// Seconds since the epoch of a broken-down time meant as UTC (only the year,
// month, day, hour, minute and second fields are read; a month outside 0-11
// carries into the year).
time_t utc_to_time(const struct tm& tm);

#endif
