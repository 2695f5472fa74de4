#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "http-date.h"

namespace {

// 1994-11-06 08:49:37 UTC
constexpr time_t rfc_example = 784111777;

struct date_case {
    const char* text;
    std::optional<time_t> expected; // none: not a date
};

class HttpDateParse : public ::testing::TestWithParam<date_case> {};

TEST_P(HttpDateParse, Reads) {
    EXPECT_EQ(http_date_parse(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, HttpDateParse,
    ::testing::Values(
        // the four forms of the same moment
        date_case{"Sun, 06 Nov 1994 08:49:37 GMT", rfc_example},
        date_case{"Sunday, 06-Nov-94 08:49:37 GMT", rfc_example},
        date_case{"Sun, 06-Nov-1994 08:49:37 GMT", rfc_example},
        date_case{"Sun Nov  6 08:49:37 1994", rfc_example},
        // names in any case
        date_case{"sun, 06 NOV 1994 08:49:37 GMT", rfc_example},
        // day and month names abbreviated or in full, in every form
        date_case{"Sunday, 06 Nov 1994 08:49:37 GMT", rfc_example},
        date_case{"Sun, 06 November 1994 08:49:37 GMT", rfc_example},
        date_case{"SUNDAY, 06 NOVEMBER 1994 08:49:37 GMT", rfc_example},
        date_case{"Sun, 06-Nov-94 08:49:37 GMT", rfc_example},
        date_case{"Sunday, 06-November-94 08:49:37 GMT", rfc_example},
        date_case{"Sunday, 06-November-1994 08:49:37 GMT", rfc_example},
        date_case{"Sunday November  6 08:49:37 1994", rfc_example},
        date_case{"Sun November 6 08:49:37 1994", rfc_example},
        date_case{"Wednesday, 09-Sep-98 10:00:00 GMT", 905335200},
        date_case{"Tue, 01 May 2001 00:00:00 GMT", 988675200},
        // the old cookie form
        date_case{"Thu, 01-Jan-70 00:00:01 GMT", 1}, date_case{"Thu, 01-Jan-1970 00:00:01 GMT", 1},
        // a name cut short or run on is no name
        date_case{"Su, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        date_case{"Sundays, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        date_case{"Sun, 06 Novem 1994 08:49:37 GMT", std::nullopt},
        date_case{"Sun, 06 No 1994 08:49:37 GMT", std::nullopt},
        // two-digit years: 69-99 in the 1900s, 00-68 in the 2000s
        date_case{"Sunday, 06-Nov-30 08:49:37 GMT", 1920185377},
        date_case{"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        // a zone offset is accepted and not applied
        date_case{"Sun, 06 Nov 1994 08:49:37 +0100", rfc_example},
        date_case{"Sun, 06 Nov 1994 08:49:37 -0500", rfc_example},
        // nothing after the date, or trailing blanks
        date_case{"Sun, 06 Nov 1994 08:49:37", rfc_example},
        date_case{"Sun, 06 Nov 1994 08:49:37   ", rfc_example},
        // what follows "GMT" is not examined
        date_case{"Sun, 06 Nov 1994 08:49:37 GMTfoo", rfc_example},
        // other zone names and lower-case gmt fit no form
        date_case{"Sun, 06 Nov 1994 08:49:37 EST", std::nullopt},
        date_case{"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        // malformed
        date_case{"", std::nullopt}, date_case{"yesterday", std::nullopt},
        date_case{"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt}, // %Y needs four digits
        date_case{"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        date_case{"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        date_case{"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        // far dates do not wrap in 64 bits
        date_case{"Fri, 01 Jan 2100 00:00:00 GMT", 4102444800},
        date_case{"Thu, 31 Dec 1964 23:59:59 GMT", -157766401},
        // the second before the epoch is a date, not a failure
        date_case{"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        date_case{"Wednesday, 31-Dec-69 23:59:59 GMT", -1}));

// The result depends neither on the time zone nor on the locale.
TEST(HttpDate, IndependentOfZoneAndLocale) {
    const char* old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    for (const char* tz : {"UTC", "America/New_York", "Asia/Kolkata", "Europe/Berlin"}) {
        setenv("TZ", tz, 1);
        tzset();
        EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), rfc_example) << tz;
        // a date inside summer time of the zone
        EXPECT_EQ(http_date_parse("Mon, 01 Jul 2024 12:00:00 GMT"), 1719835200) << tz;
    }
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) {
        EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), rfc_example);
        std::setlocale(LC_ALL, "C");
    }
}

TEST(HttpDate, TailRules) {
    EXPECT_EQ(date_tail_ok(std::nullopt), 0);
    EXPECT_EQ(date_tail_ok(""), 1);
    EXPECT_EQ(date_tail_ok(" \t"), 1);
    EXPECT_EQ(date_tail_ok(" GMT"), 1);
    EXPECT_EQ(date_tail_ok(" +1"), 1);
    EXPECT_EQ(date_tail_ok(" +"), 0);
    EXPECT_EQ(date_tail_ok(" UTC"), 0);
}

} // namespace
