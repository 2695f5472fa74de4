// The listing parsers as tables of lines -> entries (TZ fixed to UTC, the
// current time given), hostile names and lines, and the HTML index page.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ftp-listing-internal.h"
#include "ftp-listing.h"
#include "log_capture.h"
#include "options.h"
#include "process.h"
#include "test_data.h"
#include "url.h"

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// The zone is fixed because listings carry no time zone; tzset makes the C library pick up the
// changed TZ. Without it the expected times would hold only on machines running in UTC.
class FtpListing : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        options_set_defaults();
        opt.verbose = 0;
    }
};

// struct tm counts years from 1900 and months from 0, so 5 January 2001 is stored as 101, 0, 5.
// timegm reads the fields as UTC whatever TZ says, which keeps the expected values independent of
// the conversion being tested.
time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// Two current times for listing lines that give a time of day but no year. "Dec 24 18:00" lies in
// 2025 when seen from June 2026 and in 2026 when seen from 28 December.
const time_t june_2026 = utc(2026, 6, 15, 12);
const time_t december_2026 = utc(2026, 12, 28, 12);

// Entries are compared as text so that a failed test prints every compared field in readable form.
// size_known is not part of the text; it has a test of its own below.
std::string render(const ftp_file_entry& e) {
    // Indexed by the entry's type, so the order has to follow the values of ftp_file_type.
    static const char* kinds[] = {"file", "dir", "link", "unknown"};
    char perms[16];
    // Four octal digits, as permissions are usually written: 0644 comes out as "0644" and not as
    // 420.
    std::snprintf(perms, sizeof perms, "%04o", static_cast<unsigned>(e.perms));
    return std::string(kinds[e.type]) + " [" + e.name + "] size=" + std::to_string(e.size) +
           " t=" + std::to_string(static_cast<long long>(e.tstamp)) + " perms=" + perms +
           (e.linkto ? " -> [" + *e.linkto + "]" : "");
}

std::vector<std::string> render(const ftp_entry_list& entries) {
    std::vector<std::string> out;
    for (const ftp_file_entry& e : entries)
        out.push_back(render(e));
    return out;
}

// Builds an expected entry. size_known keeps its default, which does no harm as long as the
// entries are compared through render.
ftp_file_entry entry(ftp_file_type type, std::string name, int64_t size, time_t t, int perms,
                     std::optional<std::string> link = std::nullopt) {
    ftp_file_entry e;
    e.type = type;
    e.name = std::move(name);
    e.size = size;
    e.tstamp = t;
    e.perms = perms;
    e.linkto = std::move(link);
    return e;
}

// Lets a parser that reads a stream work on a string. The memory stream reads the caller's text in
// place, so the text must stay unchanged until the stream is closed; the "rb" mode means nothing
// is written through the const_cast.
template <typename Parse> ftp_entry_list parse_text(const std::string& text, Parse parse) {
    FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    if (text.empty())
        stream = std::tmpfile();
    ftp_entry_list entries = parse(stream);
    std::fclose(stream);
    return entries;
}

// The defaults are the usual case: permissions taken from the line and a current time in the
// middle of June 2026.
ftp_entry_list unix_parse(const std::string& text, bool implicit = false, time_t now = june_2026) {
    return parse_text(text, [&](FILE* f) { return listing_parse_unix(f, implicit, now); });
}

// An empty expected list means that the parser must skip the line without making an entry.
struct line_case {
    const char* what;
    std::string line;
    std::vector<ftp_file_entry> expected;
};

// Each line is parsed alone with CRLF added, as a server would send it. Whole lists are compared,
// so a surplus entry fails as surely as a missing one.
void expect_cases(const std::vector<line_case>& cases,
                  const std::function<ftp_entry_list(const std::string&)>& parse) {
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> expected;
        for (const ftp_file_entry& e : c.expected)
            expected.push_back(render(e));
        EXPECT_EQ(render(parse(c.line + "\r\n")), expected);
    }
}

// The month name is the anchor of a line: the size stands directly before it, the date and the
// name follow it. A second blank before the month therefore leaves the size at 0, and a line
// without a month is dropped. Without a year, a month later than the current one belongs to last
// year: seen from June 2026, "Jan 5 10:20" is 2026 but "Dec 24 18:00" is 2025. A size beyond 64
// bits becomes INT64_MAX.
TEST_F(FtpListing, UnixLines) {
    // In the permissions a lower-case s counts as execute while S and t do not, so rwsr-Sr-t is
    // 0744. Only a link is split at " -> ", and a link without a target is dropped. One trailing
    // '/' of a directory and the '*' of an executable are marks and not part of the name. The name
    // is checked after that, so "../" is refused as "..". Names that hold a slash, CR or NUL are
    // refused too; the length 35 keeps the NUL in the last line.
    const std::vector<line_case> cases = {
        {"plain file, time of day in the current year",
         "-rw-r--r--   1 user  group     1234 Jan  5 10:20 notes 2.txt",
         {entry(PLAINFILE, "notes 2.txt", 1234, utc(2026, 1, 5, 10, 20), 0644)}},
        {"directory with a year and a trailing slash",
         "drwxr-xr-x   2 user  group      512 Mar  3  2001 pub/",
         {entry(DIRECTORY, "pub", 512, utc(2001, 3, 3), 0755)}},
        {"symbolic link",
         "lrwxrwxrwx   1 root  root         7 Feb  1 12:00 bin -> usr/bin",
         {entry(SYMLINK, "bin", 7, utc(2026, 2, 1, 12), 0777, "usr/bin")}},
        {"link without target", "lrwxrwxrwx   1 root  root         7 Feb  1 12:00 bin", {}},
        {"executable mark",
         "-rwxr-xr-x   1 user  group      100 Jan  5  2001 run*",
         {entry(PLAINFILE, "run", 100, utc(2001, 1, 5), 0755)}},
        {"two blanks before the month",
         "-rw-r--r--   1 user  group     1234  Jan 5 2001 x",
         {entry(PLAINFILE, "x", 0, utc(2001, 1, 5), 0644)}},
        {"seconds in the time",
         "-rw-r--r--   1 u g 9 Jan  5 10:20:33 s",
         {entry(PLAINFILE, "s", 9, utc(2026, 1, 5, 10, 20, 33), 0644)}},
        {"trailing blanks kept",
         "-rw-r--r--   1 u g 1 Jan  5  2001 x  ",
         {entry(PLAINFILE, "x  ", 1, utc(2001, 1, 5), 0644)}},
        {"later month is last year",
         "-rw-r--r--   1 u g 1 Dec 24 18:00 xmas",
         {entry(PLAINFILE, "xmas", 1, utc(2025, 12, 24, 18), 0644)}},
        {"size over 4 GiB",
         "-rw-r--r--   1 u g 5368709120 Jan  5  2001 big.iso",
         {entry(PLAINFILE, "big.iso", 5368709120LL, utc(2001, 1, 5), 0644)}},
        {"size beyond 64 bits saturates",
         "-rw-r--r-- 1 u g 99999999999999999999999 Jan 5 2001 h",
         {entry(PLAINFILE, "h", INT64_MAX, utc(2001, 1, 5), 0644)}},
        {"year 1900",
         "-rw-r--r-- 1 u g 1 Jan  5  1900 old",
         {entry(PLAINFILE, "old", 1, utc(1900, 1, 5), 0644)}},
        {"year 3900",
         "-rw-r--r-- 1 u g 1 Jan  5  3900 future",
         {entry(PLAINFILE, "future", 1, utc(3900, 1, 5), 0644)}},
        {"two-digit year",
         "-rw-r--r-- 1 u g 1 Jan  5  99 y2k",
         {entry(PLAINFILE, "y2k", 1, utc(1999, 1, 5), 0644)}},
        {"arrow in a plain name stays",
         "-rw-r--r-- 1 u g 1 Jan  5  2001 a -> b",
         {entry(PLAINFILE, "a -> b", 1, utc(2001, 1, 5), 0644)}},
        {"unknown type",
         "crw-r--r-- 1 u g 1 Jan  5  2001 tty",
         {entry(UNKNOWN, "tty", 1, utc(2001, 1, 5), 0644)}},
        {"set-id bits",
         "-rwsr-Sr-t 1 u g 1 Jan  5  2001 suid",
         {entry(PLAINFILE, "suid", 1, utc(2001, 1, 5), 0744)}},
        {"total line", "total 42", {}},
        {"TOTAL line", "TOTAL 42", {}},
        {"blank line", "    ", {}},
        {"no month", "-rw-r--r-- 1 u g 1 Foo 5 2001 x", {}},
        {"no name", "-rw-r--r-- 1 u g 1 Jan 5 2001", {}},
        {"month first", "Jan 5 2001 x", {}},
        {"dot", "drwxr-xr-x 2 u g 512 Jan  5  2001 .", {}},
        {"dot dot", "drwxr-xr-x 2 u g 512 Jan  5  2001 ..", {}},
        {"slash in the name", "-rw-r--r-- 1 u g 1 Jan  5  2001 ../../etc/passwd", {}},
        {"inner slash", "-rw-r--r-- 1 u g 1 Jan  5  2001 a/b", {}},
        {"dot dot with a slash mark", "drwxr-xr-x 2 u g 512 Jan  5  2001 ../", {}},
        {"CR inside the name", "-rw-r--r-- 1 u g 1 Jan  5  2001 a\rDELE b", {}},
        {"NUL inside the name", std::string("-rw-r--r-- 1 u g 1 Jan  5  2001 a\0b", 35), {}},
    };
    // The lambda is needed because unix_parse has default arguments, which do not apply when a
    // function is called through std::function.
    expect_cases(cases, [](const std::string& text) { return unix_parse(text); });
}

// With implicit permissions the mode in the line is ignored: files get 0644 and directories 0755,
// even for "drwx------". The '*' then stays in the name, since the file does not count as
// executable.
TEST_F(FtpListing, UnixImplicitPermissionsAndDecember) {
    EXPECT_EQ(
        render(unix_parse("-rwxr-xr-x 1 u g 100 Jan  5  2001 run*\n", true)),
        std::vector<std::string>{render(entry(PLAINFILE, "run*", 100, utc(2001, 1, 5), 0644))});
    EXPECT_EQ(render(unix_parse("drwx------ 1 u g 0 Jan  5  2001 d\n", true)),
              std::vector<std::string>{render(entry(DIRECTORY, "d", 0, utc(2001, 1, 5), 0755))});
    // The same line as in the table above, read in late December: the month is no longer ahead of
    // the current one, so the year stays 2026.
    EXPECT_EQ(
        render(unix_parse("-rw-r--r-- 1 u g 1 Dec 24 18:00 xmas\n", false, december_2026)),
        std::vector<std::string>{render(entry(PLAINFILE, "xmas", 1, utc(2026, 12, 24, 18), 0644))});
}

TEST_F(FtpListing, HostileLinesAreSkippedAndTheRestParsed) {
    vrelt_test::log_capture log;
    // The fixture silences messages; this test needs the notices about skipped lines.
    opt.verbose = 1;
    // The middle line has 102400 bytes, over the 65536 allowed. The "second" entry shows that the
    // parser drops that line as a whole and takes up again at the next one, without reading its
    // tail as a new line.
    std::string text = "-rw-r--r-- 1 u g 1 Jan  5  2001 first\n" + std::string(100 * 1024, 'x') +
                       "\n-rw-r--r-- 1 u g 2 Jan  5  2001 ../escape\n"
                       "-rw-r--r-- 1 u g 3 Jan  5  2001 second\n";
    ftp_entry_list entries = unix_parse(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "first");
    EXPECT_EQ(entries[1].name, "second");
    // Both kinds of skipped line must leave a notice, and the one for the name quotes what the
    // server sent.
    EXPECT_NE(log.text().find("Skipping a listing line longer than 65536 bytes.\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("Skipping listing entry with unsafe name `../escape'.\n"),
              std::string::npos);
}

// A Windows NT line in the classic layout: the date and time, then `field`
// ending at column 38 and the name from column 39.
std::string nt_line(const std::string& head, const std::string& field, const std::string& name) {
    std::string line = head;
    // Fills the gap so that head, blanks and field make 38 characters: a head of 17 and the size
    // "1" get 20 blanks. Head and field together must not exceed 38, because the subtraction is
    // unsigned and would wrap to a huge count.
    line += std::string(38 - head.size() - field.size(), ' ') + field + " " + name;
    return line;
}

// Two-digit years up to 70 fall in the 2000s and later ones in the 1900s: 70 is 2070, 71 is 1971.
// On the 12-hour clock 12:05AM is 00:05 and 12:05PM stays 12:05, while a time without AM or PM is
// taken as 24-hour. Such listings carry no permissions, so files get 0644 and directories 0755.
TEST_F(FtpListing, WindowsNtLines) {
    // The first rows vary the spacing: a four-digit year or single blanks move the fields away
    // from their usual columns, and the entry must come out the same. In the classic layout inner
    // and trailing blanks belong to the name. Month 0 is read as January instead of losing the
    // entry, but a date without a year, a missing name, "." and "..", or a name with a slash drops
    // the line.
    const std::vector<line_case> cases = {
        {"directory",
         "01-05-01  10:20PM       <DIR>          pub",
         {entry(DIRECTORY, "pub", 0, utc(2001, 1, 5, 22, 20), 0755)}},
        {"file with blanks, just after midnight",
         "12-31-99  12:05AM                 1234 a b.txt",
         {entry(PLAINFILE, "a b.txt", 1234, utc(1999, 12, 31, 0, 5), 0644)}},
        {"four-digit year moves every column",
         "02-03-2004  01:30PM                    5 four.txt",
         {entry(PLAINFILE, "four.txt", 5, utc(2004, 2, 3, 13, 30), 0644)}},
        {"four-digit year, directory",
         "02-03-2004  01:30PM       <DIR>          docs",
         {entry(DIRECTORY, "docs", 0, utc(2004, 2, 3, 13, 30), 0755)}},
        {"single blanks between the fields",
         "02-03-04 01:30PM 5 a b.txt",
         {entry(PLAINFILE, "a b.txt", 5, utc(2004, 2, 3, 13, 30), 0644)}},
        {"single blanks, directory",
         "02-03-04 01:30AM <DIR> d",
         {entry(DIRECTORY, "d", 0, utc(2004, 2, 3, 1, 30), 0755)}},
        {"24-hour clock",
         "02-03-2004  13:30  5 x",
         {entry(PLAINFILE, "x", 5, utc(2004, 2, 3, 13, 30), 0644)}},
        {"inner and trailing blanks of the name kept",
         nt_line("03-01-05  01:30AM", "1", "a  b  "),
         {entry(PLAINFILE, "a  b  ", 1, utc(2005, 3, 1, 1, 30), 0644)}},
        {"signed size is unknown",
         nt_line("03-01-05  01:30AM", "-1", "neg"),
         {entry(PLAINFILE, "neg", 0, utc(2005, 3, 1, 1, 30), 0644)}},
        {"noon",
         nt_line("03-01-05  12:05PM", "1", "n"),
         {entry(PLAINFILE, "n", 1, utc(2005, 3, 1, 12, 5), 0644)}},
        {"afternoon",
         nt_line("03-01-05  01:30PM", "1", "n"),
         {entry(PLAINFILE, "n", 1, utc(2005, 3, 1, 13, 30), 0644)}},
        {"year 70",
         nt_line("03-01-70  01:30AM", "1", "n"),
         {entry(PLAINFILE, "n", 1, utc(2070, 3, 1, 1, 30), 0644)}},
        {"year 71",
         nt_line("03-01-71  01:30AM", "1", "n"),
         {entry(PLAINFILE, "n", 1, utc(1971, 3, 1, 1, 30), 0644)}},
        {"month 0 is January",
         nt_line("00-01-05  01:30AM", "1", "n"),
         {entry(PLAINFILE, "n", 1, utc(2005, 1, 1, 1, 30), 0644)}},
        {"size over 4 GiB",
         nt_line("03-01-05  01:30AM", "5368709120", "big"),
         {entry(PLAINFILE, "big", 5368709120LL, utc(2005, 3, 1, 1, 30), 0644)}},
        {"no name", nt_line("03-01-05  01:30AM", "1", ""), {}},
        {"no year", "03-01  01:30AM  1 n", {}},
        {"dot", nt_line("03-01-05  01:30AM", "<DIR>", "."), {}},
        {"dot dot", nt_line("03-01-05  01:30AM", "<DIR>", ".."), {}},
        {"slash", nt_line("03-01-05  01:30AM", "1", "..\\../x/y"), {}},
        {"fields run out", "03-01-05" + std::string(40, ' '), {}},
    };
    // No current time is passed here, unlike for Unix listings, since these dates always have to
    // include the year.
    expect_cases(cases, [](const std::string& text) {
        return parse_text(text, [](FILE* f) { return listing_parse_winnt(f); });
    });
}

// Time-stamping compares only a size the listing wrote as a plain number: a
// grouped or signed size is unknown (and no part of it is read as the size),
// which a size of 0 is not.
TEST_F(FtpListing, SizeKnownOnlyWhenWrittenAsANumber) {
    // The nt flag chooses the parser. The known flag tells an empty file, whose size is a real 0,
    // from a size that could not be read and is reported as 0 too.
    struct size_case {
        const char* what;
        std::string line;
        bool nt;
        bool known;
        int64_t size;
    };
    // The refused sizes would look believable if read in part: "1,234" could pass for 234, "12K"
    // for 12, and the group name "g2" for a size of 2. In each case the size must stay unknown.
    const std::vector<size_case> cases = {
        {"NT plain number", nt_line("03-01-05  01:30AM", "1234", "f"), true, true, 1234},
        {"NT empty file", nt_line("03-01-05  01:30AM", "0", "f"), true, true, 0},
        {"NT grouped digits", nt_line("03-01-05  01:30AM", "1,234", "f"), true, false, 0},
        {"NT signed size", nt_line("03-01-05  01:30AM", "-1", "f"), true, false, 0},
        {"Unix plain number", "-rw-r--r-- 1 u g 1234 Jan  5  2001 f", false, true, 1234},
        {"Unix empty file", "-rw-r--r-- 1 u g 0 Jan  5  2001 f", false, true, 0},
        {"Unix two blanks before the month", "-rw-r--r-- 1 u g 1234  Jan 5 2001 f", false, false,
         0},
        {"Unix grouped digits", "-rw-r--r-- 1 u g 1,234 Jan  5  2001 f", false, false, 0},
        {"Unix grouped with a dot", "-rw-r--r-- 1 u g 1.234.567 Jan  5  2001 f", false, false, 0},
        {"Unix signed size", "-rw-r--r-- 1 u g -1 Jan  5  2001 f", false, false, 0},
        {"Unix size with a unit", "-rw-r--r-- 1 u g 12K Jan  5  2001 f", false, false, 0},
        {"Unix group name ending in digits", "-rw-r--r-- 1 u g2 Jan  5  2001 f", false, false, 0},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = c.line + "\r\n";
        ftp_entry_list entries =
            c.nt ? parse_text(text, [](FILE* f) { return listing_parse_winnt(f); })
                 : unix_parse(text);
        // An unreadable size does not cost the entry itself. The assertion also guards the access
        // to the first element below.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].size_known, c.known);
        EXPECT_EQ(entries[0].size, c.size);
    }
}

// Puts the usual heading before the entries: an empty line, the directory line and another empty
// line. These empty lines must not end the listing, whereas one after the first entry does.
ftp_entry_list vms_parse(const std::string& body) {
    std::string text = "\r\nDirectory ANONYMOUS_ROOT:[000000]\r\n\r\n" + body;
    return parse_text(text, [](FILE* f) { return listing_parse_vms(f); });
}

// The version after ';' is cut off, and the "2/3" field is not used as a size, so the size stays
// 0. Only an upper-case ".DIR" marks a directory, and it is removed from the name; "...DIR" thus
// becomes ".." and is refused. Of the four protection groups the first has no Unix counterpart:
// (RWED,RWED,RE,R) gives 0754, and an empty last group gives 0750.
TEST_F(FtpListing, VmsEntries) {
    // A long name may stand alone with its other fields on the next line; if that line is missing
    // or blank, the name is dropped and the list ends. An entry that breaks off after the day is
    // dropped too, but parsing goes on with the next line. An unknown month is read as January,
    // while missing protection drops the entry.
    const std::vector<line_case> cases = {
        {"file",
         "README.TXT;3   2/3   12-JAN-2001 10:20:30  [SYSTEM]  (RWED,RWED,RE,R)",
         {entry(PLAINFILE, "README.TXT", 0, utc(2001, 1, 12, 10, 20, 30), 0754)}},
        {"directory",
         "PUB.DIR;1   1/3   12-JAN-2001 10:20:30  [SYSTEM]  (RWED,RWED,RE,RE)",
         {entry(DIRECTORY, "PUB", 0, utc(2001, 1, 12, 10, 20, 30), 0755)}},
        {"empty world group",
         "A.B;1   1/3   12-JAN-2001 10:20:30  [SYSTEM]  (RWED,RWED,RE,)",
         {entry(PLAINFILE, "A.B", 0, utc(2001, 1, 12, 10, 20, 30), 0750)}},
        {"unknown month",
         "A.B;1   1/3   12-XYZ-2001 10:20:30  [SYSTEM]  (RWED,RWED,RE,R)",
         {entry(PLAINFILE, "A.B", 0, utc(2001, 1, 12, 10, 20, 30), 0754)}},
        {"lower-case .dir is a file",
         "A.dir;1 1/3 12-JAN-2001 10:20 [S] (RWED,RWED,RE,R)",
         {entry(PLAINFILE, "A.dir", 0, utc(2001, 1, 12, 10, 20), 0754)}},
        {"name on its own line",
         "A_VERY_LONG_FILE_NAME_INDEED.TXT;1\r\n   2/3   12-JAN-2001 10:20:30  [SYSTEM]  "
         "(RWED,RWED,RE,R)",
         {entry(PLAINFILE, "A_VERY_LONG_FILE_NAME_INDEED.TXT", 0, utc(2001, 1, 12, 10, 20, 30),
                0754)}},
        {"ends after the day, next line parsed",
         "A.B;1 1/3 12\r\nC.D;1 1/3 13-FEB-2001 01:02:03 [S] (RWED,RWED,RE,R)",
         {entry(PLAINFILE, "C.D", 0, utc(2001, 2, 13, 1, 2, 3), 0754)}},
        {"no protection", "A.B;1 1/3 12-JAN-2001 10:20:30 [SYSTEM]", {}},
        {"empty line ends the list",
         "A.B;1 1/3 12-JAN-2001 10:20:30 [S] (RWED,RWED,RE,R)\r\n\r\nC.D;1 1/3 12-JAN-2001 "
         "10:20:30 "
         "[S] (RWED,RWED,RE,R)",
         {entry(PLAINFILE, "A.B", 0, utc(2001, 1, 12, 10, 20, 30), 0754)}},
        {"continuation line missing", "A_LONG_NAME.TXT;1", {}},
        {"continuation line of blanks ends the list",
         "A_LONG_NAME.TXT;1\r\n    \r\nC.D;1 1/3 13-FEB-2001 01:02:03 [S] (RWED,RWED,RE,R)",
         {}},
        {"dot dot directory", "...DIR;1 1/3 12-JAN-2001 10:20:30 [S] (RWED,RWED,RE,R)", {}},
        {"slash in the name", "A/B.TXT;1 1/3 12-JAN-2001 10:20:30 [S] (RWED,RWED,RE,R)", {}},
    };
    // vms_parse takes just the text, so it can be passed as it is, without a lambda.
    expect_cases(cases, vms_parse);
}

// The string holds the groups after the first one. R, W and E stand for 4, 2 and 1 and D adds
// nothing, so "RWED,RE,R" is 7, 5, 4.
TEST_F(FtpListing, VmsProtectionAndRwx) {
    EXPECT_EQ(mode_from_vms_protection("RWED,RE,R"), 0754);
    // Empty groups add no bits and only the last three count, so a long row of commas before
    // "RWED" still gives plain 07.
    EXPECT_EQ(mode_from_vms_protection(",,,,,,,,,,,,,,,,,,,,,,,,,,,,RWED"), 07);
    EXPECT_EQ(mode_from_rwx("rwxr-x---"), 0750);
    // A string too short for three groups gives no permissions at all, not those of the part that
    // is there.
    EXPECT_EQ(mode_from_rwx("rwx"), 0);
}

// The line is changed in place and its new length returned. A tab becomes one blank, so "a\tb"
// keeps its length of 3.
TEST_F(FtpListing, TidyRemovesOneLineEndAndTabs) {
    std::string line = "a\tb\r\n";
    EXPECT_EQ(listing_line_tidy(line), 3u);
    EXPECT_EQ(line, "a b");
    // Only one CR goes with the LF. The other stays in the line, where the name check can still
    // see it.
    line = "\r\r\n";
    EXPECT_EQ(listing_line_tidy(line), 1u);
}

// For the functions that take a path: each test gets a temporary directory and the name of a
// listing file in it, which does not exist until the test creates it.
class ListingFile : public FtpListing {
  protected:
    void SetUp() override {
        // The override replaces the base version, so the time zone and the options are set up only
        // if it is called here.
        FtpListing::SetUp();
        dir_ = tmp_.path();
        path_ = dir_ + "/.listing";
    }
    // Replaces the whole listing, so a test can try several texts under the same path.
    void write(const std::string& text) { vrelt_test::write_file(path_, text); }
    scoped_temp_dir tmp_;
    std::string dir_, path_;
};

// A Windows server may also send Unix-style listings, so the content has a say as well as the
// server kind. The lines used here carry a year, because listing_parse is given no current time.
TEST_F(ListingFile, ServerKindChoosesTheParser) {
    write("01-05-01  10:20PM       <DIR>          pub\r\n");
    EXPECT_EQ(render(listing_parse(path_, SYST_WINDOWS_NT)),
              std::vector<std::string>{
                  render(entry(DIRECTORY, "pub", 0, utc(2001, 1, 5, 22, 20), 0755))});
    write("drwx------ 1 u g 0 Jan  5  2001 d\r\n");
    // A Unix line from a Windows server is read with implicit permissions: "drwx------" gives 0755
    // here but 0700 below, where the server is known to be Unix.
    EXPECT_EQ(render(listing_parse(path_, SYST_WINDOWS_NT)),
              std::vector<std::string>{render(entry(DIRECTORY, "d", 0, utc(2001, 1, 5), 0755))});
    EXPECT_EQ(render(listing_parse(path_, SYST_UNIX)),
              std::vector<std::string>{render(entry(DIRECTORY, "d", 0, utc(2001, 1, 5), 0700))});
    vrelt_test::log_capture log;
    // An unknown kind of server falls back to the Unix parser. The notice appears although verbose
    // is 0.
    EXPECT_EQ(listing_parse(path_, SYST_OTHER).size(), 1u);
    EXPECT_EQ(log.text(), "Unsupported listing type, trying Unix listing parser.\n");
}

// The link points to a listing that would parse well, so an empty result can only mean that the
// link was not followed.
TEST_F(ListingFile, SymbolicLinkIsNotFollowed) {
    vrelt_test::write_file(dir_ + "/elsewhere", "drwx------ 1 u g 0 Jan  5  2001 d\r\n");
    std::filesystem::create_symlink(dir_ + "/elsewhere", path_);
    vrelt_test::log_capture log;
    EXPECT_TRUE(listing_parse(path_, SYST_UNIX).empty());
    EXPECT_NE(log.text().find(path_ + ": "), std::string::npos);
}

// Uses EXPECT because the ASSERT macros need a function that returns void.
url_record directory_url(const std::string& text) {
    url_record u;
    EXPECT_EQ(parseurl(text, u, false), URLOK);
    return u;
}

// The entries cover each file type, a time of -1 for "time unknown" and a time in the hour after
// midnight, which is shown as a date alone.
TEST_F(ListingFile, HtmlIndexPage) {
    ftp_entry_list entries = {
        entry(PLAINFILE, "a.txt", 1234, utc(2001, 1, 5, 10, 20), 0644),
        entry(PLAINFILE, "b&<c d\".txt", 5, utc(2001, 1, 5, 0, 30), 0644),
        entry(DIRECTORY, "src", 0, -1, 0755),
        entry(SYMLINK, "l", 0, utc(2001, 1, 5, 10, 20), 0777, "<t>"),
        entry(UNKNOWN, "u", 0, utc(2001, 1, 5, 10, 20), 0),
    };
    // The links name the user but leave out the password from the address, since the page may be
    // kept or passed on. A name is written in two ways: percent-encoded in the address and
    // HTML-escaped in the text, so a blank is %20 in one and &#32; in the other. Link targets are
    // escaped as well. Sizes are shown for plain files only, with grouped digits, and directories
    // get a '/' at the end.
    EXPECT_EQ(listing_html_index(directory_url("ftp://anonymous:secret@h/pub/"), entries),
              R"(<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<html>
<head>
<title>Index of /pub on h:21</title>
</head>
<body>
<h1>Index of /pub on h:21</h1>
<hr>
<pre>
  2001 Jan 05 10:20  File        <a href="ftp://anonymous@h:21/pub/a.txt">a.txt</a>  (1,234 bytes)
  2001 Jan 05        File        <a href="ftp://anonymous@h:21/pub/b%26%3Cc%20d%22.txt">b&amp;&lt;c&#32;d&quot;.txt</a>  (5 bytes)
  time unknown       Directory   <a href="ftp://anonymous@h:21/pub/src/">src/</a> 
  2001 Jan 05 10:20  Link        <a href="ftp://anonymous@h:21/pub/l">l</a> -> &lt;t&gt;
  2001 Jan 05 10:20  Not sure    <a href="ftp://anonymous@h:21/pub/u">u</a> 
</pre>
</body>
</html>
)");
}

TEST_F(ListingFile, HtmlIndexAddresses) {
    ftp_entry_list one = {entry(PLAINFILE, "x", 1, -1, 0644)};
    // For the root directory the address must have a single '/' between port and name, and a port
    // other than 21 is kept.
    std::string root = listing_html_index(directory_url("ftp://h:2121/"), one);
    EXPECT_NE(root.find("<a href=\"ftp://h:2121/x\">"), std::string::npos) << root;
    // An absolute directory: its leading '/' must not read as the root separator.
    url_record absolute = directory_url("ftp://h/x/");
    // The directory is set by hand to get a leading '/' into the field itself. In the address it
    // becomes %2F, giving "/%2Fetc/a%20b/x"; the title shows it unencoded as "//etc".
    absolute.dir = "/etc/a b";
    std::string page = listing_html_index(absolute, one);
    EXPECT_NE(page.find("<a href=\"ftp://h:21/%2Fetc/a%20b/x\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<title>Index of //etc/a&#32;b on h:21</title>"), std::string::npos);
}

// An empty directory still gets a page, and the file must hold exactly what listing_html_index
// returns.
TEST_F(ListingFile, HtmlIndexFileAndFailures) {
    ftp_entry_list none;
    url_record u = directory_url("ftp://h/pub/");
    std::string index = dir_ + "/index.html";
    EXPECT_EQ(listing_write_html_index(index, u, none), RC_FTP_OK);
    EXPECT_EQ(vrelt_test::read_file(index), listing_html_index(u, none));

    vrelt_test::log_capture log;
    // The parent directory does not exist; it is not created, and the failure is reported as one
    // of opening.
    EXPECT_EQ(listing_write_html_index(dir_ + "/missing/index.html", u, none), RC_FILE_OPEN_ERROR);
    // The target of this link does not exist. An open that followed the link would create it,
    // which is why its absence is checked as well as the status.
    std::filesystem::create_symlink(dir_ + "/target", dir_ + "/link.html");
    EXPECT_EQ(listing_write_html_index(dir_ + "/link.html", u, none), RC_FILE_OPEN_ERROR);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/target"));
    // On Linux this device can be opened but fails each write with "No space left on device", so
    // it tells a write error from an open error without filling a disk. Systems that lack it skip
    // the check.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_EQ(listing_write_html_index("/dev/full", u, none), RC_FILE_WRITE_ERROR);
        EXPECT_NE(log.text().find("/dev/full: No space left on device\n"), std::string::npos);
    }
}

} // namespace
