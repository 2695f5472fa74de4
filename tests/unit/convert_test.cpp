// Link conversion: relative paths, value replacement, backups, the registries,
// and whole pages converted at the end of a run so that their links work as
// local files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "convert-internal.h"
#include "convert.h"
#include "link_check.h"
#include "log_capture.h"
#include "name_occupant.h"
#include "options.h"
#include "os2/process.h"
#include "process.h"
#include "run-state.h"
#include "test_data.h"
#include "url.h"
#include "utils.h"

namespace {

// The settings, as the configuration writes them.
option_record& opt = options_settable();

using strings = std::vector<std::string>;
using vrelt_test::read_file;

TEST(RelativePath, FromTheDocumentsDirectory) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"host/a/b.html", "host/c/d.gif", "../c/d.gif"},
        {"host/a/b.html", "host/a/c.gif", "c.gif"},
        {"host/a/b.html", "host/a/b.html", "b.html"},
        {"host/a/b/c.html", "host/x/y/z.gif", "../../x/y/z.gif"},
        {"host/ab/c.html", "host/ac/d.gif", "../ac/d.gif"},
        {"host/a/c.html", "host/a/sub/d.gif", "sub/d.gif"},
        {"p.html", "a.gif", "a.gif"},
        {"h1/p.html", "h2/x/a.gif", "../h2/x/a.gif"},
        {"host/a/b.html", "/abs/x.gif", "/abs/x.gif"},
    };
    for (const auto& [document, target, expected] : cases) {
        SCOPED_TRACE(std::string(document) + " -> " + target);
        EXPECT_EQ(relative_path_make(document, target), expected);
    }
}

struct replace_case {
    const char* name;
    std::string raw;
    bool unquoted;
    std::string expected;
};

TEST(AttributeValueReplace, QuotesAndFragments) {
    const replace_case cases[] = {
        {"double quotes stay", "\"old.html\"", false, "\"NEW\""},
        {"single quotes stay", "'old.html'", false, "'NEW'"},
        {"no quotes get double ones", "old.html", false, "\"NEW\""},
        {"fragment kept as written", "\"old.html#Part%202\"", false, "\"NEW#Part%202\""},
        {"character reference is no fragment", "\"a?x=&#35;1\"", false, "\"NEW\""},
        {"fragment after a character reference", "\"a?x=&#35;1#f\"", false, "\"NEW#f\""},
        {"empty quoted value", "\"\"", false, "\"NEW\""},
        {"refresh URL inside a value", "old.html#top", true, "NEW#top"},
        {"unquoted fragment with a quote", "old.html#a\"b", false, "\"NEW#a&quot;b\""},
    };
    for (const replace_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "<a href=" + c.raw + ">";
        std::string out;
        int64_t end = attribute_value_replace(text, 8, static_cast<int64_t>(c.raw.size()),
                                              c.unquoted, "NEW", out);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(end, 8 + static_cast<int64_t>(c.raw.size()));
    }
}

TEST(BackupName, HtmlAddedByTheRetrievalBecomesOrig) {
    EXPECT_EQ(backup_name("h/page.html", DOWNLOADED_HTML_EXTENSION), "h/page.orig");
    EXPECT_EQ(backup_name("h/index.html", DOWNLOADED_NORMALLY), "h/index.html.orig");
    EXPECT_EQ(backup_name("h/q.cgi?x=1.html", DOWNLOADED_HTML_EXTENSION), "h/q.cgi?x=1.orig");
}

TEST(PageRewrite, EveryOtherByteStaysAndBadRegionsAreSkipped) {
    const std::string text = "<a href=\"x\"><img src=\"y\" lowsrc=\"z\">tail";
    auto mark = [](int64_t position, int64_t length, const char* url) {
        link_position l;
        l.url = url;
        l.position = position;
        l.length = length;
        l.conversion = CONVERT_TO_URL;
        return l;
    };
    // lowsrc (position 32) comes before src (position 21) in the list, as
    // extraction gives them; an overlapping region and one past the end follow.
    link_list links = {mark(8, 3, "http://h/x"), mark(32, 3, "http://h/z"),
                       mark(21, 3, "http://h/y"), mark(22, 2, "http://h/overlap"),
                       mark(39, 50, "http://h/outside")};
    std::vector<rewrite_span> spans;
    EXPECT_EQ(page_links_rewrite(text, links, "h/p.html", &spans),
              "<a href=\"http://h/x\"><img src=\"http://h/y\" lowsrc=\"http://h/z\">tail");
    ASSERT_EQ(spans.size(), 3u);
}

// The file page_source_read reads the page's links from; empty when it
// cannot read the page.
std::string source_name(const std::string& file) {
    std::optional<page_source> source = page_source_read(file, std::nullopt);
    return source ? source->file : std::string();
}

// A temporary working directory with the options of a -k run.
class Conversion : public ::testing::Test {
  protected:
    void SetUp() override {
        options_set_defaults();
        opt.convertlinks = 1;
        opt.verbose = 1;
        conversion_cleanup();
        downloaded_files_free();
    }
    void TearDown() override {
        conversion_cleanup();
        downloaded_files_free();
        options_set_defaults();
    }

    // Saves a document as the retrieval would and registers it.
    void save(const std::string& url, const std::string& file, const std::string& contents,
              bool html = true, download_mode mode = DOWNLOADED_NORMALLY) {
        parent_directories_make(file);
        vrelt_test::write_file(file, contents);
        downloaded_file_note(mode, file);
        download_register(url, file);
        if (html)
            html_download_register(url, file, mode == DOWNLOADED_HTML_EXTENSION);
    }

    scoped_work_dir work_;
};

TEST_F(Conversion, RegistriesHoldEachHtmlFileOnceAndForgetRemovedFiles) {
    save("http://h/a.html", "h/a.html", "");
    save("http://h/b", "h/b/index.html", "");
    download_register("http://h/b/", "h/b/index.html");
    html_download_register("http://h/b/", "h/b/index.html");
    save("http://h/a.html", "h/a.html", "");
    EXPECT_EQ(registered_html_files(), (strings{"h/a.html", "h/b/index.html"}));
    EXPECT_EQ(registered_file_of_url("http://h/b"), "h/b/index.html");
    EXPECT_EQ(registered_file_of_url("http://h/b/"), "h/b/index.html");
    EXPECT_EQ(registered_url_of_file("h/b/index.html"), "http://h/b/");

    download_unregister("h/b/index.html");
    EXPECT_EQ(registered_html_files(), strings{"h/a.html"});
    EXPECT_EQ(registered_file_of_url("http://h/b"), std::nullopt);
    EXPECT_EQ(registered_file_of_url("http://h/b/"), std::nullopt);
    EXPECT_EQ(registered_url_of_file("h/b/index.html"), std::nullopt);

    opt.convertlinks = 0;
    download_register("http://h/c.html", "h/c.html");
    html_download_register("http://h/c.html", "h/c.html");
    EXPECT_EQ(registered_file_of_url("http://h/c.html"), std::nullopt);
    EXPECT_EQ(registered_html_files(), strings{"h/a.html"});
}

TEST_F(Conversion, LinksBecomeLocalPathsOrCompleteUrls) {
    save("http://u:secret@h/d/p.html", "h/d/p.html",
         "<html><a href=\"q.html#sec\">q</a> <a href='../other.html'>o</a>\n"
         "<img src=\"http://h/i/a.gif\" lowsrc=\"http://h/i/b.gif\">\n"
         "<a href=\"http://elsewhere/x.html\">x</a> <a href=mailto:me@h>m</a>\n"
         "<meta http-equiv=\"refresh\" content=\"5; URL=q.html\"></html>\n");
    save("http://u:secret@h/d/q.html", "h/d/q.html", "<p>no links</p>");
    save("http://h/i/a.gif", "h/i/a.gif", "GIF", false);
    save("http://h/i/b.gif", "h/i/b.gif", "GIF", false);

    vrelt_test::log_capture log;
    links_convert_all();
    EXPECT_EQ(read_file("h/d/p.html"),
              "<html><a href=\"q.html#sec\">q</a> <a href='http://u@h/other.html'>o</a>\n"
              "<img src=\"../i/a.gif\" lowsrc=\"../i/b.gif\">\n"
              "<a href=\"http://elsewhere/x.html\">x</a> <a href=mailto:me@h>m</a>\n"
              "<meta http-equiv=\"refresh\" content=\"5; URL=q.html\"></html>\n");
    EXPECT_EQ(read_file("h/d/q.html"), "<p>no links</p>");
    EXPECT_EQ(log.text(),
              "Converting h/d/p.html... done.\nConverting h/d/q.html... nothing to do.\n");
    EXPECT_EQ(vrelt_test::broken_local_links("h"), strings{});
}

// Pages saved under layouts that differ from the URL layout (no directories,
// host directories, added .html, escaped names) end with links that a browser
// opening the files follows to the saved files.
TEST_F(Conversion, LinksWorkInEveryLocalLayout) {
    save("http://h/d/p.html", "p.html",
         "<a href=\"../i/a.gif\">a</a><a href=\"http://h2/x.gif\">b</a>"
         "<a href=\"q.cgi?x=1\">c</a><a href=\"a%20b.html\">d</a><a href=\"it's.gif\">e</a>"
         "<a href=\"100%25.gif\">f</a><a href=\"n#f\">g</a>");
    save("http://h/i/a.gif", "a.gif", "", false);
    save("http://h2/x.gif", "h2/x.gif", "", false);
    save("http://h/d/q.cgi?x=1", "sub/q.cgi?x=1.html", "", true, DOWNLOADED_HTML_EXTENSION);
    save("http://h/d/a%20b.html", "sub/a%20b.html", "", true);
    save("http://h/d/it's.gif", "it's.gif", "", false);
    save("http://h/d/100%25.gif", "dir with space/100%.gif", "", false);
    save("http://h/d/n", "sub/n#x", "", false);

    links_convert_all();
    std::string page = read_file("p.html");
    EXPECT_EQ(page,
              "<a href=\"a.gif\">a</a><a href=\"h2/x.gif\">b</a>"
              "<a href=\"sub/q.cgi%3Fx=1.html\">c</a><a href=\"sub/a%2520b.html\">d</a>"
              "<a href=\"it&#39;s.gif\">e</a><a href=\"dir&#32;with&#32;space/100%25.gif\">f</a>"
              "<a href=\"sub/n%23x#f\">g</a>");
    for (const std::string& value : vrelt_test::page_link_values(page)) {
        SCOPED_TRACE(value);
        std::optional<std::string> target = vrelt_test::file_link_target("p.html", value);
        ASSERT_TRUE(target);
        EXPECT_TRUE(std::filesystem::exists(*target)) << *target;
    }
}

// An in-page anchor, an empty link and a table of contents entry name the page
// itself: they stay as written, so they jump within the saved page. A query
// names another document; a fragment under a base element names the base.
TEST_F(Conversion, LinksThatNameThePageItselfStayAsWritten) {
    const std::string own = "<a href=\"#s\">1</a><a href=\"\">2</a><a href=#s>3</a>"
                            "<a href=\"?y\">4</a><a href=\"p.html#t\">5</a>"
                            "<a href=\"http://h/d/p.html#u\">6</a>";
    save("http://h/d/p.html", "h/d/p.html", own);
    save("http://h/d/b.html", "h/d/b.html",
         "<base href=\"http://h/e/i.html\"><a href=\"#s\">1</a>");
    save("http://h/e/i.html", "h/e/i.html", "");
    save("http://h/d/c.html", "h/d/c.html",
         "<base href=\"http://h/d/c.html\"><a href=\"#s\">1</a><a href=\"\">2</a>");
    links_convert_all();
    EXPECT_EQ(read_file("h/d/p.html"), "<a href=\"#s\">1</a><a href=\"\">2</a><a href=#s>3</a>"
                                       "<a href=\"http://h/d/p.html?y\">4</a>"
                                       "<a href=\"p.html#t\">5</a><a href=\"p.html#u\">6</a>");
    EXPECT_EQ(read_file("h/d/b.html"), "<base href=\"b.html\"><a href=\"../e/i.html#s\">1</a>");
    EXPECT_EQ(read_file("h/d/c.html"),
              "<base href=\"c.html\"><a href=\"#s\">1</a><a href=\"\">2</a>");
}

// A browser resolves the converted paths against a base element, so the base
// names the page's own file: each path then leads where it was computed to.
TEST_F(Conversion, BaseElementNamesThePageItsConvertedPathsStartFrom) {
    save("http://h/d/p.html", "h/d/p.html",
         "<head><BASE HREF='http://h/other/' target=_top></head>"
         "<a href=\"x.html#f\">x</a><img src=\"/i/a.gif\"><a href=\"gone.html\">g</a>"
         "<a href=\"http://elsewhere/\">e</a><base href=\"/other/\"><a href=\"y.html\">y</a>");
    save("http://h/other/x.html", "h/other/x.html", "");
    save("http://h/i/a.gif", "h/i/a.gif", "", false);
    save("http://h/other/y.html", "h/other/y.html", "");
    save("http://h/d/x%3Ay.html", "h/d/x:y.html", "<base href=\"http://h/d/\">");
    save("http://h/d/plain.html", "h/d/plain.html", "<a href=\"http://elsewhere/\">e</a>");
    links_convert_all();
    const std::string page = read_file("h/d/p.html");
    EXPECT_EQ(page, "<head><BASE HREF='p.html' target=_top></head>"
                    "<a href=\"../other/x.html#f\">x</a><img src=\"../i/a.gif\">"
                    "<a href=\"http://h/other/gone.html\">g</a><a href=\"http://elsewhere/\">e</a>"
                    "<base href=\"p.html\"><a href=\"../other/y.html\">y</a>");
    EXPECT_EQ(read_file("h/d/x:y.html"), "<base href=\"./x:y.html\">");
    EXPECT_EQ(read_file("h/d/plain.html"), "<a href=\"http://elsewhere/\">e</a>");
    // The base now names the page, so a browser resolves from its directory.
    EXPECT_EQ(vrelt_test::broken_local_links("h"), strings{});
}

// A browser ignores a data: or javascript: base: the page's links resolve
// against the page, as without a base. A base in another scheme that is not
// fetched (mailto:, weird:) is one no browser resolves a local path against:
// it names the page as soon as a link becomes a local path, and stays as
// written on a page where none does.
TEST_F(Conversion, BaseInASchemeNotFetched) {
    struct base_case {
        const char* name;
        std::string page, converted;
    };
    const base_case cases[] = {
        {"data:, relative links saved",
         "<base href=\"data:text/html,x/\"><a href=\"b.html\">b</a><a href=\"gone.html\">g</a>",
         "<base href=\"p.html\"><a href=\"b.html\">b</a><a href=\"http://h/d/gone.html\">g</a>"},
        {"javascript:, no link saved",
         "<BASE HREF='JavaScript:void(0)'><a href=\"gone.html\">g</a>",
         "<BASE HREF='JavaScript:void(0)'><a href=\"http://h/d/gone.html\">g</a>"},
        {"mailto:, a complete link saved",
         "<base href=\"mailto:x@y\"><a href=\"http://h/d/b.html#s\">b</a><a "
         "href=\"http://o/\">o</a>",
         "<base href=\"p.html\"><a href=\"b.html#s\">b</a><a href=\"http://o/\">o</a>"},
        {"mailto:, no link saved", "<base href=\"mailto:x@y\"><a href=\"http://o/\">o</a>",
         "<base href=\"mailto:x@y\"><a href=\"http://o/\">o</a>"},
        {"weird:, the relative link resolved into it",
         "<base href=\"weird:stuff/\"><a href=\"b.html\">y</a>",
         "<base href=\"weird:stuff/\"><a href=\"b.html\">y</a>"},
    };
    for (const base_case& c : cases) {
        SCOPED_TRACE(c.name);
        conversion_cleanup();
        downloaded_files_free();
        save("http://h/d/p.html", "h/d/p.html", c.page);
        save("http://h/d/b.html", "h/d/b.html", "");
        links_convert_all();
        EXPECT_EQ(read_file("h/d/p.html"), c.converted);
        // Where the base names the page, every local path leads to its file.
        if (c.converted.starts_with("<base href=\"p.html\">")) {
            EXPECT_EQ(vrelt_test::broken_local_links("h"), strings{});
        }
    }
}

// A path whose first segment holds ':' would read as a URL with a scheme.
// (Written bare in a page, x:y.html is a URL of the scheme "x", as a browser
// reads it: the page names these documents otherwise.)
TEST_F(Conversion, ColonInTheFirstSegmentGetsDotSlash) {
    save("http://h/d/p.html", "h/d/p.html",
         "<a href=\"http://h/d/x%3Ay.html\">1</a><a href=\"sub/x:y.html\">2</a>"
         "<a href=\"../x:d/z.html\">3</a><a href=\"./x:d/z.html\">4</a>");
    save("http://h/d/x%3Ay.html", "h/d/x:y.html", "");
    save("http://h/d/sub/x%3Ay.html", "h/d/sub/x:y.html", "");
    save("http://h/x%3Ad/z.html", "h/x:d/z.html", "");
    save("http://h/d/x%3Ad/z.html", "h/d/x:d/z.html", "");
    links_convert_all();
    EXPECT_EQ(read_file("h/d/p.html"),
              "<a href=\"./x:y.html\">1</a><a href=\"sub/x:y.html\">2</a>"
              "<a href=\"../x:d/z.html\">3</a><a href=\"./x:d/z.html\">4</a>");
    EXPECT_EQ(vrelt_test::broken_local_links("h"), strings{});
}

// A link in a scheme that is not fetched stays exactly as written, also where
// the document that a relative reading of it would name was downloaded.
TEST_F(Conversion, LinksInSchemesNotFetchedStayAsWritten) {
    const std::string page =
        "<img src=\"data:image/gif;base64,R0lGODlh\"><iframe src=\"about:blank\">"
        "</iframe><a href=\"TEL:+1-555-0100\">t</a><a href=\"x:y.html\">x</a>"
        "<a href=\"localhost:8080/z.html\">z</a><a href=\"q.html\">q</a>";
    save("http://h/d/p.html", "h/d/p.html", page);
    save("http://h/d/x%3Ay.html", "h/d/x:y.html", "");
    save("http://localhost:8080/z.html", "localhost:8080/z.html", "");
    save("http://h/d/localhost%3A8080/z.html", "h/d/localhost:8080/z.html", "");
    links_convert_all();
    std::string expected = page;
    expected.replace(expected.find("\"q.html\""), 8, "\"http://h/d/q.html\"");
    EXPECT_EQ(read_file("h/d/p.html"), expected);
}

// An attribute written without a value holds no link: a rewrite in its place
// would break the tag.
TEST_F(Conversion, AttributeWithoutValueIsNotRewritten) {
    save("http://h/d/p.html", "h/d/p.html",
         "<a href>x</a><a c== href>y</a><img src alt=i><a href=q.html>q</a>");
    save("http://h/d/q.html", "h/d/q.html", "");
    save("http://h/d/href", "h/d/href", "", false);
    links_convert_all();
    EXPECT_EQ(read_file("h/d/p.html"),
              "<a href>x</a><a c== href>y</a><img src alt=i><a href=\"q.html\">q</a>");
}

TEST_F(Conversion, ImgSrcBeforeLowsrcIsRewrittenOnce) {
    save("http://h/d/p.html", "h/d/p.html",
         "<img src=\"http://h/i/a.gif\" lowsrc=\"http://h/i/b.gif\" alt=x>");
    save("http://h/i/a.gif", "h/i/a.gif", "", false);
    links_convert_all();
    EXPECT_EQ(read_file("h/d/p.html"),
              "<img src=\"../i/a.gif\" lowsrc=\"http://h/i/b.gif\" alt=x>");
}

ino_t inode_of(const std::string& file) {
    struct stat st;
    EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
    return st.st_ino;
}

// The backup of each page holds what this run downloaded, in a file of its
// own with the page's mode and time stamp, whether conversion rewrote the
// page or left it as it was, and it takes the place of an earlier backup.
TEST_F(Conversion, BackupHoldsThisRunsDownloadInAFileOfItsOwn) {
    opt.backupconverted = 1;
    struct backup_case {
        const char* name;
        std::string url, file, backup;
        download_mode mode;
        std::string downloaded, converted;
        std::optional<std::string> earlier_backup;
    };
    const backup_case cases[] = {
        {"html added by the retrieval", "http://h/page", "h/page.html", "h/page.orig",
         DOWNLOADED_HTML_EXTENSION, "<a href=\"x\">", "<a href=\"http://h/x\">", std::nullopt},
        {"earlier backup replaced", "http://h/index.html", "h/index.html", "h/index.html.orig",
         DOWNLOADED_NORMALLY, "<a href=\"y\">", "<a href=\"http://h/y\">", "older backup"},
        {"page left as it was", "http://h/same.html", "h/same.html", "h/same.html.orig",
         DOWNLOADED_NORMALLY, "<a href=\"index.html\">", "<a href=\"index.html\">", "older backup"},
    };
    for (const backup_case& c : cases) {
        save(c.url, c.file, c.downloaded, true, c.mode);
        ASSERT_EQ(chmod(c.file.c_str(), 0640), 0);
        const struct timespec stamp[2] = {{784111777, 0}, {784111777, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, c.file.c_str(), stamp, 0), 0);
        if (c.earlier_backup)
            vrelt_test::write_file(c.backup, *c.earlier_backup);
    }
    vrelt_test::log_capture log;
    opt.verbose = 0;
    links_convert_all();
    EXPECT_EQ(log.text(), "");
    for (const backup_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_file(c.file), c.converted);
        EXPECT_EQ(read_file(c.backup), c.downloaded);
        struct stat page, backup;
        ASSERT_EQ(stat(c.file.c_str(), &page), 0);
        ASSERT_EQ(stat(c.backup.c_str(), &backup), 0);
        EXPECT_NE(backup.st_ino, page.st_ino);
        EXPECT_EQ(backup.st_nlink, 1u);
        EXPECT_EQ(backup.st_mode & 07777, 0640u);
        EXPECT_EQ(backup.st_mtime, 784111777);
    }
    // No temporary file is left behind: three pages, three backups.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("h"), {}), 6);

    // A second conversion in the run makes no second backup.
    vrelt_test::write_file("h/page.html", "<a href=\"z\">");
    backup_original("h/page.html", DOWNLOADED_HTML_EXTENSION, "<a href=\"z\">");
    EXPECT_EQ(read_file("h/page.orig"), "<a href=\"x\">");
}

// The next run downloads into the page's file in place: its backup stays as
// the earlier run left it, and is then replaced by the new download's.
TEST_F(Conversion, NextRunsDownloadLeavesTheBackupUntilItReplacesIt) {
    opt.backupconverted = 1;
    save("http://h/d/p.html", "h/d/p.html", "<a href=\"q.html\">first</a>");
    save("http://h/d/q.html", "h/d/q.html", "");
    links_convert_all();
    ASSERT_EQ(read_file("h/d/p.html.orig"), "<a href=\"q.html\">first</a>");
    const ino_t first_backup = inode_of("h/d/p.html.orig");
    EXPECT_NE(first_backup, inode_of("h/d/p.html"));

    conversion_cleanup();
    downloaded_files_free();
    vrelt_test::write_file("h/d/p.html", "<a href=\"q.html\">second</a>");
    EXPECT_EQ(read_file("h/d/p.html.orig"), "<a href=\"q.html\">first</a>");
    downloaded_file_note(DOWNLOADED_NORMALLY, "h/d/p.html");
    download_register("http://h/d/p.html", "h/d/p.html");
    html_download_register("http://h/d/p.html", "h/d/p.html");
    download_register("http://h/d/q.html", "h/d/q.html");
    vrelt_test::log_capture log;
    links_convert_all();
    EXPECT_EQ(read_file("h/d/p.html.orig"), "<a href=\"q.html\">second</a>");
    EXPECT_NE(inode_of("h/d/p.html.orig"), first_backup);
    EXPECT_NE(inode_of("h/d/p.html.orig"), inode_of("h/d/p.html"));
    EXPECT_EQ(log.text().find("Cannot back up"), std::string::npos) << log.text();

    // A download with nothing to convert leaves no older download as its backup.
    conversion_cleanup();
    downloaded_files_free();
    vrelt_test::write_file("h/d/p.html", "<p>third</p>");
    downloaded_file_note(DOWNLOADED_NORMALLY, "h/d/p.html");
    download_register("http://h/d/p.html", "h/d/p.html");
    html_download_register("http://h/d/p.html", "h/d/p.html");
    links_convert_all();
    EXPECT_EQ(read_file("h/d/p.html"), "<p>third</p>");
    EXPECT_EQ(read_file("h/d/p.html.orig"), "<p>third</p>");
    EXPECT_NE(inode_of("h/d/p.html.orig"), inode_of("h/d/p.html"));
}

// What stands at a page's name or at its backup's, when it is no regular
// file, is the user's: it is left as it is, never opened (a FIFO would block
// the run), and the page keeps the bytes it was downloaded with, for with -K
// no page is converted without its backup. Each counts as a local write
// failure of the run.
TEST_F(Conversion, NoRegularFileAtThePageOrItsBackupIsLeftAlone) {
    opt.backupconverted = 1;
    opt.verbose = 0;
    const std::string page = "h/p.html", backup = "h/p.html.orig";
    const std::string downloaded = "<a href=\"x\">";
    vrelt_test::write_file("outside", "precious");
    const std::string outside = std::filesystem::absolute("outside").string();
    for (const std::string& at : {backup, page}) {
        for (vrelt_test::occupant kind : vrelt_test::every_occupant) {
            SCOPED_TRACE(at + ": " + vrelt_test::occupant_name(kind));
            std::filesystem::remove_all("h");
            conversion_cleanup();
            downloaded_files_free();
            run.local_write_failed = false;
            save("http://h/p.html", page, downloaded);
            std::filesystem::remove(at);
            if (!vrelt_test::occupant_make(kind, at, outside)) {
                ADD_FAILURE() << "cannot make it";
                continue;
            }
            vrelt_test::log_capture log;
            links_convert_all();
            const std::string reason = kind == vrelt_test::occupant::symbolic_link
                                           ? "a symbolic link"
                                           : "not a regular file";
            EXPECT_EQ(log.text(), at == backup ? "Cannot back up " + page + " as " + backup + ": " +
                                                     reason + "\nNot converting " + page +
                                                     ": its backup could not be made\n"
                                               : "Not converting " + page + ": " + reason + "\n");
            EXPECT_TRUE(vrelt_test::occupant_kept(kind, at, outside));
            if (at == backup) {
                EXPECT_EQ(read_file(page), downloaded);
            }
            EXPECT_EQ(read_file("outside"), "precious");
            EXPECT_TRUE(run.local_write_failed);
            // No temporary file is left behind.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator("h"), {}),
                      at == backup ? 2 : 1);
        }
    }
}

// A page whose backup name is longer than a file name may be (the page's own
// name fits) keeps the bytes it was downloaded with.
TEST_F(Conversion, PageWhoseBackupNameIsTooLongIsNotConverted) {
    opt.backupconverted = 1;
    opt.verbose = 0;
    const std::string name = std::string(246, 'n') + ".html"; // 251 bytes; its backup 256
    save("http://h/" + name, "h/" + name, "<a href=\"x\">");
    run.local_write_failed = false;
    vrelt_test::log_capture log;
    links_convert_all();
    EXPECT_EQ(log.text(), "Cannot back up h/" + name + " as h/" + name +
                              ".orig: File name too long\nNot converting h/" + name +
                              ": its backup could not be made\n");
    EXPECT_EQ(read_file("h/" + name), "<a href=\"x\">");
    EXPECT_TRUE(run.local_write_failed);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("h"), {}), 1);
}

TEST_F(Conversion, NewPageKeepsThePermissionBitsAndNothingToDoLeavesThePage) {
    save("http://h/p.html", "h/p.html", "<a href=\"x\">");
    save("http://h/q.html", "h/q.html", "<a href=\"http://other/\">");
    ASSERT_EQ(chmod("h/p.html", 0640), 0);
    struct stat before;
    ASSERT_EQ(stat("h/q.html", &before), 0);
    links_convert_all();
    struct stat p, q;
    ASSERT_EQ(stat("h/p.html", &p), 0);
    ASSERT_EQ(stat("h/q.html", &q), 0);
    EXPECT_EQ(p.st_mode & 07777, 0640u);
    EXPECT_EQ(q.st_ino, before.st_ino);
    EXPECT_EQ(q.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("h"), {}), 2);
}

TEST_F(Conversion, PageWhoseLinksAlreadyReadAsConvertedKeepsItsFile) {
    save("http://h/d/p.html", "h/d/p.html", "<a href=\"q.html\">q</a>");
    save("http://h/d/q.html", "h/d/q.html", "");
    struct stat before;
    ASSERT_EQ(stat("h/d/p.html", &before), 0);
    vrelt_test::log_capture log;
    links_convert_all();
    struct stat after;
    ASSERT_EQ(stat("h/d/p.html", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(log.text(),
              "Converting h/d/p.html... done.\nConverting h/d/q.html... nothing to do.\n");
}

// Runs fn in a child that cannot write into read-only directories (a child
// that gives up root first when the tests run as root); its exit status.
template <typename Fn> int run_unprivileged(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(99);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Conversion, ReadOnlyDirectoryKeepsThePage) {
    save("http://h/p.html", "h/p.html", "<a href=\"x\">");
    ASSERT_EQ(chmod("h/p.html", 0644), 0);
    ASSERT_EQ(chmod("h", 0555), 0);
    ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
    int status = run_unprivileged([] {
        vrelt_test::log_capture log;
        links_convert_all();
        return log.text() == "Converting h/p.html... Cannot convert links in h/p.html: "
                             "Permission denied\n"
                   ? 0
                   : 1;
    });
    chmod("h", 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file("h/p.html"), "<a href=\"x\">");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("h"), {}), 1);
}

// A document that this run downloaded under a page's backup name is no
// backup: whether the page has links to convert (then it keeps them as
// downloaded) or nothing to convert, the document keeps its bytes and the
// backup is reported as not made.
TEST_F(Conversion, BackupNeverReplacesADocumentOfThisRun) {
    opt.backupconverted = 1;
    opt.verbose = 0;
    save("http://h/doc.html", "h/doc.html", "<a href=\"x\">");
    save("http://h/doc.html.orig", "h/doc.html.orig", "served doc.html.orig", false);
    save("http://h/plain.html", "h/plain.html", "<p>nothing to convert</p>");
    save("http://h/plain.html.orig", "h/plain.html.orig", "served plain.html.orig", false);
    vrelt_test::log_capture log;
    links_convert_all();
    EXPECT_EQ(log.text(), "Cannot back up h/doc.html as h/doc.html.orig: File exists\n"
                          "Not converting h/doc.html: its backup could not be made\n"
                          "Cannot back up h/plain.html as h/plain.html.orig: File exists\n");
    EXPECT_EQ(read_file("h/doc.html.orig"), "served doc.html.orig");
    EXPECT_EQ(read_file("h/plain.html.orig"), "served plain.html.orig");
    EXPECT_EQ(read_file("h/doc.html"), "<a href=\"x\">");
}

// The links of a saved page are read from what the server sent: for a page
// that this run did not download, its backup when backups are on and there
// is one under the name its retrieval gives it (page.orig where ".html" was
// added) that is no document of this run.
TEST_F(Conversion, PageSourceIsTheBackupOfAPageKeptFromAnEarlierRun) {
    struct source_case {
        const char* name;
        bool downloaded, backups, suffix_added;
        strings present; // files beside h/p.html
        std::string source;
    };
    const source_case cases[] = {
        {"kept, backup as named", false, true, false, {"h/p.html.orig"}, "h/p.html.orig"},
        {"kept, .html added", false, true, true, {"h/p.orig"}, "h/p.orig"},
        {"kept, .html added, a file under the other name",
         false,
         true,
         true,
         {"h/p.orig", "h/p.html.orig"},
         "h/p.orig"},
        {"kept, .html from its URL, the site's p.orig beside it",
         false,
         true,
         false,
         {"h/p.orig"},
         "h/p.html"},
        {"kept, no backup", false, true, true, {}, "h/p.html"},
        {"downloaded in this run", true, true, false, {"h/p.html.orig"}, "h/p.html"},
        {"backups off", false, false, false, {"h/p.html.orig"}, "h/p.html"},
    };
    opt.htmlextension = 1;
    for (const source_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("h");
        downloaded_files_free();
        conversion_cleanup();
        opt.backupconverted = c.backups;
        parent_directories_make("h/p.html");
        // A page without links reads as its own conversion.
        vrelt_test::write_file("h/p.html", "page");
        html_download_register("http://h/p.html", "h/p.html", c.suffix_added);
        if (c.downloaded)
            downloaded_file_note(DOWNLOADED_NORMALLY, "h/p.html");
        for (const std::string& file : c.present)
            vrelt_test::write_file(file, "page");
        EXPECT_EQ(source_name("h/p.html"), c.source);
    }
    // A document of this run under the backup's name holds another page,
    // whether this run downloaded it or found an earlier run's copy current.
    for (bool downloaded : {true, false}) {
        SCOPED_TRACE(downloaded ? "downloaded" : "found current");
        std::filesystem::remove_all("h");
        downloaded_files_free();
        conversion_cleanup();
        opt.backupconverted = 1;
        save("http://h/p.html.orig", "h/p.html.orig", "served", false);
        if (!downloaded)
            downloaded_files_free();
        vrelt_test::write_file("h/p.html", "served");
        EXPECT_EQ(source_name("h/p.html"), "h/p.html");
    }
    // A pipe under the backup's name is no backup, and is not read.
    std::filesystem::remove_all("h");
    downloaded_files_free();
    conversion_cleanup();
    parent_directories_make("h/p.html");
    vrelt_test::write_file("h/p.html", "page");
    ASSERT_EQ(mkfifo("h/p.html.orig", 0644), 0);
    EXPECT_EQ(source_name("h/p.html"), "h/p.html");
}

// A file under the backup's name is the source only when the page reads as
// its conversion: the same text, each link as written, rewritten to a local
// path or to its complete URL. A site's document of that name (doc.html.orig
// linked beside doc.html, saved by the earlier run) holds another text, and
// the page's own links are read.
TEST_F(Conversion, PageSourceIsABackupOnlyWhenThePageReadsAsItsConversion) {
    struct converted_case {
        const char* name;
        std::string backup, page;
        bool is_backup;
    };
    const converted_case cases[] = {
        {"links rewritten to local paths",
         "<a href=\"sub/\">s</a><img src=http://h/i.gif><a href=\"#top\">t</a>",
         "<a href=\"sub/index.html\">s</a><img src=\"../i.gif\"><a href=\"#top\">t</a>", true},
        {"to complete URLs, the fragment kept", "<a href='x.html#f'>x</a>",
         "<a href='http://h/d/x.html#f'>x</a>", true},
        {"a base pointed at the page, a refresh converted",
         "<base href=\"http://h/\"><meta http-equiv=refresh content=\"0; url=x.html\">",
         "<base href=\"p.html\"><meta http-equiv=refresh content=\"0; url=../x.html\">", true},
        {"nothing converted", "<a href=\"http://o/\">o</a>", "<a href=\"http://o/\">o</a>", true},
        {"another document", "<p>The document p.html.orig.</p>", "<a href=\"x.html\">x</a>", false},
        {"other text between the links", "<a href=\"x.html\">old</a>", "<a href=\"x.html\">new</a>",
         false},
        {"a link more", "<a href=\"x.html\">x</a>", "<a href=\"x.html\">x</a><img src=\"y.gif\">",
         false},
        {"a complete URL the link does not name", "<a href=\"x.html\">x</a>",
         "<a href=\"http://o/x.html\">x</a>", false},
    };
    opt.backupconverted = 1;
    for (const converted_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("h");
        parent_directories_make("h/d/p.html");
        vrelt_test::write_file("h/d/p.html", c.page);
        vrelt_test::write_file("h/d/p.html.orig", c.backup);
        std::optional<page_source> source = page_source_read("h/d/p.html", "http://h/d/p.html");
        ASSERT_TRUE(source);
        EXPECT_EQ(source->file, c.is_backup ? "h/d/p.html.orig" : "h/d/p.html");
        EXPECT_EQ(source->text, c.is_backup ? c.backup : c.page);
        EXPECT_EQ(source->page, c.is_backup ? std::optional<std::string>(c.page) : std::nullopt);
    }
}

// A page that time-stamping kept holds the earlier run's conversion, whose
// local paths need not be URLs of the site: it is converted from its backup.
// A page whose conversion comes out as it is keeps its file; one whose
// conversion changed is rewritten from the backup, which stays as it was.
TEST_F(Conversion, KeptPageIsConvertedFromItsBackup) {
    opt.backupconverted = 1;
    opt.htmlextension = 1;
    struct kept_case {
        const char* name;
        std::string file, backup, served, earlier, expected;
    };
    const kept_case cases[] = {
        {"unchanged", "h/d/p.html", "h/d/p.html.orig", "<a href=\"sub/\">s</a>",
         "<a href=\"sub/index.html\">s</a>", "<a href=\"sub/index.html\">s</a>"},
        {".html added, a link no longer saved", "h/d/e.html", "h/d/e.orig",
         "<a href=\"sub/\">s</a><a href=\"gone.html\">g</a>",
         "<a href=\"sub/index.html\">s</a><a href=\"gone.html\">g</a>",
         "<a href=\"sub/index.html\">s</a><a href=\"http://h/d/gone.html\">g</a>"},
    };
    save("http://h/d/sub/", "h/d/sub/index.html", "", false);
    std::vector<ino_t> inodes;
    for (const kept_case& c : cases) {
        parent_directories_make(c.file);
        vrelt_test::write_file(c.file, c.earlier);
        vrelt_test::write_file(c.backup, c.served);
        download_register("http://h/d/" + c.file.substr(4), c.file);
        html_download_register("http://h/d/" + c.file.substr(4), c.file,
                               c.backup != c.file + ".orig");
        inodes.push_back(inode_of(c.file));
    }
    links_convert_all();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const kept_case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_file(c.file), c.expected);
        EXPECT_EQ(read_file(c.backup), c.served);
        EXPECT_EQ(inode_of(c.file) == inodes[i], c.expected == c.earlier);
    }
}

// A termination signal while a page's new file or its backup is written takes
// the temporary file with it; the page stays as it was. The signal is the one
// that a write past the file size limit raises, handed to the termination
// handler, so that it arrives inside the write itself.
TEST_F(Conversion, SignalWhileAFileIsWrittenLeavesNoTemporaryFile) {
    const std::string page = "<a href=\"x\">" + std::string(100000, ' ');
    for (int backup : {0, 1}) {
        SCOPED_TRACE(backup ? "backing up" : "converting");
        opt.backupconverted = backup;
        save("http://h/p.html", "h/p.html", page);
        pid_t pid = fork();
        if (pid == 0) {
            const int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
            const struct rlimit limit { 50000, 50000 };
            struct sigaction action {};
            action.sa_handler = termination_signal_handler;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || sigaction(SIGXFSZ, &action, nullptr) != 0)
                _exit(99);
            links_convert_all();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        EXPECT_EQ(read_file("h/p.html"), page);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("h"), {}), 1);
        conversion_cleanup();
        downloaded_files_free();
    }
}

} // namespace
