// robots.txt: reading the rules that apply to this program, testing paths
// against them, and the robots.txt URL of a site.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "options.h"
#include "recur-internal.h"
#include "test_data.h"
#include "url.h"

namespace {

// The settings, as the configuration writes them.
option_record& opt = options_settable();

using strings = std::vector<std::string>;

class Robots : public ::testing::Test {
  protected:
    void SetUp() override { options_set_defaults(); }
    void TearDown() override { options_set_defaults(); }
};

struct parse_case {
    const char* name;
    std::string text;
    std::optional<std::string> useragent;
    strings rules;
};

TEST_F(Robots, ParseKeepsTheRulesThatApplyToThisProgram) {
    const parse_case cases[] = {
        {"star group", "User-agent: *\nDisallow: /private\n", {}, {"/private"}},
        {"comment after a blank is cut", "User-agent: *\nDisallow: / # all of it\n", {}, {"/"}},
        {"'#' right after the path stays", "Disallow: /a#b\n", {}, {"/a#b"}},
        {"blank inside the value stays", "Disallow: /a b  # c\n", {}, {"/a b"}},
        {"tab before the comment", "Disallow: /a\t#c\n", {}, {"/a"}},
        {"trailing blanks go", "Disallow: /a  \t\n", {}, {"/a"}},
        {"empty Disallow for us drops earlier rules",
         "User-agent: *\nDisallow: /x\nDisallow: /y\n\nUser-agent: vrelt\nDisallow:\n",
         {},
         {}},
        {"rules after an empty Disallow count",
         "Disallow: /x\nDisallow:\nDisallow: /z\n",
         {},
         {"/z"}},
        {"lines before any User-agent apply",
         "Disallow: /early\nUser-agent: other\nDisallow: /late\n",
         {},
         {"/early"}},
        {"product name", "User-agent: vrelt\nDisallow: /p\n", {}, {"/p"}},
        {"part of the full name", "User-agent: Vrelt/1.7\nDisallow: /p\n", {}, {"/p"}},
        {"pattern on the product name", "User-agent: vr?l*\nDisallow: /p\n", {}, {"/p"}},
        {"pattern with '/' on the full name", "User-agent: vrelt/1.*\nDisallow: /p\n", {}, {"/p"}},
        {"pattern with '/' that misses", "User-agent: vrelt/2.*\nDisallow: /p\n", {}, {}},
        {"another product", "User-agent: otherbot\nDisallow: /p\n", {}, {}},
        {"useragent option replaces our name",
         "User-agent: vrelt\nDisallow: /a\n\n"
         "User-agent: mozilla\nDisallow: /b\n",
         std::string("Mozilla/5.0 (X11)"),
         {"/b"}},
        {"consecutive User-agent lines add up, ours first",
         "User-agent: vrelt\nUser-agent: otherbot\nDisallow: /x\n",
         {},
         {"/x"}},
        {"consecutive User-agent lines add up, ours last",
         "User-agent: otherbot\nUser-agent: vrelt\nDisallow: /x\n",
         {},
         {"/x"}},
        {"a new group after other fields starts afresh",
         "User-agent: vrelt\nDisallow: /a\nUser-agent: otherbot\nDisallow: /b\n",
         {},
         {"/a"}},
        {"comment lines do not break a run of User-agent lines",
         "User-agent: otherbot\n# note\nUser-agent: vrelt\nDisallow: /x\n",
         {},
         {"/x"}},
        {"CR LF line ends", "User-agent: *\r\nDisallow: /a\r\nDisallow: /b\r\n", {}, {"/a", "/b"}},
        {"field names ignore case", "user-AGENT: *\ndisallow: /a\n", {}, {"/a"}},
        {"blank before the ':' is part of the name", "Disallow : /a\n", {}, {}},
        {"lines without ':' and unknown fields",
         "garbage\nAllow: /q\n   \nDisallow: /d\n",
         {},
         {"/d"}},
        {"last line without a line end", "Disallow: /last", {}, {"/last"}},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        options_set_defaults();
        opt.useragent = c.useragent;
        EXPECT_EQ(robots_parse_text(c.text), c.rules);
    }
}

TEST_F(Robots, DebugLinesTellWhatWasDropped) {
    vrelt_test::log_capture log;
    opt.debug = 1;
    robots_parse_text("User-agent: otherbot\nDisallow: /a\nnonsense\n");
    EXPECT_EQ(log.text(), "Line: User-agent: otherbot\n"
                          "Line: Disallow: /a\n"
                          "(chucking out since it is not applicable for Vrelt)\n"
                          "Line: nonsense\n"
                          "(chucked out)\n");
}

struct allow_case {
    const char* url;
    strings rules;
    bool allowed;
};

TEST_F(Robots, AllowsComparesTheEscapedPathByteWise) {
    const allow_case cases[] = {
        {"http://h/public", {"/private"}, true},
        {"http://h/private", {"/private"}, false},
        {"http://h/private2/x", {"/private"}, false},
        {"http://h/Private", {"/private"}, true},
        {"http://h/anything", {}, true},
        {"http://h/", {"/"}, false},
        {"http://h/a%20b", {"/a%20b"}, false},
        {"http://h/a%20b", {"/a b"}, true},
        {"http://h/q?x=1", {"/q?x"}, false},
        {"http://h/b", {"/a", "/b"}, false},
    };
    for (const allow_case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " against " + testing::PrintToString(c.rules));
        url_record u;
        ASSERT_EQ(parseurl(c.url, u, false), URLOK);
        EXPECT_EQ(robots_allows(u, c.rules), c.allowed);
    }
}

TEST_F(Robots, AllowsLogsTheMatch) {
    url_record u;
    ASSERT_EQ(parseurl("http://h/b/c", u, false), URLOK);
    vrelt_test::log_capture log;
    opt.debug = 1;
    EXPECT_FALSE(robots_allows(u, {"/a", "/b"}));
    EXPECT_TRUE(robots_allows(u, {"/x"}));
    EXPECT_EQ(log.text(), "Matching /b/c against: /a /b matched.\n"
                          "Matching /b/c against: /x not matched.\n");
}

TEST_F(Robots, UrlOfTheSiteRoot) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/a/b/c.html", "http://h/robots.txt"},
        {"http://U:pw@Host.Example:8080/a/?q", "http://U:pw@Host.Example:8080/robots.txt"},
        {"https://h/x", "https://h/robots.txt"},
    };
    for (const auto& [url, robots] : cases) {
        SCOPED_TRACE(url);
        url_record u = robots_url_make(url, "robots.txt");
        EXPECT_EQ(u.url, robots);
        EXPECT_EQ(u.path, "/robots.txt");
        EXPECT_EQ(u.dir, "");
    }
}

class RobotsFile : public Robots {
  protected:
    void SetUp() override {
        Robots::SetUp();
        char pattern[] = "/tmp/vrelt-robots-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        file_ = dir_ + "/robots.txt";
    }
    void TearDown() override {
        unlink(file_.c_str());
        rmdir(dir_.c_str());
        Robots::TearDown();
    }
    std::string dir_, file_;
};

TEST_F(RobotsFile, UnreadableFileAllowsEverything) {
    EXPECT_TRUE(robots_parse(dir_ + "/missing").empty());
}

TEST_F(RobotsFile, ReadsOnlyTheFirstPartAndDropsTheCutLine) {
    // One endless line: nothing of it is a rule.
    vrelt_test::write_file(file_, "Disallow: /" + std::string(2 * robots_read_limit, 'x'));
    EXPECT_TRUE(robots_parse(file_).empty());

    // A Disallow cut right after its ':' must not empty the rules read before.
    std::string head = "User-agent: *\nDisallow: /keep\n";
    std::string filler = "# " + std::string(robots_read_limit - head.size() - 3 - 10, '.') + "\n";
    std::string text = head + filler + "Disallow:";
    ASSERT_EQ(text.size(), robots_read_limit - 1);
    vrelt_test::write_file(file_, text + " /cut-here\nDisallow: /later\n");
    EXPECT_EQ(robots_parse(file_), strings{"/keep"});
}

} // namespace
