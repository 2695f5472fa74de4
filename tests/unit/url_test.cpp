// The URL model: parser, URL texts, merging, proxies, URL lists, local file
// names, backups and the registry of saved files.
#include "url.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "log.h"
#include "log_capture.h"
#include "name_occupant.h"
#include "options.h"
#include "process.h"
#include "run-state.h"
#include "test_data.h"

namespace fs = std::filesystem;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// Options at their defaults for every test, and a resolver that knows no
// name, so that host names never leave the machine.
class UrlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        options_set_defaults();
        host_resolver resolver;
        resolver.by_name = [](const std::string&, int* error) -> std::optional<in_addr> {
            *error = 1;
            return std::nullopt;
        };
        resolver.by_address = [](in_addr, int* error) {
            *error = 1;
            return false;
        };
        host_resolver_set(resolver);
        host_caches_init();
    }
    void TearDown() override {
        host_caches_free();
        host_resolver_set({});
        options_set_defaults();
    }
};

using vrelt_test::read_file;
using vrelt_test::write_file;

// Runs the test inside a fresh temporary directory, which is removed after.
class UrlDirTest : public UrlTest {
  protected:
    scoped_work_dir dir_;
};

url_record parsed(const std::string& text) {
    url_record u;
    EXPECT_EQ(parseurl(text, u, false), URLOK) << text;
    return u;
}

// The log written to a temporary stream while it lives, with the debug option on.
class log_capture : public vrelt_test::log_capture {
  public:
    log_capture() { opt.debug = 1; }
    ~log_capture() { opt.debug = 0; }
};

// ---------------------------------------------------------------------------
// parseurl

struct parse_case {
    std::string text;
    bool strict;
    url_scheme proto;
    std::string host;
    unsigned port;
    std::string dir;
    std::string file;
    std::string path;
    std::string url;
};

void PrintTo(const parse_case& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text);
}

class ParseUrlTable : public UrlTest, public ::testing::WithParamInterface<parse_case> {};

TEST_P(ParseUrlTable, Fields) {
    const parse_case& c = GetParam();
    url_record u;
    ASSERT_EQ(parseurl(c.text, u, c.strict), URLOK) << c.text;
    EXPECT_EQ(u.proto, c.proto);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.dir, c.dir);
    EXPECT_EQ(u.file, c.file);
    EXPECT_EQ(u.path, c.path);
    EXPECT_EQ(u.url, c.url);
    // The canonical text parses to itself.
    url_record again;
    ASSERT_EQ(parseurl(u.url, again, true), URLOK) << u.url;
    EXPECT_EQ(again.url, u.url);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrlTable,
    ::testing::Values(
        parse_case{"HTTP://Host:81//a/./b/../c/x.html?q=1", true, url_scheme::http, "Host", 81,
                   "a/c", "x.html?q=1", "/a/c/x.html?q=1", "http://Host:81/a/c/x.html?q=1"},
        parse_case{"http://host", true, url_scheme::http, "host", 80, "", "", "/", "http://host/"},
        parse_case{"http://host:80/", true, url_scheme::http, "host", 80, "", "", "/",
                   "http://host/"},
        parse_case{"http://host//x", true, url_scheme::http, "host", 80, "", "x", "/x",
                   "http://host/x"},
        parse_case{"https://host//x", true, url_scheme::https, "host", 443, "/", "x", "///x",
                   "https://host///x"},
        parse_case{"https://host:8443/a", true, url_scheme::https, "host", 8443, "", "a", "/a",
                   "https://host:8443/a"},
        parse_case{"ftp://host//etc/", true, url_scheme::ftp, "host", 21, "/etc", "", "%2Fetc/",
                   "ftp://host/%2Fetc/"},
        parse_case{"ftp://host/%2Fetc/x;type=a", true, url_scheme::ftp, "host", 21, "/etc", "x",
                   "%2Fetc/x", "ftp://host/%2Fetc/x"},
        parse_case{"ftp://host/pub/x", true, url_scheme::ftp, "host", 21, "pub", "x", "/pub/x",
                   "ftp://host/pub/x"},
        parse_case{"host:dir/file", false, url_scheme::ftp, "host", 21, "dir", "file", "/dir/file",
                   "ftp://host/dir/file"},
        parse_case{"host:/dir/file", false, url_scheme::ftp, "host", 21, "/dir", "file",
                   "%2Fdir/file", "ftp://host/%2Fdir/file"},
        parse_case{"host:21/x", false, url_scheme::http, "host", 21, "", "x", "/x",
                   "http://host:21/x"},
        parse_case{"localhost:8080/x", false, url_scheme::http, "localhost", 8080, "", "x", "/x",
                   "http://localhost:8080/x"},
        parse_case{"host/x", false, url_scheme::http, "host", 80, "", "x", "/x", "http://host/x"},
        parse_case{"user@host/x", false, url_scheme::http, "user@host", 80, "", "x", "/x",
                   "http://user%40host/x"},
        parse_case{"http://host/a:b@c", true, url_scheme::http, "host", 80, "", "a:b@c",
                   "/a%3Ab%40c", "http://host/a%3Ab%40c"},
        parse_case{"http://host/a%20b/c%3Fd", true, url_scheme::http, "host", 80, "a b", "c?d",
                   "/a%20b/c?d", "http://host/a%20b/c?d"},
        parse_case{"http://host/a/..", true, url_scheme::http, "host", 80, "", "", "/",
                   "http://host/"},
        parse_case{"http://host/..", true, url_scheme::http, "host", 80, "", "", "/",
                   "http://host/"},
        parse_case{"http://host/../../etc/passwd", true, url_scheme::http, "host", 80, "etc",
                   "passwd", "/etc/passwd", "http://host/etc/passwd"},
        parse_case{"http://host/.htaccess", true, url_scheme::http, "host", 80, "", ".htaccess",
                   "/.htaccess", "http://host/.htaccess"},
        parse_case{"http://host?x", true, url_scheme::http, "host?x", 80, "", "", "/",
                   "http://host?x/"},
        parse_case{"http://host/d/x?a=b/c", true, url_scheme::http, "host", 80, "d", "x?a=b/c",
                   "/d/x?a=b/c", "http://host/d/x?a=b/c"},
        parse_case{"http://host:65535/", true, url_scheme::http, "host", 65535, "", "", "/",
                   "http://host:65535/"},
        parse_case{"http://host/a%00b", true, url_scheme::http, "host", 80, "", "a%00b", "/a%2500b",
                   "http://host/a%2500b"},
        parse_case{std::string("http://host/a\0b", 15), true, url_scheme::http, "host", 80, "",
                   "a%00b", "/a%2500b", "http://host/a%2500b"},
        parse_case{"http://host/%2e%2E/x", true, url_scheme::http, "host", 80, "", "x", "/x",
                   "http://host/x"}));

TEST_F(UrlTest, ParseFtpTypeDefaultsToImage) {
    EXPECT_EQ(parsed("ftp://host/x").ftp_type, 'I');
    EXPECT_EQ(parsed("ftp://host/x;type=d").ftp_type, 'I');
    EXPECT_EQ(parsed("ftp://host/x;type=A").ftp_type, 'A');
    EXPECT_EQ(parsed("ftp://host/%2Fetc/x;type=a").ftp_type, 'a');
    EXPECT_EQ(parsed("http://host/x;type=a").file, "x;type=a");
}

TEST_F(UrlTest, ParseUserInformation) {
    url_record u = parsed("http://us%20er:pa:ss@host/x");
    EXPECT_EQ(u.user, "us er");
    EXPECT_EQ(u.passwd, "pa:ss");
    EXPECT_EQ(u.host, "host");

    u = parsed("ftp://user@host:2121/x");
    EXPECT_EQ(u.user, "user");
    EXPECT_EQ(u.passwd, std::nullopt);
    EXPECT_EQ(u.host, "host");
    EXPECT_EQ(u.port, 2121);

    u = parsed("http://@host/");
    EXPECT_EQ(u.user, "");
    EXPECT_EQ(u.passwd, std::nullopt);
    EXPECT_EQ(u.url, "http://@host/");

    u = parsed("https://u:p@host/");
    EXPECT_EQ(u.user, "u");
    EXPECT_EQ(u.passwd, "p");

    u = parsed("http://host/a:b@c");
    EXPECT_EQ(u.user, std::nullopt);
}

TEST_F(UrlTest, ParseKeepsProxiedRefererAndLocal) {
    url_record u;
    u.proxied = std::make_unique<url_record>(parsed("http://doc/x"));
    u.referer = "http://ref/";
    u.local = "x";
    u.user = "stale";
    ASSERT_EQ(parseurl("http://proxy:3128/", u, true), URLOK);
    EXPECT_EQ(u.user, std::nullopt);
    ASSERT_NE(u.proxied, nullptr);
    EXPECT_EQ(u.proxied->url, "http://doc/x");
    EXPECT_EQ(u.referer, "http://ref/");
    EXPECT_EQ(u.local, "x");

    url_record copy = u;
    ASSERT_NE(copy.proxied, nullptr);
    EXPECT_NE(copy.proxied.get(), u.proxied.get());
    EXPECT_EQ(copy.proxied->url, "http://doc/x");
}

struct parse_error_case {
    std::string text;
    bool strict;
    status_code result;
};

void PrintTo(const parse_error_case& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text);
}

class ParseUrlErrors : public UrlTest, public ::testing::WithParamInterface<parse_error_case> {};

TEST_P(ParseUrlErrors, Refused) {
    const parse_error_case& c = GetParam();
    url_record u;
    EXPECT_EQ(parseurl(c.text, u, c.strict), c.result) << c.text;
    EXPECT_TRUE(u.url.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseUrlErrors,
    ::testing::Values(parse_error_case{"host:dir/file", true, URLUNKNOWN},
                      parse_error_case{"host:/dir/file", true, URLUNKNOWN},
                      parse_error_case{"host:21/x", true, URLUNKNOWN},
                      parse_error_case{"host/x", true, URLUNKNOWN},
                      parse_error_case{"user@host/x", true, URLUNKNOWN},
                      parse_error_case{"mailto:someone", false, URLUNKNOWN},
                      parse_error_case{"javascript:alert(1)", false, URLUNKNOWN},
                      parse_error_case{"http://:80/", false, URLBADHOST},
                      parse_error_case{"http:///x", false, URLBADHOST},
                      parse_error_case{"http://host:0/", false, URLBADPORT},
                      parse_error_case{"http://host:/x", false, URLBADPORT},
                      parse_error_case{"http://host:", false, URLBADPORT},
                      parse_error_case{"http://host:8o/", false, URLBADPORT},
                      parse_error_case{"http://host:65536/", false, URLBADPORT},
                      parse_error_case{"http://host:4294967377/", false, URLBADPORT},
                      parse_error_case{"host:99999999999999999999/", false, URLBADPORT},
                      // Hosts that would name something other than one directory.
                      parse_error_case{"http://a%2Fb/x", false, URLBADHOST},
                      parse_error_case{"http://%2E%2E/x", false, URLBADHOST},
                      parse_error_case{"http://%2e/x", false, URLBADHOST},
                      parse_error_case{"http://../x", false, URLBADHOST},
                      parse_error_case{"http://./x", false, URLBADHOST},
                      parse_error_case{"http://a%5Cb/x", false, URLBADHOST},
                      parse_error_case{"http://a\\b/x", false, URLBADHOST},
                      parse_error_case{"http://a%20b/x", false, URLBADHOST},
                      parse_error_case{"http://a b/x", false, URLBADHOST},
                      parse_error_case{"http://a%0D%0Ab/x", false, URLBADHOST},
                      parse_error_case{"http://a\r\nb/x", false, URLBADHOST},
                      parse_error_case{"http://a%7Fb/x", false, URLBADHOST},
                      parse_error_case{std::string("http://a\0b/x", 12), false, URLBADHOST},
                      parse_error_case{"ftp://u:p@%2E%2E/x", false, URLBADHOST},
                      // A '#' would start a comment line in the cookie file.
                      parse_error_case{"http://#h/", false, URLBADHOST},
                      parse_error_case{"http://h#x/", false, URLBADHOST},
                      parse_error_case{"http://h#", false, URLBADHOST},
                      parse_error_case{"http://%23h/", false, URLBADHOST},
                      parse_error_case{"#h/x", false, URLBADHOST},
                      parse_error_case{"ftp://u@#h:21/x", false, URLBADHOST},
                      // Bracketed addresses are not known: the ':' starts a port.
                      parse_error_case{"http://[::1]/x", false, URLBADPORT},
                      parse_error_case{"http://[::1]:80/x", false, URLBADPORT}));

#ifdef VRELT_HAVE_SSL
TEST_F(UrlTest, HttpsIsSupportedWithSsl) {
    EXPECT_EQ(parsed("https://host/").proto, url_scheme::https);
}
#endif

TEST_F(UrlTest, EscapedNulStaysEscaped) {
    url_record u = parsed("http://h%00st/d%00/f%00");
    EXPECT_EQ(u.host, "h%00st");
    EXPECT_EQ(u.dir, "d%00");
    EXPECT_EQ(u.file, "f%00");
    EXPECT_EQ(u.host.find('\0'), std::string::npos);
}

TEST_F(UrlTest, ParseTraceHidesPassword) {
    log_capture log;
    url_record u;
    ASSERT_EQ(parseurl("http://joe:s3cr%65t@host:81/d/f", u, true), URLOK);
    std::string text = log.text();
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_NE(text.find("parseurl (\"http://joe:<password>@host:81/d/f\") -> "), std::string::npos)
        << text;
    EXPECT_NE(text.find("host host -> port 81 -> "), std::string::npos) << text;
    EXPECT_NE(text.find("newpath: /d/f\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Escapes and the small text helpers

TEST_F(UrlTest, PercentDecode) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"%4", "%4"},     {"%zz", "%zz"},   {"a%", "a%"},    {"%41%62c", "Abc"},
        {"%2f%2F", "//"}, {"%00", "%00"},   {"%0", "%0"},    {"%a%20", "%a "},
        {"%%41", "%A"},   {"100%", "100%"}, {"%fF", "\xFF"}, {"", ""},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        percent_decode(text);
        EXPECT_EQ(text, out) << in;
    }
}

TEST_F(UrlTest, PercentEncode) {
    EXPECT_EQ(percent_encode("a b%"), "a%20b%25");
    EXPECT_EQ(percent_encode(":@#<>[]\\^{|}\"`"), "%3A%40%23%3C%3E%5B%5D%5C%5E%7B%7C%7D%22%60");
    EXPECT_EQ(percent_encode("!$&'()*+,-./;=?_~aZ09"), "!$&'()*+,-./;=?_~aZ09");
    EXPECT_EQ(percent_encode(std::string("\x00\x1F\x7F\x80\xFF", 5)), "%00%1F%7F%80%FF");
}

TEST_F(UrlTest, SchemeHelpers) {
    EXPECT_TRUE(url_has_scheme("MAILTO:x"));
    EXPECT_TRUE(url_has_scheme("whois++:x"));
    EXPECT_FALSE(url_has_scheme("/x.html"));
    EXPECT_FALSE(url_has_scheme("host:80/x"));

    EXPECT_EQ(scheme_prefix_length("http://h/"), 7u);
    EXPECT_EQ(scheme_prefix_length("HTTPS://h/"), 8u);
    EXPECT_EQ(scheme_prefix_length("http:x"), 5u);
    EXPECT_EQ(scheme_prefix_length("mailto://x"), 7u);
    EXPECT_EQ(scheme_prefix_length("host/x"), 0u);

    EXPECT_EQ(user_info_length("u:p@host/x"), 4u);
    EXPECT_EQ(user_info_length("a@b@host/x@y"), 4u);
    EXPECT_EQ(user_info_length("host/a@b"), 0u);

    EXPECT_EQ(url_scheme_guess("FTP://h/"), url_scheme::ftp);
    EXPECT_EQ(url_scheme_guess("http://h/"), url_scheme::http);
    EXPECT_EQ(url_scheme_guess("host/x"), url_scheme::http);
    EXPECT_EQ(url_scheme_guess("host:"), url_scheme::ftp);
    EXPECT_EQ(url_scheme_guess("host:/x"), url_scheme::ftp);
    EXPECT_EQ(url_scheme_guess("host:81/x"), url_scheme::http);
    EXPECT_EQ(url_scheme_guess("host:8a/x"), url_scheme::unknown);

    EXPECT_EQ(query_start("a/b?c?d"), 3u);
    EXPECT_EQ(query_start("abc"), 3u);

    std::string path = "x;type=a";
    EXPECT_EQ(ftp_type_strip(path), 'a');
    EXPECT_EQ(path, "x");
    path = ";type=";
    EXPECT_EQ(ftp_type_strip(path), 0);
    EXPECT_EQ(path, ";type=");

    EXPECT_STREQ(url_error_text(URLUNKNOWN), "Unknown/unsupported protocol");
    EXPECT_STREQ(url_error_text(URLBADPORT), "Invalid port specification");
    EXPECT_STREQ(url_error_text(URLBADHOST), "Invalid host name");
    EXPECT_DEATH(url_error_text(URLOK), "");
}

// A URL the user gives has a scheme only when a recognised prefix begins it,
// so that 'localhost:8080/x' stays a host and a port; a link of a document
// has one whenever it begins as a scheme is written, and then parses only
// when the scheme is fetched.
TEST_F(UrlTest, UserUrlAndLinkReadSchemesApart) {
    struct reading_case {
        const char* text;
        bool user_scheme;                       // url_has_scheme
        bool link_scheme;                       // link_has_scheme
        std::optional<status_code> link_parsed; // for a link with a scheme
    };
    const reading_case cases[] = {
        {"http://h/x", true, true, URLOK},
        {"HTTP://h/x", true, true, URLOK},
        {"ftp://h/x", true, true, URLOK},
        {"mailto:me@h", true, true, URLUNKNOWN},
        {"data:image/gif;base64,R0lGODlh", false, true, URLUNKNOWN},
        {"about:blank", false, true, URLUNKNOWN},
        {"tel:+1-555-0100", false, true, URLUNKNOWN},
        {"sms:+15550100", false, true, URLUNKNOWN},
        {"man:setlocale(3)", false, true, URLUNKNOWN},
        {"urn:isbn:0451450523", false, true, URLUNKNOWN},
        {"blob:http://h/0a1b", false, true, URLUNKNOWN},
        {"ssh://git@h/r", false, true, URLUNKNOWN},
        {"git+ssh://git@h/r.git", false, true, URLUNKNOWN},
        {"x-y.z+1:a", false, true, URLUNKNOWN},
        {"localhost:8080/x", false, true, URLUNKNOWN},
        {"host:dir/file", false, true, URLUNKNOWN},
        {"host/x", false, false, std::nullopt},
        {"./x:y.html", false, false, std::nullopt},
        {"/d/a:b.html", false, false, std::nullopt},
        {"1x:y", false, false, std::nullopt},
        {"a_b:c/d", false, false, std::nullopt},
        {":x", false, false, std::nullopt},
        {"", false, false, std::nullopt},
    };
    for (const reading_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(url_has_scheme(c.text), c.user_scheme);
        EXPECT_EQ(link_has_scheme(c.text), c.link_scheme);
        url_record u;
        if (c.link_parsed) {
            EXPECT_EQ(link_parse(c.text, u), *c.link_parsed);
        }
    }
    EXPECT_EQ(scheme_syntax_length("git+ssh://h/"), 8u);
    EXPECT_EQ(scheme_syntax_length("Http:"), 5u);
    EXPECT_EQ(scheme_syntax_length("a/b:c"), 0u);
    EXPECT_EQ(scheme_syntax_length("abc"), 0u);
}

TEST_F(UrlTest, PathSplit) {
    const std::vector<std::array<std::string, 3>> cases = {
        {"a/b/c", "a/b", "c"},       {"/x", "/", "x"},      {"x", "", "x"},
        {"a/x?q=/p", "a", "x?q=/p"}, {"a/..", "a/..", ""},  {"..", "..", ""},
        {"a/.?q", "a/.", "?q"},      {"/a/b/", "/a/b", ""}, {"", "", ""},
    };
    for (const auto& c : cases) {
        std::string dir = "stale", file = "stale";
        path_split(c[0], dir, file);
        EXPECT_EQ(dir, c[1]) << c[0];
        EXPECT_EQ(file, c[2]) << c[0];
    }
}

TEST_F(UrlTest, UrlEqual) {
    EXPECT_TRUE(url_equal("HTTP://host:80/a/../b", "http://host/b"));
    EXPECT_TRUE(url_equal("host/x", "http://host/x"));
    EXPECT_FALSE(url_equal("http://Host/", "http://host/"));
    EXPECT_FALSE(url_equal("http://host/", "mailto:x"));
}

// ---------------------------------------------------------------------------
// url_string

struct url_string_case {
    std::string text;
    std::string clear;
    std::string hidden;
};

void PrintTo(const url_string_case& c, std::ostream* os) {
    *os << c.text;
}

class UrlStringTable : public UrlTest, public ::testing::WithParamInterface<url_string_case> {};

TEST_P(UrlStringTable, PasswordHidden) {
    const url_string_case& c = GetParam();
    url_record u = parsed(c.text);
    EXPECT_EQ(url_string(u, false), c.clear);
    EXPECT_EQ(url_string(u, true), c.hidden);
    // The text in clear gives the same user information again.
    url_record again = parsed(c.clear);
    EXPECT_EQ(again.user, u.user);
    EXPECT_EQ(again.passwd, u.passwd);
    EXPECT_EQ(again.host, u.host);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlStringTable,
    ::testing::Values(url_string_case{"http://joe:secret@host/x", "http://joe:secret@host/x",
                                      "http://joe:<password>@host/x"},
                      url_string_case{"ftp://joe:a%40b%3Ac@host:2121//etc/x",
                                      "ftp://joe:a%40b%3Ac@host:2121/%2Fetc/x",
                                      "ftp://joe:<password>@host:2121/%2Fetc/x"},
                      url_string_case{"http://joe:@host/", "http://joe:@host/",
                                      "http://joe:<password>@host/"},
                      url_string_case{"http://joe@host/", "http://joe@host/", "http://joe@host/"},
                      url_string_case{"http://host/a b", "http://host/a%20b", "http://host/a%20b"},
                      url_string_case{"http://a%2Fb:p%2Fq@host/x", "http://a%2Fb:p%2Fq@host/x",
                                      "http://a%2Fb:<password>@host/x"},
                      url_string_case{"ftp://u:%2F%2F@host:2121/x", "ftp://u:%2F%2F@host:2121/x",
                                      "ftp://u:<password>@host:2121/x"}));

// Texts that may not parse, shown in messages and traces: whatever the parser
// would take for a password is hidden.
TEST_F(UrlTest, UnparsedTextPasswordHidden) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://joe:secret@host/x", "http://joe:<password>@host/x"},
        {"http://joe:secret@host", "http://joe:<password>@host"},
        {"ftp://a@b:c:d@host/x@y", "ftp://a@b:<password>@host/x@y"},
        {"http://joe@host/x", "http://joe@host/x"},
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"http:joe:secret@host/x", "http:joe:<password>@host/x"},
        {"ftp:joe:secret@host//x", "ftp:joe:<password>@host//x"},
        {"mailto:joe@host", "mailto:joe@host"},
        // Without a scheme too: a proxy given as user:password@host:port.
        {"host:dir@x/y", "host:<password>@x/y"},
        {"user:pw@proxy:3128", "user:<password>@proxy:3128"},
        {"user@proxy:3128", "user@proxy:3128"},
        {"proxy:3128/a:b@c", "proxy:3128/a:b@c"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(url_text_password_hidden(text), shown) << text;
}

TEST_F(UrlTest, ParseTraceHidesPasswordOfRefusedText) {
    log_capture log;
    url_record u;
    EXPECT_EQ(parseurl("http:joe:s3cret@host/x", u, false), URLUNKNOWN);
    std::string text = log.text();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("parseurl (\"http:joe:<password>@host/x\") -> "), std::string::npos)
        << text;
}

TEST_F(UrlTest, UrlStringPasswordWithoutUserIsNotWritten) {
    url_record u = parsed("http://host/");
    u.passwd = "secret";
    EXPECT_EQ(url_string(u, false), "http://host/");
    url_record none;
    EXPECT_EQ(url_string(none, false), "");
}

// ---------------------------------------------------------------------------
// merge

struct merge_case {
    std::string base;
    std::string link;
    std::string result;
};

void PrintTo(const merge_case& c, std::ostream* os) {
    *os << c.base << " + " << c.link;
}

class MergeTable : public UrlTest, public ::testing::WithParamInterface<merge_case> {};

TEST_P(MergeTable, Resolves) {
    const merge_case& c = GetParam();
    EXPECT_EQ(merge(c.base, c.link), c.result) << c.base << " + " << c.link;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MergeTable,
    ::testing::Values(merge_case{"http://host/d/x.html?a=b/c", "y.html", "http://host/d/y.html"},
                      merge_case{"http://host", "a.html", "http://host/a.html"},
                      merge_case{"http://host?x", "a", "http://host/a"},
                      merge_case{"http://host/d/x.html", "/z/w.html", "http://host/z/w.html"},
                      merge_case{"http://host?q=/p", "/z", "http://host/z"},
                      merge_case{"/local/file.html", "/z", "/z"},
                      merge_case{"http://host/d/", "../e/f", "http://host/d/../e/f"},
                      merge_case{"http://host/d/x", "?q", "http://host/d/x?q"},
                      // A network-path reference: the base's scheme, the link's host.
                      merge_case{"http://host/d/x", "//other/p", "http://other/p"},
                      merge_case{"https://u:p@host:81/d/x?q=//z", "//o:82/p?r", "https://o:82/p?r"},
                      merge_case{"ftp://host/d/", "//other", "ftp://other"},
                      merge_case{"HTTP://host/d/x", "//other/", "HTTP://other/"},
                      merge_case{"http://host", "//", "http://"},
                      merge_case{"/local/file.html", "//other/p", "//other/p"},
                      merge_case{"dir/page.html", "//other/p", "//other/p"},
                      merge_case{"http://host/d/x", "mailto:someone", "mailto:someone"},
                      merge_case{"http://host/d/x", "FTP://o/p", "FTP://o/p"},
                      merge_case{"dir/page.html", "a.html", "dir/a.html"},
                      merge_case{"page.html", "a.html", "page.html/a.html"},
                      merge_case{"http://u:p@host:81/d/x", "/y", "http://u:p@host:81/y"},
                      merge_case{"http://host/d/x", "", "http://host/d/x"},
                      merge_case{"", "a", "/a"}));

// A link that begins with a scheme, fetched or not, is kept as written; one
// whose first segment only holds a ':' after a character that no scheme
// holds, or after "./", or that begins with '/', is a path.
INSTANTIATE_TEST_SUITE_P(
    LinksInOtherSchemes, MergeTable,
    ::testing::Values(
        merge_case{"http://host/d/x", "data:image/gif;base64,R0lGODlh",
                   "data:image/gif;base64,R0lGODlh"},
        merge_case{"http://host/d/x", "about:blank", "about:blank"},
        merge_case{"http://host/d/x", "tel:+1-555-0100", "tel:+1-555-0100"},
        merge_case{"http://host/d/x", "sms:+15550100", "sms:+15550100"},
        merge_case{"http://host/d/x", "man:setlocale(3)", "man:setlocale(3)"},
        merge_case{"http://host/d/x", "urn:isbn:0451450523", "urn:isbn:0451450523"},
        merge_case{"http://host/d/x", "blob:http://host/0a1b", "blob:http://host/0a1b"},
        merge_case{"http://host/d/x", "ssh://git@host/r", "ssh://git@host/r"},
        merge_case{"http://host/d/x", "git+ssh://git@host/r.git", "git+ssh://git@host/r.git"},
        merge_case{"http://host/d/x", "localhost:8080/y", "localhost:8080/y"},
        merge_case{"http://host/d/x", "./x:y.html", "http://host/d/./x:y.html"},
        merge_case{"http://host/d/x", "/d/a:b.html", "http://host/d/a:b.html"},
        merge_case{"http://host/d/x", "1x:y", "http://host/d/1x:y"},
        merge_case{"http://host/d/x", "a_b:c", "http://host/d/a_b:c"},
        merge_case{"http://host/d/x", "?q=a:b", "http://host/d/x?q=a:b"},
        merge_case{"git+ssh://host/d/x", "//other/p", "git+ssh://other/p"}));

// The examples of RFC 3986 (section 5.4.1) for references without a path, then
// the same references against bases that have no path (written '/' before a
// query or fragment, as the parser needs), a fragment of their own, or a query
// that holds '/'.
INSTANTIATE_TEST_SUITE_P(
    ReferencesWithoutPath, MergeTable,
    ::testing::Values(merge_case{"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
                      merge_case{"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
                      merge_case{"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
                      merge_case{"http://a/b/c/d;p?q", "?y#s", "http://a/b/c/d;p?y#s"},
                      merge_case{"http://a/b/c/", "#s", "http://a/b/c/#s"},
                      merge_case{"http://a", "", "http://a"},
                      merge_case{"http://a", "#s", "http://a/#s"},
                      merge_case{"http://a", "?y", "http://a/?y"},
                      merge_case{"http://a?x", "", "http://a/?x"},
                      merge_case{"http://a/b/c/d#f", "#s", "http://a/b/c/d#s"},
                      merge_case{"http://a/b/c/d#f", "", "http://a/b/c/d"},
                      merge_case{"http://a/b/c/d#f/g", "e", "http://a/b/c/e"},
                      merge_case{"http://a/b/c/d?q=/x", "?y", "http://a/b/c/d?y"},
                      merge_case{"page.html", "#s", "page.html#s"}));

// ---------------------------------------------------------------------------
// Host canonicalisation and proxies

TEST_F(UrlTest, HostCanonicalizeRebuildsUrl) {
    url_record u = parsed("http://joe:pw@Host.Example:81/a/b");
    url_host_canonicalize(u);
    EXPECT_EQ(u.host, "host.example");
    EXPECT_EQ(u.url, "http://joe:pw@host.example:81/a/b");
}

TEST_F(UrlTest, ProxyForScheme) {
    setenv("http_proxy", "", 1);
    unsetenv("ftp_proxy");
    EXPECT_EQ(proxy_for_scheme(url_scheme::http), "");
    EXPECT_EQ(proxy_for_scheme(url_scheme::ftp), "");
    setenv("http_proxy", "http://env:1/", 1);
    EXPECT_EQ(proxy_for_scheme(url_scheme::http), "http://env:1/");
    opt.httpproxy = "http://opt:2/";
    EXPECT_EQ(proxy_for_scheme(url_scheme::http), "http://opt:2/");
    setenv("ftp_proxy", "http://ftpproxy/", 1);
    EXPECT_EQ(proxy_for_scheme(url_scheme::ftp), "http://ftpproxy/");
    EXPECT_EQ(proxy_for_scheme(url_scheme::unknown), "");
#ifdef VRELT_HAVE_SSL
    setenv("https_proxy", "http://sslproxy/", 1);
    EXPECT_EQ(proxy_for_scheme(url_scheme::https), "http://sslproxy/");
    unsetenv("https_proxy");
#endif
    unsetenv("http_proxy");
    unsetenv("ftp_proxy");
}

TEST_F(UrlTest, ProxyAllowedForHost) {
    EXPECT_TRUE(proxy_allowed_for_host("www.example.org", {}));
    EXPECT_FALSE(proxy_allowed_for_host("www.Example.org", {"nothere", "example.ORG"}));
    EXPECT_TRUE(proxy_allowed_for_host("example.com", {"example.org"}));
}

// ---------------------------------------------------------------------------
// URL lists

TEST_F(UrlDirTest, UrlListFromFile) {
    write_file("list", "  http://a/  \r\n\r\nftp://b/x\n\t\nnot a url\nlast");
    link_list links = url_list_from_file("list");
    ASSERT_EQ(links.size(), 4u);
    EXPECT_EQ(links[0].url, "http://a/");
    EXPECT_EQ(links[1].url, "ftp://b/x");
    EXPECT_EQ(links[2].url, "not a url");
    EXPECT_EQ(links[3].url, "last");
    for (const link_position& l : links) {
        EXPECT_EQ(l.conversion, CONVERT_NONE);
        EXPECT_EQ(l.local_file, std::nullopt);
        EXPECT_FALSE(l.is_relative);
        EXPECT_FALSE(l.is_absolute);
    }
    write_file("empty", " \n\n");
    EXPECT_TRUE(url_list_from_file("empty").empty());
    EXPECT_TRUE(url_list_from_file("missing").empty());
}

TEST_F(UrlDirTest, UrlListFromFileMessages) {
    log_capture log;
    write_file("list", "http://a/\n");
    EXPECT_EQ(url_list_from_file("list").size(), 1u);
    EXPECT_TRUE(url_list_from_file("missing").empty());
    std::string text = log.text();
    EXPECT_NE(text.find("Loaded list (size 10).\n"), std::string::npos) << text;
    EXPECT_NE(text.find("missing: No such file or directory\n"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Local file names

struct options_case {
    int dirstruct = 0;
    int addhostdir = 1;
    int simplehostcheck = 1;
    int cutdirs = 0;
    int parsefile = 0;
    std::string dirprefix = ".";
};

struct local_name_case {
    std::string url;
    options_case o;
    std::string name;
};

void apply(const options_case& o) {
    opt.dirstruct = o.dirstruct;
    opt.addhostdir = o.addhostdir;
    opt.simplehostcheck = o.simplehostcheck;
    opt.cutdirs = o.cutdirs;
#ifdef VRELT_HAVE_PARSEFILE
    opt.parsefile = o.parsefile;
#endif
    opt.dirprefix = o.dirprefix;
    options_dirprefix_trim();
}

void PrintTo(const local_name_case& c, std::ostream* os) {
    *os << c.url << " -> " << c.name;
}

class LocalFileNameTable : public UrlDirTest,
                           public ::testing::WithParamInterface<local_name_case> {};

TEST_P(LocalFileNameTable, Name) {
    const local_name_case& c = GetParam();
    apply(c.o);
    EXPECT_EQ(local_file_name(parsed(c.url)), c.name) << c.url;
}

options_case flat() {
    return {};
}
options_case flat_in(std::string prefix) {
    options_case o;
    o.dirprefix = std::move(prefix);
    return o;
}
options_case tree(int cutdirs = 0, int addhostdir = 1, std::string prefix = ".") {
    options_case o;
    o.dirstruct = 1;
    o.cutdirs = cutdirs;
    o.addhostdir = addhostdir;
    o.dirprefix = std::move(prefix);
    return o;
}
options_case cut(options_case o) {
    o.parsefile = 1;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Names, LocalFileNameTable,
    ::testing::Values(
        local_name_case{"http://host/a/b/", flat(), "index.html"},
        local_name_case{"http://host/a/x.html", flat(), "x.html"},
        local_name_case{"http://host/d/x?a=b/c", flat(), "x?a=b%2Fc"},
        local_name_case{"http://host/a/b/", flat_in("out/"), "out/index.html"},
        local_name_case{"http://host/a/x.html", flat_in("out\\"), "out/x.html"},
        // An empty prefix is the current directory, not the root.
        local_name_case{"http://host/a/x.html", flat_in(""), "x.html"},
        local_name_case{"http://host/a/x.html", tree(0, 1, ""), "host/a/x.html"},
        local_name_case{"http://Host/a b/c/x.html", tree(), "Host/a%20b/c/x.html"},
        local_name_case{"http://Host/a b/c/x.html", tree(1), "Host/c/x.html"},
        local_name_case{"http://Host/a b/c/x.html", tree(5), "Host/x.html"},
        local_name_case{"http://Host/a b/c/x.html", tree(2, 0), "x.html"},
        local_name_case{"http://host/a/", tree(0, 1, "dl/"), "dl/host/a/index.html"},
        local_name_case{"http://host/", tree(), "host/index.html"},
        local_name_case{"http://HoSt/",
                        [] {
                            options_case o = tree();
                            o.simplehostcheck = 0;
                            return o;
                        }(),
                        "host/index.html"},
        local_name_case{"http://host/", tree(0, 0), "index.html"},
        local_name_case{"http://host/", tree(0, 0, "dl"), "dl/index.html"},
        local_name_case{"http://host:81/a:b/x", tree(), "host/a%3Ab/x"},
        local_name_case{"ftp://host//etc/passwd", tree(), "host/etc/passwd"},
        local_name_case{"https://host//x", tree(), "host/x"},
        local_name_case{"http://host/d/x?a=b/../../c", tree(), "host/d/x?a=b%2F..%2F..%2Fc"},
        // Control bytes from a server (a Location with CR LF, say) never reach
        // a file name, in the file part nor in a directory.
        local_name_case{"http://host/x%0d%0aX-Evil:%201", flat(), "x%0D%0AX-Evil: 1"},
        local_name_case{"http://host/a%09b%7Fc%1Fd", flat(), "a%09b%7Fc%1Fd"},
        local_name_case{"http://host/d%0A/x%0D?q=%01", tree(), "host/d%0A/x%0D?q=%01"},
        local_name_case{"http://host/x%00y", flat(), "x%00y"},
        local_name_case{"http://host/%C3%A9t%C3%A9", flat(), "\xC3\xA9t\xC3\xA9"}
#ifdef VRELT_HAVE_PARSEFILE
        ,
        local_name_case{"http://host/x.cgi?id=1", cut(flat()), "x.cgi"},
        local_name_case{"http://host/page.html#top", cut(flat()), "page.html"},
        local_name_case{"http://host/d;v/x;y", cut(flat()), "x"},
        local_name_case{"http://host/d;v/x;y?a", cut(tree()), "host/d;v/x"},
        local_name_case{"http://host/d/?q", cut(tree()), "host/d/index.html"},
        local_name_case{"http://host/d/x.html", cut(tree(0, 1, "dl;v2")), "dl;v2/host/d/x.html"},
        local_name_case{"http://host/x.html", cut(flat_in("dl;v2")), "dl;v2/x.html"},
        local_name_case{"http://host/..;x", cut(flat()), "%2E%2E"},
        local_name_case{"http://host/d/;x", cut(tree()), "host/d/index.html"}
#endif
        ));

TEST_F(UrlDirTest, DirPrefixLosesItsFinalSlashOnce) {
    opt.dirprefix = "out//";
    options_dirprefix_trim();
    EXPECT_EQ(opt.dirprefix, "out/");
    EXPECT_EQ(local_file_name(parsed("http://host/x")), "out//x");
    EXPECT_EQ(opt.dirprefix, "out/");
    opt.dirprefix = "/";
    options_dirprefix_trim();
    EXPECT_EQ(opt.dirprefix, "/");
}

TEST_F(UrlDirTest, NumberedCopiesUnlessReused) {
    url_record u = parsed("http://host/x.html");
    EXPECT_EQ(local_file_name(u), "x.html");
    write_file("x.html", "1");
    EXPECT_EQ(local_file_name(u), "x.html.1");
    write_file("x.html.1", "2");
    EXPECT_EQ(local_file_name(u), "x.html.2");
    for (int* flag : {&opt.noclobber, &opt.alwaysrest, &opt.timestamping, &opt.dirstruct}) {
        options_set_defaults();
        *flag = 1;
        opt.addhostdir = 0;
        EXPECT_EQ(local_file_name(u), "x.html");
    }
}

TEST_F(UrlDirTest, DirectoryInTheWayGetsANumber) {
    opt.dirstruct = 1;
    opt.addhostdir = 0;
    fs::create_directory("index.html");
    EXPECT_EQ(local_file_name(parsed("http://host/")), "index.html.1");
}

TEST_F(UrlTest, LocalNameHelpers) {
    EXPECT_EQ(url_cut_suffixes("a;b?c#d"), "a");
    EXPECT_EQ(url_cut_suffixes("plain"), "plain");
    EXPECT_EQ(slashes_escape("/a//b/"), "%2Fa%2F%2Fb%2F");
    EXPECT_EQ(slash_count("/a//b/"), 4);
}

// ---------------------------------------------------------------------------
// Hostile input: no local name leaves the prefix

// The name lies under the prefix and none of its components past the prefix
// is empty, "." or "..", nor holds a control byte.
::testing::AssertionResult stays_inside(const std::string& name, const std::string& prefix) {
    std::string rest = name;
    if (prefix != ".") {
        if (!rest.starts_with(prefix + "/"))
            return ::testing::AssertionFailure() << name << " is not under " << prefix;
        rest.erase(0, prefix.size() + 1);
    }
    for (unsigned char c : rest)
        if (c < 0x20 || c == 0x7F)
            return ::testing::AssertionFailure() << "control byte in " << name;
    size_t start = 0;
    while (true) {
        size_t slash = rest.find('/', start);
        std::string component = rest.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..")
            return ::testing::AssertionFailure() << "component '" << component << "' in " << name;
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return ::testing::AssertionSuccess();
}

std::vector<options_case> every_layout() {
    std::vector<options_case> all;
    for (std::string prefix : {".", "dl"})
        for (int dirstruct : {0, 1})
            for (int addhostdir : {0, 1})
                for (int cutdirs : {0, 1, 9})
                    for (int parsefile : {0, 1}) {
                        options_case o;
                        o.dirstruct = dirstruct;
                        o.addhostdir = addhostdir;
                        o.cutdirs = cutdirs;
                        o.parsefile = parsefile;
                        o.dirprefix = prefix;
                        all.push_back(o);
                    }
    return all;
}

class HostileUrls : public UrlDirTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostileUrls, NeverLeaveThePrefix) {
    const std::string& text = GetParam();
    url_record u;
    status_code result = parseurl(text, u, false);
    if (result != URLOK) {
        EXPECT_EQ(result, URLBADHOST) << text;
        return;
    }
    for (const options_case& o : every_layout()) {
        apply(o);
        std::string name = local_file_name(u);
        EXPECT_TRUE(stays_inside(name, o.dirprefix)) << text;
        // The canonical text gives the same record again.
        url_record again;
        ASSERT_EQ(parseurl(u.url, again, true), URLOK) << u.url;
        EXPECT_EQ(local_file_name(again), name) << u.url;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HostileUrls,
    ::testing::Values(
        "http://host/d/x?a=/../../../etc/passwd", "http://host/?/../x", "http://host/x?..",
        "http://host/..?x", "http://host/%2E%2E/%2E%2E/x", "http://host/%2e%2e%2f%2e%2e%2fx",
        "http://host/a%2F..%2F..%2Fb", "http://host/%2E%2E", "http://host/%2E", "http://host/.",
        "http://host//..//..//x", "http://host/a/%00/..%00/x%00",
        std::string("http://host/..\0/x", 17), std::string("http://host/d/..\0", 16),
        "http://host/a\r\n/..\r\n/x", "http://host/%0D%0A/%0a", "http://a%2Fb/x", "http://%2E%2E/x",
        "http://%2e/x", "http://h%0D%0Ast/x", "http://h\r\nst/x", "http://h%00st/x",
        "http://..%2F..%2Fetc/x", "ftp://host/%2F..%2F../x", "ftp://host//../../x",
        "ftp://host/a/b/..;type=a", "host:../../x", "host:/../../x", "http://host/a\\..\\..\\x",
        "http://host/a%5C..%5Cx", "http://..%2F..@host/x", "http://u:p%2F..%2F..@host/../x",
        "ftp://%2F..:%2F..@host/%2F../x", "http://a@b@../x", "http://a@b@..%2Fc/x",
        "http://host/" + std::string(5000, 'a') + "/../../.." + std::string(5000, '/'),
        "http://host/%2E./.%2E/%2e%2E/x", "http://host/a/./%2E/b"));

// Names handed over by other modules (FTP listings) go through the same
// guard: whatever the directory or file, nothing leaves the prefix.
class HostileNames : public UrlDirTest,
                     public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(HostileNames, NeverLeaveThePrefix) {
    const auto& [dir, file] = GetParam();
    url_record u = parsed("ftp://host/pub/");
    u.dir = dir;
    u.file = file;
    for (const options_case& o : every_layout()) {
        apply(o);
        EXPECT_TRUE(stays_inside(local_file_name(u), o.dirprefix))
            << "dir '" << dir << "' file '" << file << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, HostileNames,
    ::testing::Values(std::pair<std::string, std::string>{"pub", ".."},
                      std::pair<std::string, std::string>{"pub", "."},
                      std::pair<std::string, std::string>{"pub", ""},
                      std::pair<std::string, std::string>{"pub", "a/b"},
                      std::pair<std::string, std::string>{"pub", "../../x"},
                      std::pair<std::string, std::string>{"pub", "/etc/passwd"},
                      std::pair<std::string, std::string>{"pub", std::string("..\0x", 4)},
                      std::pair<std::string, std::string>{"pub/..", "x"},
                      std::pair<std::string, std::string>{"../..", "x"},
                      std::pair<std::string, std::string>{"/..//../.", ".."},
                      std::pair<std::string, std::string>{"pub//", "x"},
                      std::pair<std::string, std::string>{"a/./b", "x"},
                      std::pair<std::string, std::string>{std::string("a/..\0/b", 7), "x"}));

TEST_F(UrlTest, GuardedNamesAreWrittenEscaped) {
    opt.dirstruct = 1;
    url_record u = parsed("ftp://host/pub/");
    u.file = "..";
    EXPECT_EQ(local_file_name(u), "host/pub/%2E%2E");
    u.file = ".";
    EXPECT_EQ(local_file_name(u), "host/pub/%2E");
    u.file = "a/b";
    EXPECT_EQ(local_file_name(u), "host/pub/a%2Fb");
    u.file = "";
    EXPECT_EQ(local_file_name(u), "host/pub/index.html");
    u.dir = "a/../..//.";
    u.file = "x";
    EXPECT_EQ(local_file_name(u), "host/a/%2E%2E/%2E%2E/%2E/x");
    u.host = "h/../..";
    EXPECT_EQ(local_file_name(u), "h/%2E%2E/%2E%2E/a/%2E%2E/%2E%2E/%2E/x");
}

// ---------------------------------------------------------------------------
// Directories and backups

TEST_F(UrlDirTest, ParentDirectoriesMake) {
    EXPECT_EQ(parent_directories_make("plain.html"), 0);
    EXPECT_EQ(parent_directories_make("a/b/c.html"), 0);
    EXPECT_TRUE(fs::is_directory("a/b"));
    EXPECT_EQ(parent_directories_make("a/b/d.html"), 0);

    // A file where a directory is needed (a page saved before its name came
    // back as a directory, or the user's own) is never removed for it.
    log_capture log;
    fs::create_directories("x");
    write_file("x/y", "saved page");
    errno = 0;
    EXPECT_EQ(parent_directories_make("x/y/z.html"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(read_file("x/y"), "saved page");
    write_file("f", "keep");
    EXPECT_EQ(parent_directories_make("f/g/h.html"), -1);
    EXPECT_EQ(read_file("f"), "keep");
    EXPECT_EQ(log.text(), "x/y: Not a directory\n"
                          "f/g: Not a directory\n");
}

TEST_F(UrlDirTest, BackupsRotate) {
    write_file("x", "0");
    write_file("x.1", "1");
    write_file("x.2", "2");
    opt.backups = 3;
    backups_rotate("x");
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_EQ(read_file("x.1"), "0");
    EXPECT_EQ(read_file("x.2"), "1");
    EXPECT_EQ(read_file("x.3"), "2");

    write_file("x", "new");
    backups_rotate("x");
    EXPECT_EQ(read_file("x.1"), "new");
    EXPECT_EQ(read_file("x.2"), "0");
    EXPECT_EQ(read_file("x.3"), "1");
    EXPECT_FALSE(fs::exists("x.4"));

    write_file("y", "y0");
    write_file("y.1", "y1");
    opt.backups = 1;
    backups_rotate("y");
    EXPECT_EQ(read_file("y.1"), "y0");
    EXPECT_FALSE(fs::exists("y"));
    EXPECT_FALSE(fs::exists("y.2"));

    // Not a regular file: left alone.
    fs::create_directory("d");
    backups_rotate("d");
    EXPECT_TRUE(fs::is_directory("d"));
    EXPECT_FALSE(fs::exists("d.1"));

    // Nothing there yet: nothing happens.
    EXPECT_TRUE(backups_rotate("none"));
    EXPECT_FALSE(fs::exists("none.1"));
}

// Only regular files are moved, and only into a name that holds nothing or
// the oldest copy, which is dropped: anything else in the chain (a user's
// link, FIFO, device or directory) stops the rotation where it stands, so
// that no copy is lost and the file itself is not to be rewritten.
TEST_F(UrlDirTest, BackupsRotateOnlyRegularFiles) {
    struct rotate_case {
        const char* name;
        int backups;
        std::vector<std::string> regular; // files present beside the occupant
        std::string occupied;             // where the occupant stands
        std::string message;              // before the occupant's reason; "" for none
        std::vector<std::string> after;   // the regular files then, with their contents
    };
    const rotate_case cases[] = {
        {"at x.1", 1, {"x"}, "x.1", "Cannot rotate x to x.1: x.1: ", {"x=x"}},
        {"at x.1, moved no further", 2, {"x"}, "x.1", "Cannot rotate x.1 to x.2: x.1: ", {"x=x"}},
        {"at x.2, above a copy",
         2,
         {"x", "x.1"},
         "x.2",
         "Cannot rotate x.1 to x.2: x.2: ",
         {"x=x", "x.1=x.1"}},
        {"past a gap", 3, {"x", "x.1"}, "x.3", "", {"x.1=x", "x.2=x.1"}},
    };
    vrelt_test::log_capture log;
    for (const rotate_case& c : cases) {
        for (vrelt_test::occupant kind : vrelt_test::every_occupant) {
            SCOPED_TRACE(std::string(c.name) + ": " + vrelt_test::occupant_name(kind));
            for (const char* name : {"x", "x.1", "x.2", "x.3"})
                fs::remove_all(name);
            for (const std::string& name : c.regular)
                write_file(name, name);
            ASSERT_TRUE(vrelt_test::occupant_make(kind, c.occupied, "x"));
            log.take();
            run.local_write_failed = false;
            opt.backups = c.backups;
            EXPECT_EQ(backups_rotate("x"), c.message.empty());
            const std::string reason = kind == vrelt_test::occupant::symbolic_link
                                           ? "a symbolic link"
                                           : "not a regular file";
            EXPECT_EQ(log.take(), c.message.empty() ? "" : c.message + reason + "\n");
            EXPECT_EQ(run.local_write_failed, !c.message.empty());
            EXPECT_TRUE(vrelt_test::occupant_kept(kind, c.occupied, "x"));
            std::vector<std::string> after;
            for (const char* name : {"x", "x.1", "x.2", "x.3"})
                if (name != c.occupied && fs::exists(fs::symlink_status(name)))
                    after.push_back(std::string(name) + "=" + read_file(name));
            EXPECT_EQ(after, c.after);
        }
    }
}

// ---------------------------------------------------------------------------
// Registry of saved files

TEST_F(UrlTest, DownloadedFileNote) {
    downloaded_files_free();
    EXPECT_EQ(downloaded_file_note(DOWNLOADED_HTML_EXTENSION, "a.html"), 0);
    EXPECT_EQ(downloaded_file_note(DOWNLOADED_NORMALLY, "a.html"), DOWNLOADED_HTML_EXTENSION);
    EXPECT_EQ(downloaded_file_note(DOWNLOADED_LOOKUP, "a.html"), DOWNLOADED_HTML_EXTENSION);

    EXPECT_EQ(downloaded_file_note(DOWNLOADED_LOOKUP, "b.html"), 0);
    EXPECT_EQ(downloaded_file_note(DOWNLOADED_NORMALLY, "b.html"), 0);
    EXPECT_EQ(downloaded_file_note(DOWNLOADED_LOOKUP, "b.html"), DOWNLOADED_NORMALLY);

    EXPECT_EQ(downloaded_file_note(DOWNLOADED_LOOKUP, "A.html"), 0);

    // Many names stay quick to find and keep their first mode.
    for (int i = 0; i < 200000; ++i)
        downloaded_file_note(i % 2 ? DOWNLOADED_NORMALLY : DOWNLOADED_HTML_EXTENSION,
                             "d/" + std::to_string(i));
    EXPECT_EQ(downloaded_file_note(DOWNLOADED_NORMALLY, "d/199998"), DOWNLOADED_HTML_EXTENSION);
    EXPECT_EQ(downloaded_file_note(DOWNLOADED_LOOKUP, "d/199999"), DOWNLOADED_NORMALLY);

    downloaded_files_free();
    EXPECT_EQ(downloaded_file_note(DOWNLOADED_LOOKUP, "a.html"), 0);
}

} // namespace
