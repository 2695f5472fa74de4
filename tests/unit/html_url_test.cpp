/*
 * Tests how links are extracted from HTML pages: which tags and attributes count, how URLs are
 * resolved against the bases, and which bytes of the file a link covers. The fixture writes a page
 * into a temporary directory, html_file_links reads it back, and urls() reduces the result to URLs
 * where positions do not matter. Options and link tables are global state, so the fixture resets
 * both around each test. The tables are built from the tag options on first use, so a test that
 * changes those options must call link_tables_free() before the next extraction.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "html-url.h"
#include "html-url-internal.h"
#include "options.h"
#include "utils.h"

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

const char* const page_url = "http://h/d/p.html";

// Gives a test its own directory and clean global state. A test changes options through opt, and
// nothing it sets reaches the next one.
class HtmlLinks : public ::testing::Test {
  protected:
    // The tables are freed as well as the options reset, because tables built by an earlier test
    // would still reflect the options of that time.
    void SetUp() override {
        options_set_defaults();
        link_tables_free();
        // A writable array and not a pointer to a literal, as mkdtemp replaces the six X
        // characters in place. The name is copied into dir_ afterwards, when it is final.
        char pattern[] = "/tmp/vrelt-html-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The files have to go first, since rmdir removes only an empty directory.
        for (const std::string& f : files_)
            std::remove(f.c_str());
        rmdir(dir_.c_str());
        options_set_defaults();
        link_tables_free();
    }

    // Returns the path of a new file. The number of files written so far goes into the name, so
    // pages written by one test do not overwrite each other.
    std::string write(const std::string& contents) {
        std::string name = dir_ + "/page" + std::to_string(files_.size()) + ".html";
        // Binary mode keeps the bytes as given, so offsets in the string are offsets in the file.
        // The stream is closed when the function returns, so the contents are written out before a
        // caller opens the path.
        std::ofstream out(name, std::ios::binary);
        out << contents;
        files_.push_back(name);
        return name;
    }

    // The URLs of the links of the page, read from a file.
    std::vector<std::string> urls(const std::string& html,
                                  std::optional<std::string_view> base = page_url,
                                  int requisites_only = 0) {
        // Passing std::nullopt means that the caller supplies no base, which differs from leaving
        // the argument out: that gives page_url. The robots flag is not asked for, hence the null
        // pointer.
        std::vector<std::string> result;
        for (const link_position& l : html_file_links(write(html), base, requisites_only, nullptr))
            result.push_back(l.url);
        return result;
    }

    // Directory of the current test, without a trailing slash.
    std::string dir_;
    // Paths to remove in TearDown; the size also numbers the next file.
    std::vector<std::string> files_;
};

using strings = std::vector<std::string>;

// One page and the links expected from it in two modes, where the second keeps what is needed to
// display the page and leaves out links that merely lead elsewhere.
struct tag_case {
    std::string html;
    strings normal;     // links in normal mode
    strings requisites; // links in requisites-only mode
};

TEST_F(HtmlLinks, EveryTagAndAttributeInBothModes) {
    const strings x = {"http://h/d/x"};
    const strings none = {};
    // In requisites-only mode the a and area rows yield nothing, and a link tag counts only when
    // its rel is stylesheet, in any case: "icon" and "alternate stylesheet" are left out. Frames
    // and a meta refresh are kept in both modes.
    const tag_case cases[] = {
        {"<a href=\"x\">", x, none},
        {"<A HREF=\"x\">a link</A>", x, none},
        {"<applet code=\"x\">", x, x},
        {"<area href=\"x\">", x, none},
        {"<bgsound src=\"x\">", x, x},
        {"<body background=\"x\">", x, x},
        {"<embed src=\"x\">", x, x},
        {"<fig src=\"x\">", x, x},
        {"<frame src=\"x\">", x, x},
        {"<FRAME SRC=\"x\">", x, x},
        {"<iframe src=\"x\">", x, x},
        {"<img href=\"x\">", x, x},
        {"<img lowsrc=\"x\">", x, x},
        {"<img src=\"x\">", x, x},
        {"<img src=\"x\"/>", x, x},
        {"<input type=image src=\"x\">", x, x},
        {"<layer src=\"x\">", x, x},
        {"<overlay src=\"x\">", x, x},
        {"<script src=\"x\"></script>", x, x},
        {"<table background=\"x\">", x, x},
        {"<td background=\"x\">", x, x},
        {"<th background=\"x\">", x, x},
        {"<link href=\"x\">", x, none},
        {"<link rel=\"icon\" href=\"x\" />", x, none},
        {"<link rel=\"stylesheet\" href=\"x\">", x, x},
        {"<link rel=StyleSheet href=x>", x, x},
        {"<link rel=\"alternate stylesheet\" href=\"x\">", x, none},
        {"<link rel=\"stylesheet\">", none, none},
        {"<meta http-equiv=\"refresh\" content=\"0; URL=x\">", x, x},
        // The attributes of one tag come in table order, not in tag order.
        {"<img src=\"s\" lowsrc=\"l\" href=\"h\">",
         {"http://h/d/h", "http://h/d/l", "http://h/d/s"},
         {"http://h/d/h", "http://h/d/l", "http://h/d/s"}},
        {"<a name=\"x\">", none, none},
        {"<img alt=\"x\">", none, none},
        {"<p src=\"x\"><div background=\"x\">", none, none},
        {"<frame src=\"http://o/f.html\">", {"http://o/f.html"}, {"http://o/f.html"}},
    };
    // Each page is extracted twice with the same tables; the mode is an argument, so nothing has
    // to be freed in between.
    for (const tag_case& c : cases) {
        EXPECT_EQ(urls(c.html), c.normal) << c.html;
        EXPECT_EQ(urls(c.html, page_url, 1), c.requisites) << c.html << " (requisites only)";
    }
}

TEST_F(HtmlLinks, PositionsPointAtTheRawValuesInTheFile) {
    // The page mixes quoting styles, blanks around '=', character references, a fragment and a
    // refresh, so that the bytes covered by a link often differ from its URL.
    const std::string html = "<html><head><title>T</title>\n"
                             "<base href=\"http://h/d/\">\n"
                             "<link rel=stylesheet href='s.css'>\n"
                             "<meta http-equiv=Refresh content=\" 5; URL=r.html?a=1&amp;b=2 \">\n"
                             "</head><body background=bg.gif>\n"
                             "<a href=\"/abs.html#frag\">x</a> <a href=\"http://o/y\">y</a>\n"
                             "<a href=man:ls(1)>ls</a> <a href=\"./x:y.html\">x:y</a>\n"
                             "<img src = \"i&#46;png\" >\n"
                             "</body></html>\n";
    std::string file = write(html);
    // No caller base is given, so the relative links resolve through the page's own base tag. That
    // tag yields no entry of its own here.
    link_list links = html_file_links(file, std::nullopt, 0, nullptr);
    // The raw field holds the exact bytes a link covers, quotes included where there are any.
    struct expected_link {
        std::string url;
        std::string raw;
        bool is_relative;
        bool is_absolute;
    };
    // The two flags are not opposites: "/abs.html#frag" is neither relative nor absolute, as it
    // starts at the root of the host. The fragment is missing from the URL but is part of the raw
    // bytes. For the refresh, the raw bytes are just the URL within the attribute, without blanks
    // or quotes.
    const expected_link expected[] = {
        {"http://h/d/s.css", "'s.css'", true, false},
        {"http://h/d/r.html?a=1&b=2", "r.html?a=1&amp;b=2", true, false},
        {"http://h/d/bg.gif", "bg.gif", true, false},
        {"http://h/abs.html", "\"/abs.html#frag\"", false, false},
        {"http://o/y", "\"http://o/y\"", false, true},
        {"man:ls(1)", "man:ls(1)", false, true},
        {"http://h/d/./x:y.html", "\"./x:y.html\"", true, false},
        {"http://h/d/i.png", "\"i&#46;png\"", true, false},
    };
    // Asserted, not just expected, because the loop uses the same index for both arrays.
    ASSERT_EQ(links.size(), std::size(expected));
    // The file is read again so that positions are checked against the bytes on disk.
    std::optional<file_contents> bytes = file_read_all(file);
    ASSERT_TRUE(bytes);
    for (size_t i = 0; i < links.size(); ++i) {
        const link_position& l = links[i];
        EXPECT_EQ(l.url, expected[i].url) << i;
        // The range is checked before substr uses it, so a bad position ends the test with a
        // message instead of an exception.
        ASSERT_GE(l.position, 0) << i;
        ASSERT_LE(l.position + l.length, bytes->length) << i;
        EXPECT_EQ(bytes->content.substr(l.position, l.length), expected[i].raw) << i;
        EXPECT_EQ(l.is_relative, expected[i].is_relative) << i;
        EXPECT_EQ(l.is_absolute, expected[i].is_absolute) << i;
        // Extraction leaves the conversion undecided and sets no local file.
        EXPECT_EQ(l.conversion, CONVERT_NONE) << i;
        EXPECT_FALSE(l.local_file) << i;
        // Links come in the order of the file, with strictly rising positions. The first one has
        // no predecessor to compare with.
        if (i > 0) {
            EXPECT_GT(l.position, links[i - 1].position) << i;
        }
    }
}

// The two optional fields are the base passed by the caller and the value of the base option; an
// absent one means that source gives no base.
struct base_case {
    const char* what;
    std::optional<std::string> caller_base;
    std::optional<std::string> base_option;
    std::string html;
    strings expected;
};

TEST_F(HtmlLinks, BaseHandling) {
    const base_case cases[] = {
        {"no base drops relative links",
         std::nullopt,
         std::nullopt,
         "<a href=\"x\"><a href=\"/y\"><a href=\"HTTP://o/z\">",
         {"HTTP://o/z"}},
        {"caller base",
         page_url,
         std::nullopt,
         "<a href=\"x\"><a href=\"/y\">",
         {"http://h/d/x", "http://h/y"}},
        {"the base option serves without a caller base",
         std::nullopt,
         "http://opt/b/",
         "<a href=\"x\">",
         {"http://opt/b/x"}},
        {"the caller base wins over the option",
         page_url,
         "http://opt/b/",
         "<a href=\"x\">",
         {"http://h/d/x"}},
        {"document base",
         std::nullopt,
         std::nullopt,
         "<base href=\"http://b/dir/\"><a href=\"x\">",
         {"http://b/dir/x"}},
        {"relative document base without a caller base stays as written",
         std::nullopt,
         std::nullopt,
         "<base href=\"sub/\"><a href=\"x\">",
         {"sub/x"}},
        {"relative document base merged with the caller base",
         page_url,
         std::nullopt,
         "<base href=\"sub/\"><a href=\"x\">",
         {"http://h/d/sub/x"}},
        {"links before the base tag use the caller base",
         page_url,
         std::nullopt,
         "<a href=\"1\"><base href=\"http://b/\"><a href=\"2\">",
         {"http://h/d/1", "http://b/2"}},
        {"a second base replaces the first",
         page_url,
         std::nullopt,
         "<base href=\"http://b1/\"><a href=\"1\"><base href=\"http://b2/\"><a href=\"2\">",
         {"http://b1/1", "http://b2/2"}},
        {"a data: or javascript: base is no base",
         page_url,
         std::nullopt,
         "<base href=\"data:text/html,x/\"><a href=\"1\"><BASE HREF=\"JavaScript:void(0)/\">"
         "<a href=\"2\">",
         {"http://h/d/1", "http://h/d/2"}},
        {"a base in another scheme not fetched is one",
         page_url,
         std::nullopt,
         "<base href=\"weird://x/y/\"><a href=\"1\">",
         {"weird://x/y/1"}},
        {"base without href",
         page_url,
         std::nullopt,
         "<base target=_top><a href=\"1\">",
         {"http://h/d/1"}},
        {"fragment only: the page itself",
         page_url,
         std::nullopt,
         "<a href=\"#top\">",
         {"http://h/d/p.html"}},
        {"empty: the page itself", page_url, std::nullopt, "<a href=\"\">", {"http://h/d/p.html"}},
        {"query only: the page's path",
         page_url,
         std::nullopt,
         "<a href=\"?y#s\">",
         {"http://h/d/p.html?y"}},
        {"fragment only under a document base: the base",
         page_url,
         std::nullopt,
         "<base href=\"http://b/dir/i.html\"><a href=\"#top\">",
         {"http://b/dir/i.html"}},
        {"fragment from the first '#'",
         page_url,
         std::nullopt,
         "<a href=\"a.html#x#y\">",
         {"http://h/d/a.html"}},
        {"fragment of an absolute link without base",
         std::nullopt,
         std::nullopt,
         "<a href=\"http://o/a.html#x\">",
         {"http://o/a.html"}},
        {"unsupported schemes are extracted as absolute links",
         page_url,
         std::nullopt,
         "<a href=\"mailto:x@y\"><a href=\"javascript:f()\">",
         {"mailto:x@y", "javascript:f()"}},
        {"a link in any scheme is absolute, kept as written",
         page_url,
         std::nullopt,
         "<img src=\"data:image/gif;base64,R0lGODlh#x\"><iframe src=\"about:blank\">"
         "<a href=\"tel:+1-555-0100\"><a href=\"sms:+15550100\"><a href=\"man:setlocale(3)\">"
         "<a href=\"urn:isbn:0451450523\"><a href=\"blob:http://h/0a1b\">"
         "<a href=\"ssh://git@h/r\"><a href=\"git+ssh://git@h/r.git\">"
         "<a href=\"localhost:8080/x\"><a href=\"x:y.html\">",
         {"data:image/gif;base64,R0lGODlh", "about:blank", "tel:+1-555-0100", "sms:+15550100",
          "man:setlocale(3)", "urn:isbn:0451450523", "blob:http://h/0a1b", "ssh://git@h/r",
          "git+ssh://git@h/r.git", "localhost:8080/x", "x:y.html"}},
        {"a link in any scheme is kept without a base",
         std::nullopt,
         std::nullopt,
         "<a href=\"man:ls\"><a href=\"x.html\">",
         {"man:ls"}},
        {"a ':' where no scheme can end it stays in a relative path",
         page_url,
         std::nullopt,
         "<a href=\"./x:y.html\"><a href=\"/d/a:b.html\"><a href=\"1x:y\"><a href=\"a_b:c\">",
         {"http://h/d/./x:y.html", "http://h/d/a:b.html", "http://h/d/1x:y", "http://h/d/a_b:c"}},
    };
    for (const base_case& c : cases) {
        // Set for each row, also when absent, so that no row inherits the option of the one
        // before. No tables are freed here: unlike the tag lists, this option takes effect at the
        // next extraction.
        opt.base = c.base_option;
        // The view refers to the string held in the row, which outlives the call.
        std::optional<std::string_view> base;
        if (c.caller_base)
            base = *c.caller_base;
        EXPECT_EQ(urls(c.html, base), c.expected) << c.what;
    }
}

// A label, a page and the links a browser would find in it; the rows are read with the default
// base.
struct page_case {
    const char* what;
    std::string html;
    strings expected;
};

// Markup that a browser reads as text holds no link: a script's or style
// sheet's text, a text area's, the title, a comment up to its first "-->";
// hexadecimal character references decode as decimal ones do.
TEST_F(HtmlLinks, PagesReadAsBrowsersReadThem) {
    // The last row combines two rules. In "r&#x2Ehtml" the digits 2E are followed by 'h', a letter
    // that is no hex digit, so the reference is left as written. The text then has a '#', and
    // cutting the fragment there leaves "r&". In "&#x79.html" a '.' follows, so the reference
    // decodes to 'y'.
    const page_case cases[] = {
        {"a script building anchors in a string",
         "<script>var h = '';\nfor (const s of sponsors)\n"
         "  h += \"<a href='\" + s.href + \"'>\" + s.name + \"</a>\";\n</script>"
         "<a href=\"real.html\">",
         {"http://h/d/real.html"}},
        {"a script's own src, and what a script writes",
         "<script src=\"s.js\"></script>"
         "<script>document.write('<img src=\"w.png\">');</script><img src=\"i.png\">",
         {"http://h/d/s.js", "http://h/d/i.png"}},
        {"a style sheet's comment",
         "<style>/* <link href=\"old.css\"> */ body { color: red }</style>"
         "<link rel=stylesheet href=\"s.css\">",
         {"http://h/d/s.css"}},
        {"an end tag in upper case",
         "<SCRIPT>x = '<a href=1>';</SCRIPT ><a href=2>",
         {"http://h/d/2"}},
        {"text area and title",
         "<title>See <a href=1></title><textarea><img src=2></textarea><a href=3>",
         {"http://h/d/3"}},
        {"comments holding '--' before and after a link",
         "<!-- build with --release --><a href=1><!-- <a href=2> see --help --><a href=3>",
         {"http://h/d/1", "http://h/d/3"}},
        {"a comment whose dashes do not pair",
         "<!-- x --- <a href=1> --><a href=2>",
         {"http://h/d/2"}},
        {"empty comments", "<!--><a href=1><!---><a href=2>", {"http://h/d/1", "http://h/d/2"}},
        {"an unterminated comment", "<a href=1><!-- <a href=2>", {"http://h/d/1"}},
        {"hexadecimal references",
         "<a href=\"&#x72;eal.html\"><a href=\"&#X2F;x.html\"><a href=\"/d/&#x79.html\">",
         {"http://h/d/real.html", "http://h/x.html", "http://h/d/y.html"}},
        {"a hexadecimal reference followed by a letter that is no hex digit",
         "<a href=\"r&#x2Ehtml\">",
         {"http://h/d/r&"}},
    };
    for (const page_case& c : cases)
        EXPECT_EQ(urls(c.html), c.expected) << c.what;
    // Also when only anchors are followed, a script's text holds none.
    opt.followtags = {"a"};
    // The loop above has already built the tables from the default options, so the new list counts
    // only after they are freed.
    link_tables_free();
    EXPECT_EQ(urls("<script>h = '<a href=1>';</script><a href=2>"), strings{"http://h/d/2"});
}

TEST_F(HtmlLinks, AttributeWithoutValueHoldsNoLink) {
    // Reuses the row type of the base test. The option field is not read here, and the caller base
    // must be present, as the loop dereferences it without a check.
    const base_case cases[] = {
        {"href before '>'", page_url, std::nullopt, "<a href>x</a><a href=y>", {"http://h/d/y"}},
        {"after a value that is '='", page_url, std::nullopt, "<a c== href>x</a>", {}},
        {"before a value of the same name: the first counts",
         page_url,
         std::nullopt,
         "<a href href=\"x\">",
         {}},
        {"one of several link attributes",
         page_url,
         std::nullopt,
         "<img src lowsrc=\"l\">",
         {"http://h/d/l"}},
        {"base href", page_url, std::nullopt, "<base href><a href=x>", {"http://h/d/x"}},
        {"meta refresh content",
         page_url,
         std::nullopt,
         "<meta http-equiv=refresh content><a href=x>",
         {"http://h/d/x"}},
    };
    for (const base_case& c : cases)
        EXPECT_EQ(urls(c.html, *c.caller_base), c.expected) << c.what;
    // In requisites-only mode a link tag needs rel="stylesheet": a bare rel is none.
    EXPECT_TRUE(urls("<link rel href=s.css>", page_url, 1).empty());
}

// The href as written, quotes included, and whether it refers to the page it stands in.
struct same_document_case {
    std::string href;
    bool is_same_document;
};

TEST_F(HtmlLinks, SameDocumentReferences) {
    // The test is made on the trimmed and decoded value, so "&#35;s" counts as "#s". What matters
    // is how the link is written, not where it leads: "/d/p.html" resolves to the page's own URL
    // and still does not count, and neither does a query alone.
    const same_document_case cases[] = {
        {"\"\"", true},           {"\"#s\"", true},
        {"\"  #s \"", true},      {"\"&#35;s\"", true},
        {"\"?y\"", false},        {"\"p.html#s\"", false},
        {"\"/d/p.html\"", false}, {"\"http://h/d/p.html#s\"", false},
    };
    for (const same_document_case& c : cases) {
        link_list links = html_file_links(write("<a href=" + c.href + ">"), page_url, 0, nullptr);
        // Asserted before links[0] is read.
        ASSERT_EQ(links.size(), 1u) << c.href;
        EXPECT_EQ(links[0].is_same_document, c.is_same_document) << c.href;
    }
}

TEST_F(HtmlLinks, BaseHrefsRecordedOnlyForConversion) {
    // The last two base tags are there to yield nothing: one has an href without a value, the
    // other has no href at all.
    const std::string html = "<a href=\"1\"><base href=\"sub/\"><a href=\"2\">"
                             "<BASE HREF=http://b/><a href=\"3\"><base href><base target=t>";
    EXPECT_EQ(urls(html), (strings{"http://h/d/1", "http://h/d/sub/2", "http://b/3"}));
    // Takes the text itself and not a path to read, so positions can be checked against the
    // string. Unlike html_file_links it also returns the href of a base tag as an entry.
    link_list links = html_text_links_to_convert(html, "p.html", page_url);
    struct expected_link {
        std::string url;
        std::string raw;
        bool is_base_href;
    };
    const expected_link expected[] = {
        {"http://h/d/1", "\"1\"", false},     {"http://h/d/sub/", "\"sub/\"", true},
        {"http://h/d/sub/2", "\"2\"", false}, {"http://b/", "http://b/", true},
        {"http://b/3", "\"3\"", false},
    };
    ASSERT_EQ(links.size(), std::size(expected));
    for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_EQ(links[i].url, expected[i].url) << i;
        EXPECT_EQ(html.substr(links[i].position, links[i].length), expected[i].raw) << i;
        EXPECT_EQ(links[i].is_base_href, expected[i].is_base_href) << i;
        EXPECT_EQ(links[i].conversion, CONVERT_NONE) << i;
    }
}

TEST_F(HtmlLinks, FollowAndIgnoreTags) {
    // The base tag comes first, so the host in the results tells whether it was scanned: b if it
    // was, h if it was left out and page_url served instead.
    const std::string html = "<base href=\"http://b/\"><img src=\"i\"><a href=\"x\">"
                             "<frame src=\"f\">";
    EXPECT_EQ(urls(html), (strings{"http://b/i", "http://b/x", "http://b/f"}));

    opt.followtags = {"IMG"};
    // Drops the tables built by the extraction above; without this the new list would have no
    // effect.
    link_tables_free();
    // Only img tags are scanned: the base tag is ignored too.
    EXPECT_EQ(urls(html), (strings{"http://h/d/i"}));

    // The follow list has to be emptied here, or the tables would still be limited to img tags.
    opt.followtags.clear();
    // Ignoring one tag leaves the others in force, the base tag among them, so the results are on
    // host b again. The name matches without regard to case.
    opt.ignoretags = {"A"};
    link_tables_free();
    EXPECT_EQ(urls(html), (strings{"http://b/i", "http://b/f"}));

    opt.followtags = {"a", "img"};
    // A tag in both lists is ignored, which leaves just the anchor. The base tag is not in the
    // follow list, so the anchor resolves against page_url.
    opt.ignoretags = {"img"};
    link_tables_free();
    EXPECT_EQ(urls(html), (strings{"http://h/d/x"}));

    // The tables are built once: later option changes do not reach them.
    opt.followtags.clear();
    // With both lists empty again, a rebuilt table would give three links. The unchanged single
    // result shows that the old tables are still in use.
    opt.ignoretags.clear();
    EXPECT_EQ(urls(html), (strings{"http://h/d/x"}));
    link_tables_free();
    EXPECT_EQ(urls(html).size(), 3u);
}

// A row without a url expects no link at all, and its raw field is then not read.
struct refresh_case {
    std::string content; // the attribute's value as written, quotes included
    std::optional<std::string> url;
    std::string raw; // the bytes of the file the link covers
};

TEST_F(HtmlLinks, MetaRefreshForms) {
    // The accepted form is optional digits, a ';' right after them, optional blanks, "URL=" in any
    // case, optional blanks, then the URL. A blank before the ';' or before the '=' rules it out.
    // An empty URL still gives a link, to the page itself, that covers no bytes.
    const refresh_case cases[] = {
        {"\"5; URL=http://x/y\"", "http://x/y", "http://x/y"},
        {"\"0;url=r.html\"", "http://h/d/r.html", "r.html"},
        {"\";URL=r.html\"", "http://h/d/r.html", "r.html"},
        {"\"5;   uRl=   r.html\"", "http://h/d/r.html", "r.html"},
        {"\"  5; URL=r.html  \"", "http://h/d/r.html", "r.html"},
        {"\"0; URL=a?b=1&amp;c=2\"", "http://h/d/a?b=1&c=2", "a?b=1&amp;c=2"},
        {"\"0; URL=r.html#part\"", "http://h/d/r.html", "r.html#part"},
        {"0;URL=r.html", "http://h/d/r.html", "r.html"},
        {"'0;URL=r.html'", "http://h/d/r.html", "r.html"},
        {"\"0; URL=\"", "http://h/d/p.html", ""},
        {"\"URL=r.html\"", std::nullopt, ""},
        {"\"5 ; URL=r.html\"", std::nullopt, ""},
        {"\"5;URL =r.html\"", std::nullopt, ""},
        {"\"5;URLr.html\"", std::nullopt, ""},
        {"\"5\"", std::nullopt, ""},
        {"\"5;\"", std::nullopt, ""},
        {"\"x5;URL=r.html\"", std::nullopt, ""},
        // Only the decoded value has the form: no bytes of the file hold the URL alone.
        {"\"5&#59; URL=r.html\"", std::nullopt, ""},
    };
    for (const refresh_case& c : cases) {
        // The attribute value starts at offset 35. With "0;url=r.html" in quotes the link
        // therefore starts at 42, past the quote, the two characters before "url=" and the four of
        // "url=" itself, and is 6 bytes long.
        std::string html = "<meta http-equiv=\"Refresh\" content=" + c.content + ">";
        std::string file = write(html);
        link_list links = html_file_links(file, page_url, 0, nullptr);
        if (!c.url) {
            EXPECT_TRUE(links.empty()) << c.content;
            continue;
        }
        ASSERT_EQ(links.size(), 1u) << c.content;
        EXPECT_EQ(links[0].url, *c.url) << c.content;
        ASSERT_LE(links[0].position + links[0].length, static_cast<int64_t>(html.size()));
        EXPECT_EQ(html.substr(links[0].position, links[0].length), c.raw) << c.content;
        // The link covers a part of a longer attribute value, so whoever writes a new URL there
        // must not add quotes, which would land inside the value.
        EXPECT_TRUE(links[0].write_unquoted) << c.content;
    }
    // Both attributes are needed: http-equiv without content gives no link, and neither does
    // content without http-equiv.
    EXPECT_TRUE(urls("<meta http-equiv=refresh>").empty());
    EXPECT_TRUE(urls("<meta content=\"0; URL=x\">").empty());
    EXPECT_EQ(urls("<meta http-equiv=refresh content=\"0; URL=x\">", page_url, 1),
              (strings{"http://h/d/x"}));
    // Other links are written back quoted.
    link_list plain = html_file_links(write("<a href=x>"), page_url, 0, nullptr);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0].write_unquoted);
}

// A page head and the flag expected from it. The loop appends an ordinary link, so the page is not
// empty even in the row without a tag.
struct robots_case {
    std::string tag;
    int nofollow;
};

TEST_F(HtmlLinks, RobotsMetaTag) {
    // The content is a list separated by commas, with blanks allowed around a word, and whole
    // words are compared in any case: "nofollowing" and "no follow" do not count. A tag that also
    // has http-equiv=refresh is taken as a refresh and not as a robots tag, while another
    // http-equiv value does not get in the way.
    const robots_case cases[] = {
        {"<meta name=robots content=nofollow>", 1},
        {"<meta name=\"ROBOTS\" content=\"NoFollow\">", 1},
        {"<meta name=robots content=NONE>", 1},
        {"<meta name=robots content=\"noindex,nofollow\">", 1},
        {"<meta name=robots content=\"nofollow,noindex\">", 1},
        {"<meta name=robots content=\"noindex, nofollow\">", 1},
        {"<meta name=robots content=\"index , none\">", 1},
        {"<meta name=robots content=\" nofollow \">", 1},
        {"<meta name=robots content=\"index,no\">", 0},
        {"<meta name=robots content=\"no\">", 0},
        {"<meta name=robots content=\"noindex\">", 0},
        {"<meta name=robots content=\"nofollowing\">", 0},
        {"<meta name=robots content=\"no follow\">", 0},
        {"<meta name=robots content=\"\">", 0},
        {"<meta name=robots>", 0},
        {"<meta name=googlebot content=nofollow>", 0},
        {"<meta content=nofollow>", 0},
        {"<meta http-equiv=refresh name=robots content=nofollow>", 0},
        {"<meta http-equiv=expires name=robots content=nofollow>", 1},
        {"", 0},
    };
    for (const robots_case& c : cases) {
        // Starts at 7, a value that extraction does not produce in these rows, so the rows
        // expecting 0 also show that the flag was written.
        int nofollow = 7;
        html_file_links(write(c.tag + "<a href=x>"), page_url, 0, &nofollow);
        EXPECT_EQ(nofollow, c.nofollow) << c.tag;
    }
    // The links are still returned; asking for no flag is fine.
    EXPECT_EQ(urls("<meta name=robots content=nofollow><a href=x>"), (strings{"http://h/d/x"}));
}

TEST_F(HtmlLinks, UnreadableFileGivesNoLinks) {
    // The flag must keep this value, as a file that cannot be read leaves it untouched. A caller
    // that wants a defined flag after a failure has to set it beforehand.
    int nofollow = 7;
    link_list links = html_file_links(dir_ + "/missing.html", page_url, 0, &nofollow);
    EXPECT_TRUE(links.empty());
    EXPECT_EQ(nofollow, 7);
}

TEST_F(HtmlLinks, EmptyAndLinklessFiles) {
    int nofollow = 7;
    // An empty file is not a failure: it gives no links as well, but the flag is set to 0.
    EXPECT_TRUE(html_file_links(write(""), page_url, 0, &nofollow).empty());
    EXPECT_EQ(nofollow, 0);
    EXPECT_TRUE(urls("<p>no links <b>here</b></p>").empty());
}

TEST(LinkTables, KnownTagIndex) {
    // The indexes are positions in a table of tag names. They fit the alphabetical order of the
    // tags in the rows of EveryTagAndAttributeInBothModes together with base: a is 0, base is 3,
    // th is 19. Adding a tag shifts the numbers after it. Lookup ignores case, and an unknown or
    // empty name gives -1.
    EXPECT_EQ(known_tag_index("a"), 0);
    EXPECT_EQ(known_tag_index("BASE"), 3);
    EXPECT_EQ(known_tag_index("th"), 19);
    EXPECT_EQ(known_tag_index("b"), -1);
    EXPECT_EQ(known_tag_index("zz"), -1);
    EXPECT_EQ(known_tag_index(""), -1);
}

TEST(LinkTables, TagAttributeValue) {
    // The tag is put together by hand, without a scanner. It points to this array, so later
    // changes to an element are seen through the tag.
    html_attribute attributes[2];
    attributes[0].name = "href";
    attributes[0].value = "first";
    attributes[1].name = "href";
    attributes[1].value = "second";
    html_tag tag;
    tag.name = "a";
    tag.attributes = attributes;
    tag.attribute_count = 2;
    // Starts outside the range of valid indexes, so that a result of 0 shows the lookup stored it.
    int index = -1;
    // The first of two attributes with the same name wins, and the name asked for matches in any
    // case. No has_value was set above, so this also relies on its default being true.
    EXPECT_EQ(tag_attribute_value(tag, "HREF", &index), "first");
    EXPECT_EQ(index, 0);
    // The index argument may be left out when the caller needs just the value.
    EXPECT_FALSE(tag_attribute_value(tag, "src"));
    // Written without a value, the first holds none, and hides the second.
    attributes[0].value = "href";
    // The value now repeats the name, as the scanner reports it for a bare attribute, so the flag
    // alone tells that there is no value.
    attributes[0].has_value = false;
    index = -1;
    EXPECT_FALSE(tag_attribute_value(tag, "href", &index));
    // A lookup that finds no value leaves the index as it was, so callers must check the result
    // before using the index.
    EXPECT_EQ(index, -1);
}

} // namespace
