// The cookie store: Set-Cookie parsing, the domain and path checks, the
// Cookie header of a request and the cookie file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cookies-internal.h"
#include "log.h"
#include "log_capture.h"
#include "options.h"
#include "test_data.h"
#include "url.h"

namespace fs = std::filesystem;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

using vrelt_test::log_capture;
using vrelt_test::read_file;
using vrelt_test::repeated;
using vrelt_test::write_file;

// Only the scheme, host, port and path are set; the rest of the record keeps its defaults. The
// path is taken as given, so a query such as "?q=1" stays part of it. The port is narrowed to 16
// bits, which holds values up to 65535.
url_record document(const std::string& host, int port, const std::string& path) {
    url_record u;
    u.proto = url_scheme::http;
    u.host = host;
    u.port = static_cast<uint16_t>(port);
    u.path = path;
    return u;
}

// Sets a cookie as a response from the document would.
void respond(const url_record& u, const std::string& set_cookie) {
    // The handler is expected to return 1 even when the cookie is refused or dropped, as the tests
    // for faked domains come through here too. The result therefore says nothing about storing;
    // look at store_contents() for that. The cast is needed because the handler takes a non-const
    // pointer.
    EXPECT_EQ(set_cookie_header_handler(set_cookie, const_cast<url_record*>(&u)), 1);
}

// Builds a cookie without going through the parser or the domain and path checks, so a test can
// store what a response could not, such as one for the domain ".d". The fields not set here keep
// what cookie_new() gives; a test that wants the cookie saved must set permanent and expiry
// itself.
std::unique_ptr<cookie> make_cookie(const std::string& domain, int port, const std::string& path,
                                    const std::string& name, const std::string& value) {
    auto c = cookie_new();
    c->domain = domain;
    c->port = port;
    c->path = path;
    c->name = name;
    c->value = value;
    return c;
}

// Every cookie of the store as "key path name=value", chains in table order.
std::vector<std::string> store_contents() {
    std::vector<std::string> out;
    // The table pointer is null after cookies_free_all(), so a store that was just cleared reads
    // as an empty list instead of being dereferenced.
    if (!cookie_table) {
        return out;
    }
    // The walk goes on to the next key after the callback returns false; tests that expect cookies
    // of several hosts in the list depend on that.
    hashtab_each(*cookie_table, [&](const std::string& key, std::unique_ptr<cookie>& first) {
        // Each cookie owns its successor through next, so the walk uses a plain pointer and takes
        // nothing out of the chain.
        for (const cookie* c = first.get(); c; c = c->next.get()) {
            out.push_back(key + " " + c->path + " " + c->name + "=" + c->value);
        }
        return false;
    });
    return out;
}

// A request counts as plain, not SSL, unless the test says otherwise, so secure cookies are left
// out by default.
std::optional<std::string> header_for(const std::string& host, int port, const std::string& path,
                                      bool secure = false) {
    return cookie_header_build(host, port, path, secure);
}

// The store, the options and cookies_now are shared by the whole test process. Clearing them
// before each test keeps one test's cookies and settings out of the next, whichever order the
// tests run in.
class CookieStore : public ::testing::Test {
  protected:
    void SetUp() override {
        cookies_free_all();
        opt.quiet = 0;
        opt.debug = 0;
        // A Max-Age is added to cookies_now, not to a fresh clock reading, so this has to be
        // current before a test sets cookies with a lifetime.
        cookies_now = std::time(nullptr);
    }
    void TearDown() override { cookies_free_all(); }
};

// Gives each test a directory of its own on top of the empty store, so that a test can check the
// full list of files a save leaves behind.
class CookieFile : public CookieStore {
  protected:
    void SetUp() override {
        CookieStore::SetUp();
        // This must be a writable array and not a pointer to a literal, since mkdtemp puts the
        // chosen name over the X's in place.
        char pattern[] = "/tmp/cookies-test-XXXXXX";
        // If this fails, the test body is skipped but TearDown still runs; dir_ is then empty and
        // removing it does nothing.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        CookieStore::TearDown();
        std::error_code ec;
        // With an error code passed, a failed removal is ignored instead of throwing out of
        // TearDown.
        fs::remove_all(dir_, ec);
    }
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list. A temporary file left by a save would show up here as an extra name.
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
};

// ---------------------------------------------------------------- parsing

enum class expiry_kind { never, past, exact, far_future };

// One row of the parser table: a header and what must come out of it. Rows are filled by position
// and the defaults describe a plain session cookie, so {"a=b", true, "a", "b"} is complete. A new
// field belongs at the end, or the later values of the existing rows would shift.
struct parse_case {
    const char* header;
    bool ok;
    const char* name = "";
    const char* value = "";
    const char* domain = "";
    const char* path = "";
    int secure = 0;
    int permanent = 0;
    // Tells a request to delete from a date that merely lies in the past. Max-Age=0 and a past
    // Expires date set it, while max-age=-5 gives a past expiry with this still 0.
    int discard = 0;
    expiry_kind expiry = expiry_kind::never;
    time_t exact = 0;      // expected expiry (exact), or seconds after now
    bool relative = false; // exact is relative to cookies_now
    // Text to be found somewhere in the log, not the whole log, so a row may name just the field.
    // Null skips the check; rows that must parse are held to an empty log anyway.
    const char* message = nullptr;
};

// googletest finds this by argument type and uses it to show a failing row. Without it the struct
// would be dumped as raw bytes. Going through std::string prints control bytes as escapes instead
// of sending them to the terminal.
void PrintTo(const parse_case& p, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(p.header));
}

// Makes a row that expects no cookie. The message sits last in the struct, so it is set by name
// here rather than by filling in each field before it.
parse_case refused(const char* header, const char* message) {
    parse_case p{header, false};
    p.message = message;
    return p;
}

class SetCookieParse : public ::testing::TestWithParam<parse_case> {};

// The log is checked first, for refused and accepted rows alike. A refused row stops after the
// null check, since there is no cookie whose fields could be compared.
TEST_P(SetCookieParse, GivesCookieOrRefusal) {
    const parse_case& p = GetParam();
    log_capture log;
    opt.quiet = 0;
    // This suite does not use the CookieStore fixture, so it sets the clock itself. The same value
    // serves the parser and the check below: for max-age=60 the expected expiry is exactly
    // cookies_now + 60, however long the test takes.
    cookies_now = std::time(nullptr);
    auto c = set_cookie_parse(p.header);
    if (p.message) {
        EXPECT_NE(log.text().find(p.message), std::string::npos) << log.text();
    }
    if (!p.ok) {
        EXPECT_EQ(c, nullptr);
        return;
    }
    // Fatal on purpose: the checks that follow dereference the cookie.
    ASSERT_NE(c, nullptr) << log.text();
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(c->name, p.name);
    EXPECT_EQ(c->value, p.value);
    EXPECT_EQ(c->domain, p.domain);
    EXPECT_EQ(c->path, p.path);
    EXPECT_EQ(c->secure, p.secure);
    EXPECT_EQ(c->permanent, p.permanent);
    EXPECT_EQ(c->discard_requested, p.discard);
    switch (p.expiry) {
    case expiry_kind::never:
        EXPECT_EQ(c->expiry, COOKIE_EXPIRY_NEVER);
        break;
    case expiry_kind::past:
        // Just the side of now is checked, because for input such as max-age=-1e300 the number the
        // parser settles on is its own choice.
        EXPECT_LT(c->expiry, cookies_now);
        break;
    case expiry_kind::exact:
        // For Max-Age rows the exact field is an offset from cookies_now; for Expires rows it is
        // the absolute time, which must not depend on when the test runs.
        EXPECT_EQ(c->expiry, p.relative ? cookies_now + p.exact : p.exact);
        break;
    case expiry_kind::far_future:
        // Beyond 2106, where a 32-bit time would have wrapped.
        EXPECT_GT(c->expiry, time_t{4294967296});
        break;
    }
}

constexpr time_t nov_1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// This is above 2147483647, the largest signed 32-bit value, so the rows that use it also show
// that a date is not cut to 32 bits on its way through the parser.
constexpr time_t nov_2094 = 3939871777; // Sat, 06 Nov 2094 08:49:37 GMT

// After the header the columns are ok, name, value, domain, path, secure, permanent, discard,
// expiry kind, exact, relative. So "a=b; Max-Age=0" expects permanent 1, discard 1 and an expiry
// of cookies_now + 0, and 60.9 is cut to 60. An Expires date that cannot be read is ignored and
// leaves a session cookie, while a Max-Age that is no number refuses the whole cookie. Of two
// Domain attributes the later one counts.
INSTANTIATE_TEST_SUITE_P(
    Values, SetCookieParse,
    ::testing::Values(
        parse_case{"a=b", true, "a", "b"}, parse_case{"a=b;", true, "a", "b"},
        parse_case{"  a=b", true, "a", "b"}, parse_case{"a=", true, "a", ""},
        parse_case{"a=\"\"", true, "a", ""}, parse_case{"a=\"x;y\"", true, "a", "x;y"},
        parse_case{"a=\"x = y\" ; path=/", true, "a", "x = y", "", "/"},
        parse_case{"a = b c ;", true, "a", "b c"}, parse_case{"a=b=c", true, "a", "b=c"},
        // Premature ends.
        refused("a=b; ", "premature end of string.\n"), refused("", "premature end of string.\n"),
        refused("   ", "premature end of string.\n"),
        refused("a=\"xyz", "premature end of string.\n"),
        // Refused pairs and syntax errors.
        // Each message is a line of its own; a control byte is shown as \xNN,
        // the end of the text as \x00.
        refused("a", "Error in Set-Cookie, field `a'\nSyntax error in Set-Cookie at "
                     "character `\\x00'.\n"),
        refused("a;", "Error in Set-Cookie, field `a'\nSyntax error in Set-Cookie at "
                      "character `;'.\n"),
        refused("a=b; \x01", "Syntax error in Set-Cookie at character `\\x01'.\n"),
        refused("a=b; \x7f", "Syntax error in Set-Cookie at character `\\x7F'.\n"),
        refused("a\x1b[2J=b", "Syntax error in Set-Cookie at character `\\x1B'.\n"),
        refused("a=b; x\x08=c", "Syntax error in Set-Cookie at character `\\x08'.\n"),
        refused("a=b; path=/x\ty", "Error in Set-Cookie, field `path'\nSyntax error"),
        refused(",a=b", "Syntax error in Set-Cookie at character `,'.\n"),
        refused("a\"=b", "Syntax error in Set-Cookie at character `\"'.\n"),
        refused("a=\"x\" y", "Syntax error in Set-Cookie at character `y'"),
        refused("a b=c", "Syntax error in Set-Cookie at character `b'"),
        refused("a=b;;", "Syntax error in Set-Cookie at character `;'"),
        // Attributes.
        parse_case{"a=b; Secure", true, "a", "b", "", "", 1},
        parse_case{"a=b; SECURE=no", true, "a", "b", "", "", 1},
        parse_case{"a=b; Comment=x; Version=1; HttpOnly", true, "a", "b"},
        parse_case{"a=b; Domain=.x.y; Path=/p", true, "a", "b", ".x.y", "/p"},
        parse_case{"a=b; domain=.a.b; DOMAIN=.c.d", true, "a", "b", ".c.d"},
        refused("a=b; path=", "Error in Set-Cookie, field `path'"),
        refused("a=b; domain=", "Error in Set-Cookie, field `domain'"),
        refused("a=b; domain", "Error in Set-Cookie, field `domain'"),
        parse_case{"a=b; domains=", true, "a", "b"},
        // Max-Age.
        refused("a=b; max-age=-1", "field `max-age'"), refused("a=b; max-age=x", "field `max-age'"),
        refused("a=b; max-age=", "field `max-age'"), refused("a=b; max-age=nan", "field `max-age'"),
        parse_case{"a=b; Max-Age=0", true, "a", "b", "", "", 0, 1, 1, expiry_kind::exact, 0, true},
        parse_case{"a=b; max-age=60", true, "a", "b", "", "", 0, 1, 0, expiry_kind::exact, 60,
                   true},
        parse_case{"a=b; max-age=60.9", true, "a", "b", "", "", 0, 1, 0, expiry_kind::exact, 60,
                   true},
        parse_case{"a=b; max-age=-5", true, "a", "b", "", "", 0, 1, 0, expiry_kind::past},
        parse_case{"a=b; max-age=1e300", true, "a", "b", "", "", 0, 1, 0, expiry_kind::far_future},
        parse_case{"a=b; max-age=inf", true, "a", "b", "", "", 0, 1, 0, expiry_kind::far_future},
        parse_case{"a=b; max-age=-1e300", true, "a", "b", "", "", 0, 1, 0, expiry_kind::past},
        parse_case{"a=b; max-age=5000000000", true, "a", "b", "", "", 0, 1, 0, expiry_kind::exact,
                   5000000000, true},
        // Expires, in each date form, in the past, far ahead and unreadable.
        parse_case{"a=b; expires=Sun, 06 Nov 1994 08:49:37 GMT", true, "a", "b", "", "", 0, 1, 1,
                   expiry_kind::exact, nov_1994},
        parse_case{"a=b; Expires=Sunday, 06-Nov-94 08:49:37 GMT", true, "a", "b", "", "", 0, 1, 1,
                   expiry_kind::exact, nov_1994},
        parse_case{"a=b; expires=Sun, 06-Nov-1994 08:49:37 GMT", true, "a", "b", "", "", 0, 1, 1,
                   expiry_kind::exact, nov_1994},
        parse_case{"a=b; expires=Sun Nov  6 08:49:37 1994", true, "a", "b", "", "", 0, 1, 1,
                   expiry_kind::exact, nov_1994},
        parse_case{"a=b; expires=Sat, 06-Nov-2094 08:49:37 GMT; path=/", true, "a", "b", "", "/", 0,
                   1, 0, expiry_kind::exact, nov_2094},
        parse_case{"a=b; expires=Thu, 01 Jan 1850 00:00:00 GMT", true, "a", "b", "", "", 0, 1, 1,
                   expiry_kind::past},
        // The second before the epoch is a date in the past: the cookie is deleted.
        parse_case{"a=b; expires=Wed, 31 Dec 1969 23:59:59 GMT", true, "a", "b", "", "", 0, 1, 1,
                   expiry_kind::exact, -1},
        // Names in full, and the old cookie form with a two-digit year.
        parse_case{"a=b; expires=Sunday, 06 November 1994 08:49:37 GMT", true, "a", "b", "", "", 0,
                   1, 1, expiry_kind::exact, nov_1994},
        parse_case{"a=b; expires=Thu, 01-Jan-70 00:00:01 GMT", true, "a", "b", "", "", 0, 1, 1,
                   expiry_kind::exact, 1},
        parse_case{"a=b; expires=Saturday, 06-Nov-2094 08:49:37 GMT", true, "a", "b", "", "", 0, 1,
                   0, expiry_kind::exact, nov_2094},
        parse_case{"a=b; expires=tomorrow", true, "a", "b"},
        parse_case{"a=b; expires=Sun, 06 Nov 1994 08:49:37 EST", true, "a", "b"},
        refused("a=b; expires=", "field `expires'"),
        // A delete request is not undone by a later attribute.
        parse_case{"a=b; max-age=0; max-age=60", true, "a", "b", "", "", 0, 1, 1,
                   expiry_kind::exact, 60, true},
        // Control bytes: a continued header line brings CR LF; others too.
        refused("a=b\r\n c", "Error in Set-Cookie, field `a'"),
        refused("a=\"x\r\n.evil.example:80\tFALSE\t/\tFALSE\t9999999999\tsid\tforged\"",
                "Error in Set-Cookie, field `a'"),
        refused("a=b\x01", "field `a'"), refused("a=b\x7f", "field `a'"),
        refused("a=b; path=/x\ty", "field `path'"),
        // A blank is no control byte: the path and domain checks deal with it.
        parse_case{"a=b; path=\"/x y\"; domain=\"a b.c\"", true, "a", "b", "a b.c", "/x y"},
        refused("a=b; domain=\".x.y\r\nz\"", "field `domain'"),
        refused("a\x01=b", "Syntax error in Set-Cookie at character `\\x01'.\n"),
        // Tabs and other blanks around the pairs are blanks like spaces.
        parse_case{"\ta\t=\tb c\t;\vpath=/q\f", true, "a", "b c", "", "/q"},
        // A tab is a control byte too, also inside a quoted value.
        refused("a=\"x\ty\"", "field `a'")));

// ---------------------------------------------------------------- checks

TEST(IsDottedQuad, Table) {
    struct {
        const char* text;
        int expected;
    } cases[] = {{"1.2.3.4", 1},   {"10.0.0.1", 1}, {"999.1.1.1", 1}, {"1.2.3", 0},
                 {"1.2.3.4.5", 0}, {"1..2.3", 0},   {"1.2.3.4.", 0},  {".1.2.3.4", 0},
                 {"a.b.c.d", 0},   {"", 0},         {"1.2.3.4a", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_dotted_quad(c.text), c.expected) << c.text;
    }
}

TEST(CookieDomainOk, Table) {
    // A domain with a leading dot may have exactly one label in front of it: ".y.z" fits x.y.z,
    // where "x" is left over, but not w.x.y.z, where "w.x" is. Without the dot the domain must
    // equal the host. Case is ignored throughout. Note that ".0.1" is refused for 127.0.1 as well,
    // although that host has just three groups and is no dotted quad.
    struct {
        const char* domain;
        const char* host;
        int expected;
    } cases[] = {
        {".y.z", "x.y.z", 1},
        {"y.z", "x.y.z", 0}, // no leading '.' and not the host
        {".z", "x.y.z", 0},  // no inner '.'
        {"X.Y.Z", "x.y.z", 1},
        {"x.y.z", "x.y.z", 1},
        {".Y.z", "X.y.Z", 1},
        {".y.z", "w.x.y.z", 0}, // two labels in front
        {".y.z", "y.z", 0},     // the host must be longer
        {".y.z", "xy.z", 0},
        {"x.y.z.", "x.y.z", 0},
        {".", "x.y", 0},
        {"", "x.y", 0},
        // Addresses name only themselves.
        {"10.0.0.1", "10.0.0.1", 1},
        {"10.0.0.1", "10.0.0.2", 0},
        {"10.0.0.1", "a.b.c", 0},
        {".0.0.1", "127.0.0.1", 0},
        {"0.0.1", "127.0.0.1", 0},
        {".0.1", "127.0.1", 0},
        {"127.0.0.1", "127.0.0.1", 1},
        // Public suffixes are refused, also as the host itself.
        {".co.uk", "www.co.uk", 0},
        {".CO.UK", "www.co.uk", 0},
        {"co.uk", "co.uk", 0},
        {".github.io", "user.github.io", 0},
        {".com", "example.com", 0},
        {".com.", "example.com.", 0},
        {".example.co.uk", "www.example.co.uk", 1},
        {"example.co.uk", "example.co.uk", 1},
        {".user.github.io", "www.user.github.io", 1},
        {".example.com", "www.example.com", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cookie_domain_ok(c.domain, c.host), c.expected) << c.domain << " " << c.host;
    }
}

// The cookie's path comes first, the path of the request second. The result is the length of the
// cookie's path if the request begins with it, else 0, so it can also serve to rank matches.
// "/doc" fits "/documents" and gives 4: the match need not end at a slash.
TEST(CookiePathOk, PrefixWithCaseNoBoundary) {
    EXPECT_EQ(cookie_path_ok("/a", "/a"), 2);
    EXPECT_EQ(cookie_path_ok("/a", "/a/b"), 2);
    EXPECT_EQ(cookie_path_ok("/doc", "/documents"), 4);
    EXPECT_EQ(cookie_path_ok("/a", "/A"), 0);
    EXPECT_EQ(cookie_path_ok("/a", "/"), 0);
    EXPECT_EQ(cookie_path_ok("/a/b", "/a"), 0);
}

// ---------------------------------------------------------------- the store

TEST_F(CookieStore, ResponseFillsDomainPathAndPortFromTheDocument) {
    // The cookie names neither domain nor path, so both are copied from the document as they
    // stand, with the capitals and the query. The lookup uses small letters and still finds the
    // chain.
    url_record u = document("Www.Example.com", 8080, "/dir/page.html?q=1");
    respond(u, "sid=1");
    cookie* c = cookie_chain_lookup("www.example.com", 8080);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->domain, "Www.Example.com");
    EXPECT_EQ(c->path, "/dir/page.html?q=1");
    EXPECT_EQ(c->port, 8080);
    EXPECT_EQ(c->permanent, 0);
    // The same host on another port is a different chain.
    EXPECT_EQ(cookie_chain_lookup("www.example.com", 80), nullptr);
}

TEST_F(CookieStore, FakedDomainOrPathIsDropped) {
    url_record u = document("a.x.y.z", 80, "/p/q");
    // The messages about faked domains and paths are looked for with debug on; the test after this
    // one expects silence for its drops with debug off.
    opt.debug = 1;
    log_capture log;
    // For this host ".y.z" would leave "a.x" in front, two labels, so it is refused although the
    // host does end in it.
    respond(u, "a=1; domain=.y.z");
    respond(u, "b=1; domain=.other.example");
    // "/elsewhere" is no prefix of "/p/q", so a page could not have this cookie sent back to
    // itself.
    respond(u, "c=1; path=/elsewhere");
    respond(u, "d=1; domain=.co.uk");
    EXPECT_EQ(store_contents(), std::vector<std::string>{});
    std::string text = log.text();
    EXPECT_NE(text.find("Attempt to fake the domain: .y.z, a.x.y.z\n"), std::string::npos);
    EXPECT_NE(text.find("Attempt to fake the domain: .other.example, a.x.y.z\n"),
              std::string::npos);
    EXPECT_NE(text.find("Attempt to fake the path: /elsewhere, /p/q\n"), std::string::npos);
    // The fixture resets this for its own tests, but a suite without the fixture would inherit the
    // setting.
    opt.debug = 0;
}

TEST_F(CookieStore, BlankInPathOrDomainIsDroppedSilently) {
    log_capture log;
    // The path really is a prefix of the document's path, and in the next call the domain equals
    // the host, so the blank is the one reason to drop them. Blanks separate the fields of the
    // cookie file, and such a value would shift every field after it.
    respond(document("h.example", 80, "/x y/z"), "a=1; path=\"/x y\"");
    respond(document("a b.example", 80, "/"), "b=1; domain=\"a b.example\"");
    EXPECT_EQ(store_contents(), std::vector<std::string>{});
    EXPECT_EQ(log.text(), "");
}

TEST_F(CookieStore, HostWithControlByteOrBlankGivesNoCookie) {
    // Hosts are %-decoded; a decoded line break must not reach the store.
    respond(document("evil\r\nx.y", 80, "/"), "a=1");
    // Written to the cookie file, this host would read as the leading fields of a line for
    // victim.example. No Domain attribute is given, so the name reaches the cookie from the
    // document and not from the header.
    respond(document("victim.example x / FALSE 9999999999 sid", 80, "/"), "a=1");
    EXPECT_EQ(store_contents(), std::vector<std::string>{});
}

// Two cookies are twins if host, port, path and name agree; the value plays no part. New cookies
// go to the front of the chain.
TEST_F(CookieStore, TwinReplacesAndGoesFirstOtherPathAddsSecond) {
    url_record u = document("h.example", 80, "/a/b");
    respond(u, "n=1; path=/a");
    respond(u, "m=1; path=/a");
    respond(u, "n=2; path=/a/b");
    EXPECT_EQ(store_contents(),
              (std::vector<std::string>{"h.example:80 /a/b n=2", "h.example:80 /a m=1",
                                        "h.example:80 /a n=1"}));
    // The twin n=1 sits at the end of the chain. It is taken out there and the new cookie goes to
    // the front, so the length stays at three and the other two keep their order.
    respond(u, "n=3; path=/a");
    EXPECT_EQ(store_contents(),
              (std::vector<std::string>{"h.example:80 /a n=3", "h.example:80 /a/b n=2",
                                        "h.example:80 /a m=1"}));
    // The name is compared with case.
    respond(u, "N=4; path=/a");
    EXPECT_EQ(store_contents().size(), 4u);
}

// The name, path and host are equal, yet both cookies remain, each under its own key in the table.
TEST_F(CookieStore, PortIsPartOfTheIdentity) {
    respond(document("h.example", 80, "/"), "n=1");
    respond(document("h.example", 81, "/"), "n=1");
    EXPECT_NE(cookie_chain_lookup("h.example", 80), nullptr);
    EXPECT_NE(cookie_chain_lookup("h.example", 81), nullptr);
    EXPECT_EQ(hashtab_entry_count(*cookie_table), 2);
}

// The chain is looked up without regard to case, so the second cookie joins the existing chain and
// the key is not written anew.
TEST_F(CookieStore, KeyKeepsTheCaseOfTheFirstCookie) {
    respond(document("H.Example", 80, "/"), "a=1");
    respond(document("h.example", 80, "/"), "b=1");
    EXPECT_EQ(store_contents(),
              (std::vector<std::string>{"H.Example:80 / b=1", "H.Example:80 / a=1"}));
}

TEST_F(CookieStore, DeleteRequestsRemoveTheStoredTwin) {
    url_record u = document("h.example", 80, "/");
    respond(u, "a=1");
    respond(u, "b=1");
    respond(u, "c=1");
    // The middle one, by Max-Age 0.
    respond(u, "b=x; max-age=0");
    // Taking out the middle cookie must link c straight to a; if that went wrong, a would be lost
    // along with b.
    EXPECT_EQ(store_contents(),
              (std::vector<std::string>{"h.example:80 / c=1", "h.example:80 / a=1"}));
    // The first one, by an Expires date in the past.
    respond(u, "c=x; expires=Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(store_contents(), (std::vector<std::string>{"h.example:80 / a=1"}));
    // The old cookie form of a date at the start of 1970, as servers send to
    // log a user out.
    respond(u, "e=1");
    // The empty value does not matter here: the date in the past makes this a delete request, and
    // it takes out the e=1 stored just before.
    respond(u, "e=; expires=Thu, 01-Jan-70 00:00:01 GMT");
    EXPECT_EQ(store_contents(), (std::vector<std::string>{"h.example:80 / a=1"}));
    EXPECT_EQ(cookie_header_build("h.example", 80, "/", false), "Cookie: a=1\r\n");
    // A request for a cookie that is not stored changes nothing.
    respond(u, "zz=x; max-age=0");
    // The path is part of what makes a twin, so this must leave the a=1 stored under "/" alone.
    respond(u, "a=x; max-age=0; path=/other");
    EXPECT_EQ(store_contents(), (std::vector<std::string>{"h.example:80 / a=1"}));
    // The last one takes its key along.
    respond(u, "a=x; max-age=0");
    // The table itself outlives its last entry; cookies_free_all() is what makes the pointer null
    // again.
    EXPECT_EQ(hashtab_entry_count(*cookie_table), 0);
    // A deletion is never stored as a cookie of its own.
    respond(u, "d=1; max-age=0");
    EXPECT_EQ(store_contents(), std::vector<std::string>{});
}

// Linear time: a request's host may be as long as a proxy or a redirection
// makes it, and each of its dots is a tail to look up. Four times the host
// must cost about four times as much, not sixteen; the factor is generous so
// that a loaded machine does not fail the test.
double seconds_to_build(const std::string& host, int runs) {
    // The start value is larger than any real run, so the first measurement replaces it. The
    // shortest of the runs is kept, as other work on the machine can only make a run longer.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::optional<std::string> header = cookie_header_build(host, 80, "/", false);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The result is checked as well as the time, so that a build which skipped the lookups
        // could not pass as fast. The check comes after the clock has been read and is not part of
        // the measurement.
        EXPECT_NE(header.value_or("").find("tail=1; site=1\r\n"), std::string::npos)
            << header.value_or("none");
    }
    return best;
}

TEST_F(CookieStore, HeaderForAHostOfManyDotsTakesLinearTime) {
    // The units vary how densely the dots lie, include empty labels from double dots and mix large
    // and small letters, since each of these could make the search for tails do extra work.
    const char* units[] = {".", "a.", "Ab.", "..x", "a.b..", "www.example.", "A.EXAMPLE.COM."};
    const size_t size = 16 * 1024;
    for (const char* unit : units) {
        cookies_free_all();
        std::string small_host = repeated(unit, size) + ".example.com";
        std::string large_host = repeated(unit, 4 * size) + ".example.com";
        cookie_store(make_cookie(".example.com", 80, "/", "site", "1"));
        // A chain whose key is as long as a tail of the large host, so that
        // lookups meet keys of every length.
        cookie_store(make_cookie(large_host.substr(large_host.size() / 2), 80, "/", "half", "1"));
        // ".example.com" has 12 characters, so the search starts 20 characters before it and takes
        // the next dot. That gives a tail longer than ".example.com", hence a chain of its own
        // that ranks before it. The small host has to end in the same tail, because the check in
        // seconds_to_build expects this cookie for both.
        std::string tail = large_host.substr(large_host.find('.', large_host.size() - 12 - 20));
        cookie_store(make_cookie(tail, 80, "/", "tail", "1"));
        double small = seconds_to_build(small_host, 3);
        double large = seconds_to_build(large_host, 3);
        // Linear work gives a ratio near 4 and quadratic work one near 16, so 10 lies between
        // them. The added 0.01 s matters when the small run is very short: at 1 ms the large one
        // may take 20 ms.
        EXPECT_LT(large, 10 * small + 0.01) << "unit '" << unit << "': " << small
                                            << " s, four times as long a host " << large << " s";
    }
}

// After the loop the chain runs from c99 down to c0. Replacing c99 changes the head in place;
// replacing c0 then moves the last cookie to the front, which leaves c0, c99, c98 and so on down
// to c1.
TEST_F(CookieStore, ReplacingTheFirstOfALongChainKeepsTheRest) {
    url_record u = document("h.example", 80, "/");
    for (int i = 0; i < 100; ++i) {
        respond(u, "c" + std::to_string(i) + "=v");
    }
    respond(u, "c99=w");
    respond(u, "c0=w");
    auto contents = store_contents();
    ASSERT_EQ(contents.size(), 100u);
    EXPECT_EQ(contents[0], "h.example:80 / c0=w");
    EXPECT_EQ(contents[1], "h.example:80 / c99=w");
    EXPECT_EQ(contents[99], "h.example:80 / c1=v");
}

TEST_F(CookieStore, ManyCookiesOfOneHostAreStoredReplacedAndDeletedQuickly) {
    // A server may send any number of Set-Cookie headers: storing, replacing
    // and deleting must not walk the whole chain each time.
    const int n = 60000;
    // The time covers 60000 cookies stored, all of them replaced and half of them deleted. Walking
    // to the far end for each replacement alone would mean about 3.6 billion steps.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        cookie_store(make_cookie("h.example", 80, "/", "c" + std::to_string(i), "v"));
    }
    // Oldest first, so that every twin sits at the far end of the chain.
    for (int i = 0; i < n; ++i) {
        // The host is in capitals this time, so finding the twin must ignore case here too;
        // otherwise a second chain would grow.
        cookie_store(make_cookie("H.EXAMPLE", 80, "/", "c" + std::to_string(i), "w"));
    }
    for (int i = 0; i < n; i += 2) {
        // The cookie passed in is a pattern to match and its value is not compared: "x" removes
        // the one that holds "w". The temporary lives until the call is over.
        cookie_discard_same(*make_cookie("h.example", 80, "/", "c" + std::to_string(i), "x"));
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    auto contents = store_contents();
    ASSERT_EQ(contents.size(), static_cast<size_t>(n / 2));
    for (size_t k = 0; k < contents.size(); ++k) {
        // Storing c0 to c59999 in turn leaves the newest in front, and the even numbers are gone.
        // So k = 0 gives c59999, k = 1 gives c59997 and the last, k = 29999, gives c1. The key
        // still has the small letters of the first round.
        EXPECT_EQ(contents[k], "h.example:80 / c" + std::to_string(n - 1 - 2 * k) + "=w");
    }
    // The chain stays sound for later changes at its head, middle and tail.
    cookie_discard_same(*make_cookie("h.example", 80, "/", "c" + std::to_string(n - 1), ""));
    cookie_discard_same(*make_cookie("h.example", 80, "/", "c1", ""));
    // n / 2 + 1 is 30001, an odd number, so this cookie is still stored and sits in the middle of
    // the chain. It is replaced and moves to the front without changing the count, which drops by
    // two for the deletions alone, to 29998.
    cookie_store(make_cookie("h.example", 80, "/", "c" + std::to_string(n / 2 + 1), "z"));
    contents = store_contents();
    ASSERT_EQ(contents.size(), static_cast<size_t>(n / 2 - 2));
    EXPECT_EQ(contents.front(), "h.example:80 / c" + std::to_string(n / 2 + 1) + "=z");
    EXPECT_EQ(contents[1], "h.example:80 / c" + std::to_string(n - 3) + "=w");
    EXPECT_EQ(contents.back(), "h.example:80 / c3=w");
}

// Each cookie owns the next one. Left to the destructors, freeing the first would nest one call
// per cookie, and 200000 of them can use up the stack. cookies_free_all() has to take the chain
// apart step by step.
TEST_F(CookieStore, LongChainIsFreedWithoutRecursion) {
    for (int i = 0; i < 200000; ++i) {
        auto c = make_cookie("h.example", 80, "/", "n", "v");
        c->next = nullptr;
        if (cookie_table) {
            // Grow the chain directly; the store would compare every name.
            auto* head = hashtab_lookup(*cookie_table, std::string_view("h.example:80"));
            c->name = "n" + std::to_string(i);
            // The old head must move behind the new cookie before the new one takes its place; the
            // other way round the assignment would destroy the whole chain.
            c->next = std::move(*head);
            *head = std::move(c);
        } else {
            // The first cookie goes through the store, which creates the table and the key
            // "h.example:80" that the later rounds look up.
            cookie_store(std::move(c));
        }
    }
    cookies_free_all();
    EXPECT_EQ(cookie_table, nullptr);
}

// ---------------------------------------------------------------- Cookie header

TEST_F(CookieStore, NoStoreOrNoMatchGivesNoHeader) {
    // The fixture has just freed the store, so this is a request while there is no table at all.
    // The answer is no header, not an empty one.
    EXPECT_EQ(header_for("h.example", 80, "/"), std::nullopt);
    respond(document("h.example", 80, "/a"), "n=1; path=/a");
    EXPECT_EQ(header_for("other.example", 80, "/a"), std::nullopt);
    EXPECT_EQ(header_for("h.example", 80, "/b"), std::nullopt);
    EXPECT_EQ(header_for("h.example", 80, "/a"), "Cookie: n=1\r\n");
}

TEST_F(CookieStore, ChainsAreTheHostAndItsTailsButNotTheTopLabel) {
    // The names carry the domain, so the header shows which chain each cookie came from. For
    // a.b.c.d two of these must stay out: ".d" covers a bare top label, and "b.c.d" without its
    // dot belongs to another host.
    for (const char* d : {"a.b.c.d", ".b.c.d", ".c.d", ".d", "b.c.d"}) {
        cookie_store(make_cookie(d, 80, "/", std::string("k") + d, "1"));
    }
    auto chains = cookie_chains_for_host("a.b.c.d", 80);
    ASSERT_EQ(chains.size(), 3u);
    // The chains come with the closest domain first: the host itself, then each shorter tail. The
    // entries point at cookies that the store still owns.
    EXPECT_EQ(chains[0]->domain, "a.b.c.d");
    EXPECT_EQ(chains[1]->domain, ".b.c.d");
    EXPECT_EQ(chains[2]->domain, ".c.d");
    EXPECT_EQ(header_for("A.B.C.D", 80, "/"), "Cookie: ka.b.c.d=1; k.b.c.d=1; k.c.d=1\r\n");
    // A host-only cookie goes to that host alone.
    EXPECT_EQ(header_for("z.b.c.d", 80, "/"), "Cookie: k.b.c.d=1; k.c.d=1\r\n");
    // The host b.c.d gets its own cookie and that of ".c.d", but not that of ".b.c.d": a domain
    // with a leading dot needs a label in front of it.
    EXPECT_EQ(header_for("b.c.d", 80, "/"), "Cookie: kb.c.d=1; k.c.d=1\r\n");

    cookie_store(make_cookie("x.y", 80, "/", "own", "1"));
    cookie_store(make_cookie(".y", 80, "/", "top", "1"));
    EXPECT_EQ(header_for("x.y", 80, "/"), "Cookie: own=1\r\n");
}

TEST_F(CookieStore, PortMustMatch) {
    // No Domain attribute is given, and the port comes from the document. A cookie set on 8080
    // stays there.
    respond(document("h.example", 8080, "/"), "n=1");
    EXPECT_EQ(header_for("h.example", 80, "/"), std::nullopt);
    EXPECT_EQ(header_for("h.example", 8080, "/"), "Cookie: n=1\r\n");
}

TEST_F(CookieStore, PathIsAPrefixWithCase) {
    // A path of "/ab" gets the cookie of "/a", because a prefix need not end at a slash.
    respond(document("h.example", 80, "/a"), "n=1; path=/a");
    for (const char* path : {"/a", "/a/b", "/ab"}) {
        EXPECT_EQ(header_for("h.example", 80, path), "Cookie: n=1\r\n") << path;
    }
    for (const char* path : {"/A", "/"}) {
        EXPECT_EQ(header_for("h.example", 80, path), std::nullopt) << path;
    }
}

TEST_F(CookieStore, SecureCookiesGoOnlyOverSsl) {
    respond(document("h.example", 443, "/"), "s=1; secure");
    respond(document("h.example", 443, "/"), "p=1");
    // Both cookies rank the same by domain and path. Over SSL both are sent; the secure flag keeps
    // a cookie from plain requests but does not keep others from SSL ones.
    EXPECT_EQ(header_for("h.example", 443, "/", true), "Cookie: p=1; s=1\r\n");
    EXPECT_EQ(header_for("h.example", 443, "/", false), "Cookie: p=1\r\n");
}

TEST_F(CookieStore, ExpiryEqualToNowIsStillSent) {
    auto c = make_cookie("h.example", 80, "/", "past", "1");
    // One second past is already too old. Together with the second half of the test this pins the
    // comparison: a cookie is left out if its expiry is before now, not if it equals now.
    c->expiry = std::time(nullptr) - 1;
    cookie_store(std::move(c));
    EXPECT_EQ(header_for("h.example", 80, "/"), std::nullopt);
    // The clock may tick between storing and building; try until it did not.
    for (int attempt = 0; attempt < 5; ++attempt) {
        time_t now = std::time(nullptr);
        auto d = make_cookie("h.example", 80, "/", "now", "1");
        d->expiry = now;
        // The name and path are the same in each attempt, so a retry replaces the cookie of the
        // one before and they do not pile up.
        cookie_store(std::move(d));
        auto header = header_for("h.example", 80, "/");
        // The header can be judged only if the clock still shows the second that was used as the
        // expiry. If it has moved on, the build may rightly have left the cookie out, so the
        // attempt is repeated.
        if (std::time(nullptr) == now) {
            EXPECT_EQ(header, "Cookie: now=1\r\n");
            return;
        }
    }
    ADD_FAILURE() << "the clock kept ticking";
}

// The three n=same cookies are no twins, as their domain or path differs, so the store holds them
// all and the header has to merge them. The two m cookies differ in value and both go out.
TEST_F(CookieStore, DuplicatesByNameAndValueGoOnce) {
    cookie_store(make_cookie(".b.c", 80, "/", "n", "same"));
    cookie_store(make_cookie("a.b.c", 80, "/", "n", "same"));
    cookie_store(make_cookie("a.b.c", 80, "/x", "n", "same"));
    cookie_store(make_cookie("a.b.c", 80, "/", "m", "one"));
    cookie_store(make_cookie("a.b.c", 80, "/x", "m", "two"));
    auto header = header_for("a.b.c", 80, "/x/y");
    ASSERT_TRUE(header);
    // No name or value here contains '=', so the count of that sign is the number of pairs sent:
    // one n and two m.
    EXPECT_EQ(std::count(header->begin(), header->end(), '='), 3) << *header;
    EXPECT_NE(header->find("n=same"), std::string::npos);
    EXPECT_NE(header->find("m=one"), std::string::npos);
    EXPECT_NE(header->find("m=two"), std::string::npos);
}

TEST_F(CookieStore, OrderedByDomainThenPathGoodness) {
    cookie_store(make_cookie(".c.d", 80, "/", "wide", "1"));
    cookie_store(make_cookie("a.b.c.d", 80, "/x", "host", "1"));
    // The cookie for the host itself goes before the one for the wider domain, even though it was
    // stored later.
    EXPECT_EQ(header_for("a.b.c.d", 80, "/x/y"), "Cookie: host=1; wide=1\r\n");

    cookies_free_all();
    cookie_store(make_cookie("h.x", 80, "/", "short", "1"));
    cookie_store(make_cookie("h.x", 80, "/x/y", "long", "1"));
    cookie_store(make_cookie("h.x", 80, "/x", "mid", "1"));
    // With equal domains the longer path decides: "/x/y" matches 4 characters, "/x" 2 and "/" 1.
    // They are stored in a different order, so the result cannot come from the chain.
    EXPECT_EQ(header_for("h.x", 80, "/x/y/z"), "Cookie: long=1; mid=1; short=1\r\n");
}

TEST(CookieOrdering, DropDuplicatesKeepsOneOfEachNameAndValue) {
    cookie a, b, c, d;
    a.name = "x", a.value = "1";
    b.name = "x", b.value = "1";
    c.name = "x", c.value = "2";
    d.name = "a", d.value = "1";
    // The entries merely point at the cookies above, which must outlive them. The two numbers in
    // each are weights, and they do not decide what counts as a duplicate.
    std::vector<weighted_cookie> entries{{&a, 1, 1}, {&b, 2, 2}, {&c, 3, 3}, {&d, 4, 4}};
    // The vector is shrunk in place, and the number of entries left is returned.
    EXPECT_EQ(cookie_drop_duplicates(entries), 3u);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].cookie, &d);
    // The entries come out sorted by name and then value: a=1, x=1, x=2. Either of the two equal
    // cookies may be the one kept, so this checks the value and not the address.
    EXPECT_EQ(entries[1].cookie->value, "1");
    EXPECT_EQ(entries[2].cookie, &c);
    std::vector<weighted_cookie> none;
    EXPECT_EQ(cookie_drop_duplicates(none), 0u);
}

TEST(CookieText, CountCharAndPathPrefix) {
    EXPECT_EQ(count_char("a.b.c.d", '.'), 3);
    EXPECT_EQ(count_char("", '.'), 0);
    // The arguments are the other way round from cookie_path_ok: the longer path comes first, then
    // the prefix to look for. A prefix longer than the path gives 0.
    EXPECT_EQ(path_prefix_length("/a/b", "/a"), 2);
    EXPECT_EQ(path_prefix_length("/a", "/a/b"), 0);
}

// ---------------------------------------------------------------- cookie file

TEST(DomainPortSplit, Table) {
    // The text after the last ':' is the port if it consists of digits or is empty, and colon is
    // then the position of that ':'. With anything else behind it the whole field is the domain,
    // the port is 0 and colon is npos. A number too large for an int is held at the largest int.
    // "x.y:81:8a" does not fall back to the earlier ':'.
    struct {
        const char* field;
        int port;
        size_t colon;
    } cases[] = {
        {"x.y:81", 81, 3},
        {"x.y", 0, std::string::npos},
        {"x.y:abc", 0, std::string::npos},
        {"x.y:8a", 0, std::string::npos},
        {"x.y:", 0, 3},
        {"x.y:000", 0, 3},
        {"x.y:99999999999999", std::numeric_limits<int>::max(), 3},
        // The domain 'x.y:abc' as a save writes it: the last ':' gives the port.
        {"x.y:abc:443", 443, 7},
        {"x.y:81:82", 82, 6},
        {"x.y:81:8a", 0, std::string::npos},
    };
    for (const auto& c : cases) {
        size_t colon = std::string::npos;
        EXPECT_EQ(domain_port_split(c.field, &colon), c.port) << c.field;
        EXPECT_EQ(colon, c.colon) << c.field;
    }
}

TEST_F(CookieFile, LoadReadsFieldsBlanksAndComments) {
    // An hour ahead, so that no line expires while the test runs; the one line meant to be expired
    // uses the time 1.
    time_t future = std::time(nullptr) + 3600;
    std::string f = std::to_string(future);
    fs::path file = dir_ / "in.txt";
    // The fields are domain and port, a flag, path, secure, expiry, name and value, separated by
    // runs of blanks. Without a port, secure TRUE gives 443 and otherwise 80. A line with six
    // fields has an empty value, and one with five has no name and is skipped. So are lines that
    // have expired or whose time is no number. The last line has no line feed and must still be
    // read.
    write_file(file, "# HTTP cookie file.\n"
                     "\n"
                     "   # indented comment\n"
                     "   \t\n"
                     "x.y:81 FALSE / TRUE " +
                         f +
                         " n v w\n"
                         "x.y\tFALSE\t/p\tTRUE\t" +
                         f +
                         "\tsecure443\tv\r\n"
                         "x.y\tFALSE\t/p\tFALSE\t" +
                         f +
                         "\tplain80\tv\n"
                         "x.y:abc FALSE / TRUE " +
                         f +
                         " odd v\n"
                         "\v\f.w.x.y:80\tTRUE\t/\tFALSE\t" +
                         f +
                         "\tsix\n"
                         "w.x.y:80\tTRUE\t/\tFALSE\t" +
                         f +
                         "\n"
                         "w.x.y:80 TRUE / FALSE 1 expired v\n"
                         "w.x.y:80 TRUE / FALSE soon unreadable v\n"
                         "w.x.y:80 TRUE / true " +
                         f +
                         " lower v\n"
                         "last.x.y:80 TRUE / FALSE " +
                         f + " last  inner  blanks  ");
    cookies_load(file.string());

    cookie* c = cookie_chain_lookup("x.y", 81);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->domain, "x.y");
    EXPECT_EQ(c->port, 81);
    EXPECT_EQ(c->path, "/");
    EXPECT_EQ(c->secure, 1);
    EXPECT_EQ(c->permanent, 1);
    EXPECT_EQ(c->expiry, future);
    EXPECT_EQ(c->name, "n");
    // The value is the last field and runs to the end of the line, so a blank inside it does not
    // split it.
    EXPECT_EQ(c->value, "v w");
    EXPECT_EQ(c->next, nullptr);

    c = cookie_chain_lookup("x.y", 443);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "secure443");
    // This line ends in CR LF, and the CR must not become part of the value.
    EXPECT_EQ(c->value, "v");
    c = cookie_chain_lookup("x.y", 80);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "plain80");
    // "abc" is no port, so it stays in the domain, and the secure flag supplies 443.
    c = cookie_chain_lookup("x.y:abc", 443);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->domain, "x.y:abc");

    c = cookie_chain_lookup(".w.x.y", 80);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "six");
    EXPECT_EQ(c->value, "");
    EXPECT_EQ(c->next, nullptr);

    c = cookie_chain_lookup("w.x.y", 80);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->name, "lower");
    // The flag counts as set when it reads TRUE in capitals; "true" leaves the cookie open to
    // plain requests.
    EXPECT_EQ(c->secure, 0);
    // Four lines name this host without a leading dot. That the chain has one cookie shows that
    // those without a name, with an old expiry and with an unreadable one were skipped.
    EXPECT_EQ(c->next, nullptr);

    c = cookie_chain_lookup("last.x.y", 80);
    ASSERT_NE(c, nullptr);
    // Blanks around the value are dropped, while the double blank inside it is kept as it was.
    EXPECT_EQ(c->value, "inner  blanks");
    EXPECT_EQ(store_contents().size(), 7u);
}

TEST_F(CookieFile, LoadOfMissingFileSaysSo) {
    log_capture log;
    cookies_load((dir_ / "missing").string());
    EXPECT_EQ(log.text(), "Cannot open cookies file `" + (dir_ / "missing").string() +
                              "': No such file or directory\n");
    // A load that cannot open its file must not create an empty table either.
    EXPECT_EQ(cookie_table, nullptr);
}

// Loading adds to what is already stored. The line has the same host, port, path and name as the
// stored cookie, so it takes its place like a newer response would.
TEST_F(CookieFile, LoadedCookieReplacesTwinFromResponse) {
    respond(document("h.example", 80, "/"), "n=old");
    fs::path file = dir_ / "in.txt";
    write_file(file, "h.example:80 FALSE / FALSE " + std::to_string(std::time(nullptr) + 60) +
                         " n new\n");
    cookies_load(file.string());
    EXPECT_EQ(store_contents(), std::vector<std::string>{"h.example:80 / n=new"});
}

TEST_F(CookieFile, OverlongLineIsSkippedWhole) {
    std::string f = std::to_string(std::time(nullptr) + 3600);
    // The tail of the long line would read as a cookie of its own if the
    // line were cut at the reader's limit.
    std::string tail = "\nforged.example:80\tFALSE\t/\tFALSE\t" + f + "\tforged\tv";
    std::string long_line = "a.example:80 FALSE / FALSE " + f + " big ";
    // The filler brings the line to exactly COOKIE_FILE_LINE_MAX characters, so that the text
    // added next starts right where a reader with that limit would stop.
    long_line.append(COOKIE_FILE_LINE_MAX - long_line.size(), 'x');
    long_line += tail.substr(1); // no line feed: the same line goes on
    fs::path file = dir_ / "in.txt";
    write_file(file, "first.example:80 FALSE / FALSE " + f + " ok 1\n" + long_line +
                         "\nafter.example:80 FALSE / FALSE " + f + " ok 2\n");
    cookies_load(file.string());
    // The lines before and after must both survive: skipping the long one has to go up to its line
    // feed and no further.
    EXPECT_EQ(store_contents().size(), 2u);
    EXPECT_NE(cookie_chain_lookup("first.example", 80), nullptr);
    EXPECT_NE(cookie_chain_lookup("after.example", 80), nullptr);
    EXPECT_EQ(cookie_chain_lookup("forged.example", 80), nullptr);
    EXPECT_EQ(cookie_chain_lookup("a.example", 80), nullptr);

    // A line just within the limit is read.
    cookies_free_all();
    std::string prefix = "a.example:80 FALSE / FALSE " + f + " big ";
    // Exactly the limit, with the line feed not counted. This is the longest line that is still
    // read, and its value must arrive at full length.
    std::string fits = prefix + std::string(COOKIE_FILE_LINE_MAX - prefix.size(), 'y');
    write_file(file, fits + "\n");
    cookies_load(file.string());
    cookie* c = cookie_chain_lookup("a.example", 80);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value.size(), COOKIE_FILE_LINE_MAX - prefix.size());
}

TEST_F(CookieFile, LinesWithControlBytesAreSkipped) {
    std::string f = std::to_string(std::time(nullptr) + 3600);
    fs::path file = dir_ / "in.txt";
    // Each line but the last has a control byte in its name or value: \x01, \x7f, a CR that is not
    // at the end, a NUL, and a tab inside the value. Tabs separate fields, yet within the value
    // they make the line unusable, so ok.example is skipped as well. The NUL is added as a
    // character because a string literal would end at it.
    write_file(file, "a.example:80 FALSE / FALSE " + f + " n v\x01w\n" +
                         "b.example:80 FALSE / FALSE " + f + " n\x7f v\n" +
                         "c.example:80 FALSE / FALSE " + f + " n v\rw\n" +
                         std::string("d.example:80 FALSE / FALSE ") + f + " n v" + '\0' + "w\n" +
                         "ok.example:80 FALSE / FALSE " + f + " n v\tw\n" +
                         "good.example:80 FALSE / FALSE " + f + " n v w\n");
    cookies_load(file.string());
    EXPECT_EQ(store_contents(), std::vector<std::string>{"good.example:80 / n=v w"});
}

TEST_F(CookieFile, SaveThenLoadRoundTrip) {
    cookies_now = std::time(nullptr);
    time_t future = cookies_now + 86400;
    respond(document("www.example.com", 80, "/a/b"),
            "lasting=1 2; path=/a; max-age=86400; domain=.example.com");
    respond(document("www.example.com", 80, "/a/b"), "session=1");
    // A negative Max-Age is no delete request, so this cookie is stored, already expired. It is
    // one of the six counted below and must be left out by the save.
    respond(document("www.example.com", 80, "/a/b"), "gone=1; max-age=-10");
    respond(document("Secure.Example.org", 443, "/"), "s=\"q;r\"; secure; max-age=86400");
    respond(document("far.example.net", 8080, "/"), "far=1; expires=Sat, 06-Nov-2094 08:49:37 GMT");
    respond(document("empty.example.net", 80, "/"), "e=; max-age=86400");
    ASSERT_EQ(store_contents().size(), 6u);

    fs::path file = dir_ / "cookies.txt";
    cookies_save(file.string());
    std::string text = read_file(file);
    // rfind with position 0 matches at the very start or not at all, which makes this a test for
    // how the text begins.
    EXPECT_EQ(text.rfind("# HTTP cookie file.\n# Generated by Vrelt on ", 0), 0u) << text;
    EXPECT_NE(text.find(".\n# Edit at your own risk.\n\n"), std::string::npos);
    auto line_at = [&](const std::string& line) { return text.find(line); };
    std::string d = std::to_string(future);
    // The second field is TRUE because the domain starts with a dot; the cookies bound to a single
    // host have FALSE there.
    EXPECT_NE(line_at(".example.com:80\tTRUE\t/a\tFALSE\t"), std::string::npos) << text;
    EXPECT_NE(line_at("\tlasting\t1 2\n"), std::string::npos);
    EXPECT_NE(line_at("Secure.Example.org:443\tFALSE\t/\tTRUE\t"), std::string::npos);
    // The ';' needed quotes in the header, but in the file it is an ordinary character and the
    // quotes are gone.
    EXPECT_NE(line_at("\ts\tq;r\n"), std::string::npos);
    EXPECT_NE(line_at("far.example.net:8080\tFALSE\t/\tFALSE\t3939871777\tfar\t1\n"),
              std::string::npos);
    EXPECT_NE(line_at("empty.example.net:80\tFALSE\t/\tFALSE\t"), std::string::npos);
    EXPECT_EQ(line_at("session"), std::string::npos);
    EXPECT_EQ(line_at("gone"), std::string::npos);
    // Header lines, an empty line and four cookies.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);

    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The file is open to its owner alone, as its cookies can be enough to act as the logged-in
    // user.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file that the save made on the way must be gone once it is done.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"cookies.txt"});

    // Taken before the store is cleared. The session cookie and the expired one are still in this
    // list, so they are filtered out to get what a load can bring back.
    auto saved = store_contents();
    cookies_free_all();
    cookies_load(file.string());
    auto loaded = store_contents();
    std::vector<std::string> expected;
    for (const auto& s : saved) {
        if (s.find("session") == std::string::npos && s.find("gone") == std::string::npos) {
            expected.push_back(s);
        }
    }
    // Loading may build the table in another order than the responses did, so the lists are
    // compared as sets.
    std::sort(expected.begin(), expected.end());
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, expected);
    cookie* s = cookie_chain_lookup("secure.example.org", 443);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->secure, 1);
    EXPECT_EQ(s->permanent, 1);
    EXPECT_EQ(cookie_chain_lookup("far.example.net", 8080)->expiry, 3939871777);

    // Saving what was loaded gives the same lines.
    fs::path again = dir_ / "again.txt";
    cookies_save(again.string());
    std::string second = read_file(again);
    // The comparison starts at the empty line after the header, because the header names the time
    // of the save and may differ between the two files.
    EXPECT_EQ(second.substr(second.find("\n\n")), text.substr(text.find("\n\n")));
}

TEST_F(CookieFile, ADomainWithoutAUsablePortKeepsItsLineAcrossRuns) {
    std::string f = std::to_string(std::time(nullptr) + 3600);
    fs::path file = dir_ / "in.txt";
    write_file(file, "x.y:abc\tFALSE\t/\tTRUE\t" + f + "\tn\tv\n");
    // The first load gives the domain "x.y:abc" and port 443, and the save writes both. The next
    // load splits at the last ':' and gets the same pair again, so the line stays as it is and
    // does not gain another ":443" with each run.
    std::string line = "x.y:abc:443\tFALSE\t/\tTRUE\t" + f + "\tn\tv\n";
    // Three runs, each loading what the one before saved.
    for (int run = 0; run < 3; ++run) {
        cookies_free_all();
        cookies_load(file.string());
        cookies_save(file.string());
        std::string text = read_file(file);
        EXPECT_EQ(text.substr(text.find("\n\n") + 2), line) << "run " << run;
    }
}

TEST_F(CookieFile, AValueWithBlanksAtItsEndsIsSentButNotSaved) {
    url_record u = document("h.example", 80, "/");
    respond(u, "kept=\"a b\"; max-age=600");
    respond(u, "tail=\"xy \"; max-age=600");
    respond(u, "head=\" xy\"; max-age=600");
    // All three rank the same, and the order is by name: the chain itself would give head, tail,
    // kept, with the newest first. The blanks go out unchanged.
    EXPECT_EQ(cookie_header_build("h.example", 80, "/", false),
              "Cookie: head= xy; kept=a b; tail=xy \r\n");
    fs::path file = dir_ / "cookies.txt";
    cookies_save(file.string());
    std::string text = read_file(file);
    EXPECT_NE(text.find("\tkept\ta b\n"), std::string::npos) << text;
    // A load drops blanks around a value, so "xy " would come back as "xy", a different cookie.
    // Such a value is left out of the file instead.
    EXPECT_EQ(text.find("tail"), std::string::npos) << text;
    EXPECT_EQ(text.find("head"), std::string::npos) << text;
}

TEST_F(CookieFile, SaveWritesChainsInTableOrder) {
    for (int i = 0; i < 40; ++i) {
        auto c = make_cookie("host" + std::to_string(i) + ".example", 80, "/", "n", "v");
        // Without this and an expiry still to come the save would pass over the cookie.
        c->permanent = 1;
        c->expiry = std::time(nullptr) + 60;
        cookie_store(std::move(c));
    }
    std::vector<std::string> keys;
    // The keys are collected in the order of the table walk, with no sorting, because that order
    // is what the file must follow.
    hashtab_each(*cookie_table, [&](const std::string& key, std::unique_ptr<cookie>&) {
        keys.push_back(key);
        return false;
    });
    fs::path file = dir_ / "cookies.txt";
    cookies_save(file.string());
    std::istringstream in(read_file(file));
    std::vector<std::string> written;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            // The first field is the domain and port in the same form as the key, so the two lists
            // can be compared directly.
            written.push_back(line.substr(0, line.find('\t')));
        }
    }
    EXPECT_EQ(written, keys);
}

TEST_F(CookieFile, SavingAnEmptyStoreTouchesNothing) {
    fs::path file = dir_ / "cookies.txt";
    cookies_save(file.string());
    EXPECT_FALSE(fs::exists(file));
    write_file(file, "old content\n");
    // The delete request stores nothing, so the store has no cookies when the save is called. The
    // old file must then stay as it is.
    respond(document("h.example", 80, "/"), "a=1; max-age=0");
    cookies_save(file.string());
    EXPECT_EQ(read_file(file), "old content\n");
    cookies_free_all();
    cookies_save(file.string());
    EXPECT_EQ(read_file(file), "old content\n");
}

// Unlike an empty store, one that holds just session cookies does write the file. It ends with the
// empty line that closes the header.
TEST_F(CookieFile, SessionCookiesAloneGiveOnlyTheHeader) {
    respond(document("h.example", 80, "/"), "a=1");
    fs::path file = dir_ / "cookies.txt";
    cookies_save(file.string());
    std::string text = read_file(file);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    EXPECT_EQ(text.find("h.example"), std::string::npos);
}

TEST_F(CookieFile, ControlBytesNeverReachTheFile) {
    url_record u = document("www.example.com", 80, "/");
    // Takes in the refusal messages for the first two cookies, which would otherwise appear in the
    // test output.
    log_capture log;
    // A line break inside quotes, followed by text that would make a full line of the cookie file.
    // The next response tries the same without quotes.
    respond(u, "a=\"x\r\n.victim.example:80\tTRUE\t/\tFALSE\t9999999999\tsid\tforged\"; "
               "max-age=3600");
    respond(u, "b=x\r\n victim.example:80 TRUE / FALSE 9999999999 sid forged; max-age=3600");
    respond(u, "c=ok; max-age=3600");
    fs::path file = dir_ / "cookies.txt";
    // Going through the file and back is the real test: had a line break got through, the load
    // would find a cookie for the victim host.
    cookies_save(file.string());
    cookies_free_all();
    cookies_load(file.string());
    EXPECT_EQ(store_contents(), std::vector<std::string>{"www.example.com:80 / c=ok"});
    EXPECT_EQ(read_file(file).find("victim"), std::string::npos);
}

TEST_F(CookieFile, FailedSaveLeavesTheOldFileUntouched) {
    fs::path file = dir_ / "cookies.txt";
    write_file(file, "old content\n");
    // 20000 characters are well beyond the 1000 bytes allowed below, so the write is bound to fail
    // part of the way through.
    respond(document("h.example", 80, "/"), "big=" + std::string(20000, 'v') + "; max-age=3600");
    // Writing beyond a small file size limit fails (also for root).
    std::fflush(nullptr);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // A lowered hard limit cannot in general be raised again, so the failing save runs in a child
    // process and the tests after this one keep their limits.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        // By default this signal would kill the process at the limit. When it is ignored, the
        // write fails with EFBIG and the save gets to handle the error.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The child's messages go back through the pipe, which a limit on file size does not
        // affect.
        FILE* out = fdopen(pipefd[1], "w");
        log_open_stream(out, false);
        cookies_save(file.string());
        log_close();
        // The child must leave here, or it would go on to run the remaining tests. _exit does not
        // flush stdio buffers, which is why the log is closed before it.
        _exit(0);
    }
    // As long as the parent holds a write end of its own, the read loop would not see the end of
    // the data and would wait forever.
    close(pipefd[1]);
    std::string messages;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0) {
        messages.append(buffer, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    // The pipe is read to its end before waiting. In the other order a child with more output than
    // the pipe holds would block, and so would the parent.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(messages, "Error writing to `" + file.string() + "': File too large\n");
    EXPECT_EQ(read_file(file), "old content\n");
    // The half-written file must be gone as well, not just kept apart from the old one.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"cookies.txt"});

    // Without the limit the same save replaces the file.
    cookies_save(file.string());
    EXPECT_NE(read_file(file).find(std::string(20000, 'v')), std::string::npos);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"cookies.txt"});
}

TEST_F(CookieFile, SaveIntoMissingDirectorySaysSo) {
    respond(document("h.example", 80, "/"), "a=1; max-age=3600");
    fs::path file = dir_ / "no-such-dir" / "cookies.txt";
    // The capture starts after the cookie is stored, so the log holds the messages of the save
    // alone.
    log_capture log;
    cookies_save(file.string());
    EXPECT_EQ(log.text(),
              "Cannot open cookies file `" + file.string() + "': No such file or directory\n");
}

TEST_F(CookieFile, SaveOverADirectoryFailsAndKeepsIt) {
    respond(document("h.example", 80, "/"), "a=1; max-age=3600");
    fs::path target = dir_ / "taken";
    fs::create_directory(target);
    // With a file inside, the directory cannot be removed or replaced as an empty one could be.
    write_file(target / "inside", "x");
    log_capture log;
    cookies_save(target.string());
    EXPECT_EQ(log.text(), "Cannot open cookies file `" + target.string() + "': Is a directory\n");
    EXPECT_TRUE(fs::is_directory(target));
    // Nothing but the directory itself may be there: a failed save has to clear away whatever it
    // had begun to write beside it.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"taken"});
}

} // namespace
