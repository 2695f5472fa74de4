/*
 * Tests the tag scanner, the function that skips markup declarations and the text pool that
 * decodes and stores texts. Most scanner tests are tables: walk() gives record() to html_walk_tags
 * as its callback, record() renders a reported tag into a string kept in a recorder, and the
 * joined strings are compared with an expected line that also holds byte positions. The
 * declaration and pool tests call their functions directly and compare what is left or stored. The
 * last tests time hostile texts against an ordinary page in the same process, so their limits are
 * mainly ratios, not fixed times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "html-parse.h"
#include "test_data.h"

using vrelt_test::repeated;

namespace {

// Escapes line feeds and other control bytes so that expectations stay on one line.
std::string shown(std::string_view s) {
    // Printable ASCII passes through. A line feed becomes \n, and other bytes below 0x20 or from
    // 0x7f up become \x and two hex digits, so the byte 0xa0 shows as \xa0.
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            // An escape is four characters and a terminator, so it fits in eight bytes. The cast
            // in the call matters where char is signed: 0xa0 would be passed as a negative int and
            // printed as ffffffa0.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
        } else
            out += c;
    }
    return out;
}

// What record() gathers during one walk. The text is a view, not a copy, so the string that is
// walked must outlive the recorder.
struct recorder {
    std::string_view text;
    std::vector<std::string> tags;
    std::vector<std::string> problems;
};

// Renders each reported tag as "name@start-end attr=[value]@rawstart+rawlength ...",
// an end tag with a leading '/', and checks that every raw value lies in the text.
void record(const html_tag& tag, void* closure) {
    // The closure reaches the callback untyped. Callers in this file pass the address of a
    // recorder; passing anything else with this callback would make the cast invalid.
    auto& r = *static_cast<recorder*>(closure);
    std::string s = (tag.is_end_tag ? "/" : "") + std::string(tag.name) + "@" +
                    std::to_string(tag.start) + "-" + std::to_string(tag.end);
    // The range is half open: for "<a href=foo>" start is 0 and end is 12, so the '>' is the byte
    // at 11.
    if (r.text[tag.start] != '<' || r.text[tag.end - 1] != '>')
        r.problems.push_back("tag bounds of " + s);
    for (int i = 0; i < tag.attribute_count; ++i) {
        const html_attribute& a = tag.attributes[i];
        // An attribute written without a value reports its own lower-cased name as the value, and
        // its raw range covers that name: "<input checked>" gives checked(no value)[checked]@7+7.
        // For a quoted value the raw range includes the quotes, while the value shown is trimmed
        // and decoded.
        s += " " + std::string(a.name) + (a.has_value ? "=[" : "(no value)[") + shown(a.value) +
             "]@" + std::to_string(a.value_raw_start) + "+" + std::to_string(a.value_raw_length);
        // A misplaced range is noted, not asserted, because the callback does not know which case
        // is running. expect_walks reports it later with the name of the case.
        if (a.value_raw_start < tag.start || a.value_raw_start + a.value_raw_length > tag.end)
            r.problems.push_back("raw value outside its tag in " + s);
    }
    // The rendered string owns copies of the name and the values, so it stays valid after the
    // callback returns, whatever the walker does with its buffers.
    r.tags.push_back(s);
}

std::string walk(std::string_view text, const html_name_list* tags,
                 const html_name_list* attributes, std::vector<std::string>* problems = nullptr) {
    // The recorder lives on this stack frame, which is enough because the callbacks run before
    // html_walk_tags returns.
    recorder r{text, {}, {}};
    html_walk_tags(text, tags, attributes, record, &r);
    // Callers that pass no vector compare the joined string alone; whatever record() noted about
    // bounds is then dropped.
    if (problems)
        *problems = r.problems;
    // Tags are joined in the order they were reported, with " | " between them. A walk that
    // reports nothing gives the empty string, which is what cases without tags expect.
    std::string joined;
    for (const std::string& t : r.tags)
        joined += (joined.empty() ? "" : " | ") + t;
    return joined;
}

// One row of a scanner table. The expected text uses the notation of record() with tags joined by
// " | ", and the label is printed when the row fails.
struct walk_case {
    const char* what;
    std::string html;
    std::vector<std::string> tags;       // {"*"}: every tag
    std::vector<std::string> attributes; // {"*"}: every attribute
    std::string expected;
};

// A null list selects everything, while a list without names selects nothing, so the two must not
// be confused: {"*"} becomes null and {} becomes a pointer to an empty list. The pointer refers to
// the caller's vector, which has to live as long as the walk.
const html_name_list* list_of(const std::vector<std::string>& names) {
    return (names.size() == 1 && names[0] == "*") ? nullptr : &names;
}

// Each case's walk reports what it expects, every raw value within its tag.
void expect_walks(std::span<const walk_case> cases) {
    for (const walk_case& c : cases) {
        std::vector<std::string> problems;
        EXPECT_EQ(walk(c.html, list_of(c.tags), list_of(c.attributes), &problems), c.expected)
            << c.what;
        // The message operands are evaluated only when the expectation fails, so front() is not
        // called on an empty vector.
        EXPECT_TRUE(problems.empty()) << c.what << ": " << problems.front();
    }
}

TEST(HtmlWalkTags, ReportsTagsWithValuesAndRawPositions) {
    // The "*" is a mark private to this file, which list_of turns into a null list; the scanner
    // does not see it.
    const std::vector<std::string> all = {"*"};
    const std::vector<std::string> a = {"a"};
    const std::vector<std::string> href = {"href"};
    // Positions are byte offsets into the row's text, and raw lengths count the quotes. In "<a
    // href = \"  x  y \" >" the value's opening quote is at 10 and the raw value is 9 bytes long,
    // hence @10+9, although the trimmed value is the 4 bytes "x  y". When a row's text is edited,
    // the offsets after the edit have to be counted again.
    const walk_case cases[] = {
        {"empty text", "", all, all, ""},
        {"text without tags", "just text, no tags at all", all, all, ""},
        {"unquoted href", "<a href=foo>", a, href, "a@0-12 href=[foo]@8+3"},
        {"upper-case names lower-cased, value keeps its case", "<A HREF=Foo.HTML>", a, href,
         "a@0-17 href=[Foo.HTML]@8+8"},
        {"quoted value trimmed, inner blanks kept", "<a href = \"  x  y \" >", a, href,
         "a@0-21 href=[x  y]@10+9"},
        {"single quotes", "<a href='x\"y'>", a, href, "a@0-14 href=[x\"y]@8+5"},
        {"attribute without value",
         "<input checked>",
         {"input"},
         {"checked"},
         "input@0-15 checked(no value)[checked]@7+7"},
        {"attribute without value, upper case",
         "<input CHECKED src=x>",
         {"input"},
         all,
         "input@0-21 checked(no value)[checked]@7+7 src=[x]@19+1"},
        {"link attribute without value", "<a href>x</a>", a, href,
         "a@0-8 href(no value)[href]@3+4 | /a@9-13"},
        {"a value that is '=', then an attribute without value", "<a c== href>", all, all,
         "a@0-12 c=[=]@5+1 href(no value)[href]@7+4"},
        {"unwanted attributes skipped", "<a title=\"t\" href=x name=n>", a, href,
         "a@0-27 href=[x]@18+1"},
        {"unwanted tag skipped", "<p href=x><a href=y>", a, href, "a@10-20 href=[y]@18+1"},
        {"no wanted tags", "<a href=x>", {}, all, ""},
        {"no wanted attributes", "<a href=x>", a, {}, "a@0-10"},
        {"empty unquoted value abandons the tag", "<a href=><a href=y>", a, href,
         "a@9-19 href=[y]@17+1"},
        {"'/' before the end of a quoted tag closes it", "<img src=\"a.png\"/>", all, all,
         "img@0-18 src=[a.png]@9+7"},
        {"'/' after a blank closes it", "<br /><link href=\"s.css\" />", all, all,
         "br@0-6 | link@6-27 href=[s.css]@17+7"},
        {"'/' after a name-only attribute", "<input disabled/>", all, all,
         "input@0-17 disabled(no value)[disabled]@7+8"},
        {"'/' ends an unquoted value's text", "<img src=a.png/>", all, all,
         "img@0-16 src=[a.png/]@9+6"},
        {"'/' elsewhere abandons", "<a / href=x><b>", all, all, "b@12-15"},
        {"':' in attribute names", "<a xml:lang=en xlink:href=\"x\">", all, all,
         "a@0-30 xml:lang=[en]@12+2 xlink:href=[x]@26+3"},
        {"wanted end tag has no attributes", "<a href=x></A>", a, href,
         "a@0-10 href=[x]@8+1 | /a@10-14"},
        {"end tag with a blank", "</a >", a, href, "/a@0-5"},
        {"end tag closed by '/'", "</a/>", a, href, "/a@0-5"},
        {"end tag with more abandoned", "</a x><a href=y>", a, href, "a@6-16 href=[y]@14+1"},
        {"line feed before the closing quote and a '>' drops the tag",
         "<a href=\"x\ny><a href=z>\"", a, href, "a@13-23 href=[z]@21+1"},
        {"a '>' before the line feed drops the tag at that '>'", "<a href=\"a>b\nc\"><a href=z>", a,
         href, "a@16-26 href=[z]@24+1"},
        {"values that run to the same place, in tags abandoned at the end",
         "<a:x=\"\"href=y<a:x=\"\"href=y /", all, all, ""},
        {"the same, closed", "<a:x=\"\"href=y<a:x=\"\"href=y >", all, all,
         "a@0-28 :x=[]@5+2 href=[y<a:x=\"\"href=y]@12+14"},
        {"line feed inside a value closed before any '>'", "<a href=\"x\ny\">", a, href,
         "a@0-14 href=[x\\ny]@8+5"},
        {"tag cut off by the end of the text", "<a href=x>t<a href=\"y", a, href,
         "a@0-10 href=[x]@8+1"},
        {"tag cut off after its name", "<a href=x>t<a", a, href, "a@0-10 href=[x]@8+1"},
        {"'<' with a blank is no tag", "< a href=x>", all, all, ""},
        {"'<' searched again from the next byte", "<<a href=x>", a, href, "a@1-11 href=[x]@9+1"},
        {"junk after an attribute name abandons", "<a href\"x\"><a href=y>", a, href,
         "a@11-21 href=[y]@19+1"},
        {"abandoned tag resumes right after its '<'", "<a x=\"<a href=y>\" %>", a, href,
         "a@6-16 href=[y]@14+1"},
        {"entities in values", "<a href=\"a&amp;b&lt;\" title=&gt;x>", a, all,
         "a@0-34 href=[a&b<]@8+13 title=[>x]@28+5"},
        {"several tags",
         "<html><body background=bg.gif><a href=\"1\">1</a></body>",
         {"a", "body"},
         {"href", "background"},
         "body@6-30 background=[bg.gif]@23+6 | a@30-42 href=[1]@38+3 | /a@43-47 | "
         "/body@47-54"},
        {"comment holding a tag", "<!-- <a href=x> --><a href=y>", a, href,
         "a@19-29 href=[y]@27+1"},
    };
    expect_walks(cases);
}

TEST(HtmlWalkTags, ManyAttributesMoveToTheHeapIntact) {
    // The 40 values alone come to 2460 bytes, far more than the 256 a text pool starts with, so
    // names and values stored early must survive the growth caused by later ones.
    std::string html = "<a";
    std::string expected = "a@0-";
    std::string attrs;
    for (int i = 1; i <= 40; ++i) {
        std::string name = "n" + std::to_string(i);
        // Value i is 3 * i copies of one letter, "bbb" for i = 1 and "cccccc" for i = 2.
        // Neighbours differ in length and in letter, so a value attached to the wrong attribute
        // shows up.
        std::string value(static_cast<size_t>(i * 3), static_cast<char>('a' + i % 26));
        html += " " + name + "=\"" + value + "\"";
        // Computed after the append, by stepping back over the value and its two quotes. For i = 1
        // the text is then 11 bytes long, so the raw value starts at 11 - 3 - 2 = 6 and is 5 bytes
        // long.
        int64_t raw_start = static_cast<int64_t>(html.size() - value.size() - 2);
        attrs += " " + name + "=[" + value + "]@" + std::to_string(raw_start) + "+" +
                 std::to_string(value.size() + 2);
    }
    html += ">";
    // The end of the tag is known only once the '>' is in place, yet it comes before the
    // attributes in the notation. That is why the attributes are collected in a string of their
    // own.
    expected += std::to_string(html.size()) + attrs;
    // This also pins that attributes are reported in the order in which they were written.
    EXPECT_EQ(walk(html, nullptr, nullptr), expected);
    // The next, ordinary tag starts afresh.
    EXPECT_EQ(walk(html + "<b c=d>", nullptr, nullptr),
              expected + " | b@" + std::to_string(html.size()) + "-" +
                  std::to_string(html.size() + 7) + " c=[d]@" + std::to_string(html.size() + 5) +
                  "+1");
}

TEST(HtmlWalkTags, NameListsIgnoreCase) {
    // One name is in upper case and one in lower case, so the checks below cover a difference in
    // case on either side. A prefix such as "im" must not match, a null list accepts any name, and
    // an empty list accepts none.
    html_name_list names = {"IMG", "a"};
    EXPECT_EQ(name_in_list_nocase(nullptr, "x"), 1);
    EXPECT_EQ(name_in_list_nocase(&names, "img"), 1);
    EXPECT_EQ(name_in_list_nocase(&names, "A"), 1);
    EXPECT_EQ(name_in_list_nocase(&names, "im"), 0);
    html_name_list none;
    EXPECT_EQ(name_in_list_nocase(&none, "a"), 0);
}

// A text that starts with "<!" and the part of it that should remain once the declaration is
// skipped. Giving the remainder instead of an offset keeps the rows readable.
struct declaration_case {
    std::string text;
    std::string rest; // what follows the returned position
};

TEST(SkipMarkupDeclaration, CommentsAndDeclarations) {
    // The rows fall into three groups: a closed comment or declaration, where scanning goes on
    // after it; an unclosed comment, which swallows the text to its end; and a malformed
    // declaration, which gives up only "<!". So "<!a" leaves "a", but "<!-- unterminated" leaves
    // nothing.
    const declaration_case cases[] = {
        {"<!-- c -->rest", "rest"},
        // A comment ends at the first "-->", whatever dashes it holds.
        {"<!-- build with --release -->rest", "rest"},
        {"<!-- a --->rest", "rest"},
        {"<!-- a ---->rest", "rest"},
        {"<!-- a -- % -->rest", "rest"},
        {"<!-- a -- b --> c -->rest", " c -->rest"},
        {"<!---->rest", "rest"},
        {"<!-->rest", "rest"},
        {"<!--->rest", "rest"},
        {"<!-- c -->", ""},
        {"<!-- - -> --!> x", ""}, // never closed: to the end of the text
        {"<!-- unterminated", ""},
        {"<!--", ""},
        {"<!>rest", "rest"},
        {"<!DOCTYPE html>rest", "rest"},
        {"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">rest", "rest"},
        {"<!DOCTYPE x SYSTEM 'a>b'>rest", "rest"},
        {"<!-- a - b -->rest", "rest"},
        {"<!--a-- --b-->rest", "rest"},
        {"<!-- a -- name -- b -->rest", "rest"},
        {"<!-- a -- \"q\" -- b -->rest", "rest"},
        {"<!x.y_z-w>rest", "rest"},
        {"<!_a>rest", "rest"},
        {"<!\r\n\t >rest", "rest"},
        {"<!DOCTYPE x -- c -- >rest", "rest"},
        // Malformed: resumes right after the '!'.
        {"<!DOCTYPE x>", "DOCTYPE x>"}, // the '>' is the last byte
        {"<!DOCTYPE x -- a --->rest", "DOCTYPE x -- a --->rest"},
        {"<!-x>rest", "-x>rest"},
        {"<!x -- a -- % -->rest", "x -- a -- % -->rest"},
        {"<!a\vb>rest", "a\vb>rest"},
        {"<!a\fb>rest", "a\fb>rest"},
        {"<!'unterminated", "'unterminated"},
        {"<!x -- unterminated", "x -- unterminated"},
        {"<!a", "a"},
        {"<!", ""},
    };
    for (const declaration_case& c : cases) {
        // The second argument is the index of the '!', which is 1 in these texts because they
        // start with "<!".
        int64_t at = skip_markup_declaration(c.text, 1);
        // The result must lie past the '!' and no further than the end of the text. Both limits
        // are asserted before substr, which throws for a start beyond the end; a start equal to
        // the size is allowed and gives an empty rest, as for "<!".
        ASSERT_GE(at, 2) << shown(c.text);
        ASSERT_LE(at, static_cast<int64_t>(c.text.size())) << shown(c.text);
        EXPECT_EQ(shown(c.text.substr(at)), shown(c.rest)) << shown(c.text);
    }
}

TEST(HtmlWalkTags, DeclarationsInPages) {
    const std::vector<std::string> a = {"a"};
    const std::vector<std::string> href = {"href"};
    // The same skipping seen through the scanner: a link inside a comment or a quoted identifier
    // must not appear, and the one after it must appear at its true offset. In the first row the
    // comment takes bytes 0 to 18, so the next tag starts at 19. Where a declaration is malformed,
    // scanning resumes after its "<!", and tags further on are still found.
    const walk_case cases[] = {
        {"comment skipped", "<!-- <a href=x> --><a href=y>", a, href, "a@19-29 href=[y]@27+1"},
        {"doctype with a quoted identifier", "<!DOCTYPE a \"<a href=x>\"><a href=y>", a, href,
         "a@25-35 href=[y]@33+1"},
        {"dashes in pairs inside a comment", "<!-- <a href=1> -- -- <a href=2> --><a href=3>", a,
         href, "a@36-46 href=[3]@44+1"},
        {"'--' before a link in a comment", "<!-- build with --release <a href=1> --><a href=2>", a,
         href, "a@40-50 href=[2]@48+1"},
        {"'--' after a link in a comment", "<!-- <a href=1> see --help --><a href=2>", a, href,
         "a@30-40 href=[2]@38+1"},
        {"'--' in a comment, and a link after it", "<!-- --x -- --><a href=1><!-- y --><a href=2>",
         a, href, "a@15-25 href=[1]@23+1 | a@35-45 href=[2]@43+1"},
        {"unpaired dashes: still a comment", "<!-- a --- <a href=1> --><a href=2>", a, href,
         "a@25-35 href=[2]@33+1"},
        {"three closing dashes", "<!-- <a href=1> ---><a href=2>", a, href,
         "a@20-30 href=[2]@28+1"},
        {"empty comments", "<!--><a href=1><!---><a href=2>", a, href,
         "a@5-15 href=[1]@13+1 | a@21-31 href=[2]@29+1"},
        {"unterminated comment runs to the end", "<a href=1><!-- <a href=2> -- > <a href=3>", a,
         href, "a@0-10 href=[1]@8+1"},
        {"a '>' at the very end", "<a href=1><!-- c -->", a, href, "a@0-10 href=[1]@8+1"},
        {"CDATA section", "<![CDATA[x]]><a href=1>", a, href, "a@13-23 href=[1]@21+1"},
    };
    expect_walks(cases);
}

// The content of script, style, textarea and title elements is text: the tags
// written in it are not reported, up to the matching end tag in any case.
TEST(HtmlWalkTags, ScriptStyleTextareaAndTitleHoldNoTags) {
    // This list names script and style, so their own tags are reported while tags in their content
    // are not. The shorter list below names only anchors, which shows that the content of textarea
    // and title is skipped even when those elements are not wanted.
    const std::vector<std::string> links = {"a", "img", "link", "script", "style"};
    const std::vector<std::string> a = {"a"};
    const std::vector<std::string> link_attributes = {"href", "src"};
    // An end tag can end the raw text without being reported: "<script><a href=1></script x>"
    // reports only the start tag, as the end tag is abandoned for its extra word, yet the anchor
    // at 29 is found. A start tag that is abandoned or closed by '/>' does not begin raw text.
    const walk_case cases[] = {
        {"a script building an anchor in a string",
         "<script>h += \"<a href='\" + s.href + \"'>\";</script><a href=x>", links, link_attributes,
         "script@0-8 | /script@41-50 | a@50-60 href=[x]@58+1"},
        {"document.write in a script",
         "<script type=\"text/javascript\">document.write('<img src=\"w.png\">');</script>", links,
         link_attributes, "script@0-31 | /script@67-76"},
        {"a script's own src", "<script src=\"s.js\">document.write('<a href=\"w\">')</script>",
         links, link_attributes, "script@0-19 src=[s.js]@12+6 | /script@49-58"},
        {"an end tag in upper case, with a blank", "<script><a href=1></SCRIPT ><a href=2>", links,
         link_attributes, "script@0-8 | /script@18-28 | a@28-38 href=[2]@36+1"},
        {"an end tag with more in it still ends the script",
         "<script><a href=1></script x><a href=2>", links, link_attributes,
         "script@0-8 | a@29-39 href=[2]@37+1"},
        {"an end tag closed by '/'", "<script></script/><a href=1>", links, link_attributes,
         "script@0-8 | /script@8-18 | a@18-28 href=[1]@26+1"},
        {"a longer name is no end tag", "<script>'</scripts><a href=1>'</script><a href=2>", links,
         link_attributes, "script@0-8 | /script@30-39 | a@39-49 href=[2]@47+1"},
        {"another element's end tag is no end tag",
         "<style></script><link href=s.css></style><a href=1>", links, link_attributes,
         "style@0-7 | /style@33-41 | a@41-51 href=[1]@49+1"},
        {"a style comment holding a link",
         "<style>/* <link href=\"s.css\"> */ body { color: red }</style><link href=t.css>", links,
         link_attributes, "style@0-7 | /style@52-60 | link@60-77 href=[t.css]@71+5"},
        {"textarea content", "<textarea name=t><a href=1></textarea><a href=2>", a, link_attributes,
         "a@38-48 href=[2]@46+1"},
        {"title content", "<TITLE>Use <a href=1></Title><a href=2>", a, link_attributes,
         "a@29-39 href=[2]@37+1"},
        {"a script never closed runs to the end", "<script><a href=1>", links, link_attributes,
         "script@0-8"},
        {"a script closed by '/>' as XHTML writes it", "<script src=\"s.js\"/><a href=1>", links,
         link_attributes, "script@0-20 src=[s.js]@12+6 | a@20-30 href=[1]@28+1"},
        {"an end tag alone opens nothing", "</script><a href=1>", links, link_attributes,
         "/script@0-9 | a@9-19 href=[1]@17+1"},
        {"a longer start tag name holds markup", "<scripts><a href=1>", links, link_attributes,
         "a@9-19 href=[1]@17+1"},
        {"an abandoned script tag holds markup", "<script / src=x><a href=1>", links,
         link_attributes, "a@16-26 href=[1]@24+1"},
    };
    expect_walks(cases);
}

// The raw text, the flags for text_pool_append and the text that should be stored, without its
// terminating zero byte.
struct entity_case {
    std::string raw;
    int flags;
    std::string expected;
};

// Works out which byte a decimal reference of that many ones decodes to, when just the low 8 bits
// of the number count.
std::string decimal_ones_low_byte(int digits) {
    // The remainder is taken at each step, so v stays below 256 and a number of 40 digits cannot
    // overflow. The steps give 1, 11, 111, 87, 103, 7, 71, 199, and then stay at 199, because 1991
    // % 256 is 199 again.
    unsigned v = 0;
    for (int i = 0; i < digits; ++i)
        v = (v * 10 + 1) % 256;
    return std::string(1, static_cast<char>(v));
}

TEST(TextPool, EntityDecoding) {
    const int D = POOL_DECODE_ENTITIES;
    // Some rows pin the order of the steps. Blanks are trimmed before references are decoded, so
    // the spaces written as &#32; survive trimming. Lower-casing also reaches decoded characters,
    // so &#65; gives "a", but an unknown name such as &LT; is not decoded first and comes out as
    // "&lt;".
    const entity_case cases[] = {
        {"a&lt;b&gt;c", D, "a<b>c"},
        {"&lt", D, "<"},
        {"&lt-", D, "<-"},
        {"&ltx", D, "&ltx"},
        {"&lt1", D, "&lt1"},
        {"&lt;;", D, "<;"},
        {"&amp;", D, "&"},
        {"&AMP;", D, "&AMP;"},
        {"&quot;", D, "\""},
        {"&nbsp;", D, "\xa0"},
        {"&foo;", D, "&foo;"},
        {"&", D, "&"},
        {"a&&lt;", D, "a&<"},
        {"&#65;", D, "A"},
        {"&#65", D, "A"},
        {"&#65;x", D, "Ax"},
        {"&#65 x", D, "A x"},
        {"&#65x", D, "&#65x"},
        {"&#65&#66;", D, "AB"},
        {"&#;", D, "&#;"},
        {"&#x41;", D, "A"},
        {"&#X41", D, "A"},
        {"&#x72;eal.html", D, "real.html"},
        {"&#x4a;&#X4B;", D, "JK"},
        {"&#x4A 1", D, "J 1"},
        {"&#x4ag", D, "&#x4ag"}, // followed by a letter that is no hex digit
        {"&#x4a-", D, "J-"},
        {"&#x141;", D, "A"},
        {"&#x100;", D, "&#x100;"},
        {"&#x;", D, "&#x;"},
        {"&#xg;", D, "&#xg;"},
        {"&#x", D, "&#x"},
        {"&#321;", D, "A"},      // only the low 8 bits count
        {"&#256;", D, "&#256;"}, // 0 in those bits: copied as written
        {"&#0;", D, "&#0;"},
        {"&#" + std::string(40, '1') + ";", D, decimal_ones_low_byte(40)},
        {"&#" + std::string(30, '0') + "66", D, "B"},
        {"  &#32;x&#32; ", D | POOL_TRIM_BLANKS, " x "},
        {" \t\n x \r\n", POOL_TRIM_BLANKS, "x"},
        {"&#65;B&LT;", D | POOL_LOWERCASE, "ab&lt;"},
        {"&lt;", POOL_LOWERCASE, "&lt;"},
    };
    for (const entity_case& c : cases) {
        // A fresh pool for each row, so the offsets used below do not depend on the rows before.
        text_pool pool;
        // A short text goes in first, taking two bytes with its terminator. The text under test
        // then starts at offset 2, which shows that appending does not disturb what is already
        // stored.
        text_pool_append(pool, "x", "x" + 1, 0);
        text_pool_append(pool, c.raw.data(), c.raw.data() + c.raw.size(), c.flags);
        ASSERT_EQ(pool.contents[pool.used - 1], '\0');
        // The length leaves out the two bytes of the first text and the final terminator. For
        // "&amp;" the pool holds x, zero, &, zero, so used is 4 and the view is 1 byte long. A
        // view is used instead of the terminator so that a stray zero byte inside the text would
        // be noticed.
        EXPECT_EQ(shown(std::string_view(pool.contents + 2, pool.used - 3)), shown(c.expected))
            << shown(c.raw);
        EXPECT_EQ(std::string_view(pool.contents, 1), "x");
    }
}

TEST(TextPool, MovesToTheHeapWithItsTexts) {
    text_pool pool;
    // A new pool works in its initial buffer; the later checks depend on the second text being too
    // large for it.
    EXPECT_EQ(pool.is_initial, 1);
    EXPECT_EQ(pool.capacity, 256);
    std::string first = "first";
    text_pool_append(pool, first.data(), first.data() + first.size(), 0);
    std::string big(1000, 'x');
    // The place is kept as an offset, 6 here for "first" and its terminator. A pointer into the
    // contents would not survive the move to a larger buffer.
    int64_t at = pool.used;
    text_pool_append(pool, big.data(), big.data() + big.size(), 0);
    EXPECT_EQ(pool.is_initial, 0);
    EXPECT_GE(pool.capacity, 1007);
    // The earlier text must have been carried along with the move and still end at its own
    // terminator.
    EXPECT_EQ(std::string(pool.contents), "first");
    EXPECT_EQ(std::string(pool.contents + at), big);
    // The pool counts terminators: 6 bytes for "first" and 1001 for the long text make 1007.
    EXPECT_EQ(pool.used, 1007);
}

// Linear time: hostile pages must scan about as fast as an ordinary page of the
// same size. The factor is generous so that a loaded machine does not make the test
// fail, while anything quadratic is off by orders of magnitude.
double seconds_to_walk(const std::string& text, int runs) {
    // Both lists name things that the pages contain, so the time measured covers collecting
    // attributes and calling record() where tags are complete, not just the search for '<'.
    static const html_name_list tags = {"a", "img", "base", "link", "meta"};
    static const html_name_list attributes = {"href", "src", "content"};
    // The fastest run counts, as other load on the machine can only add time. The start value is
    // simply larger than any real run.
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        // A steady clock is not moved when the system time is set, so the difference cannot jump.
        // The recorder is made anew in each run, so no run carries the strings of the one before.
        auto start = std::chrono::steady_clock::now();
        recorder r{text, {}, {}};
        html_walk_tags(text, &tags, &attributes, record, &r);
        best = std::min(
            best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

std::string ordinary_page(size_t size) {
    // Each repetition holds two complete tags that are wanted, an unwanted paragraph and plain
    // text, so the reference time includes the normal work of reporting links.
    return repeated("<p class=\"x\">Some ordinary text, <a href=\"page.html\">a link</a> and "
                    "<img src=\"i.png\" alt=\"an image\"> more text.</p>\n",
                    size);
}

TEST(HtmlWalkTags, MillionUnterminatedAnchorsScanInLinearTime) {
    // The unit is 11 bytes long, so this size makes room for a million anchors. No '>' occurs
    // anywhere, so none of the tags can be completed, and a scanner that searched to the end for
    // each of them would do quadratic work.
    std::string hostile = repeated("<a href=\"x\n", 11 * 1000000);
    std::string ordinary = ordinary_page(hostile.size());
    double normal = seconds_to_walk(ordinary, 3);
    double bad = seconds_to_walk(hostile, 2);
    // The added constant keeps the limit meaningful when the ordinary page takes next to no time
    // and timer noise would dominate the ratio.
    EXPECT_LT(bad, 25 * normal + 0.05) << "ordinary " << normal << " s, hostile " << bad << " s";
}

TEST(HtmlWalkTags, HostilePagesScanInLinearTime) {
    // Each of these sends a naive scanner back over the rest of the page again and
    // again: tags abandoned late, values that run over lines, unterminated comments.
    const char* units[] = {
        "<a x=<a ",
        "<a href=\"x",
        "<a x=\"<a ",
        "<a x='<a y=\"",
        "<a b=a\"c=d\"",
        "<a x='\n>",
        "<!-- ",
        "<!-- x -",
        "<!\"",
        "<!a '",
        "<!-- <!' ",
        "<a x=\"a\" ",
        "<a\n",
        "</a x",
        "<a x=y=<a ",
        // Long runs of '<', declarations, attributes without values, nested
        // unterminated quotes, and wanted values that all end at the same place.
        "<<<<",
        "<!",
        "<a b c d e ",
        "<a x=\"<a y='",
        "<a:x=\"\"href=y",
        // Raw text whose end tags are abandoned or missing.
        "<script></script ",
        "<style><!-- </style x",
        "<title></titl",
    };
    // The reference page is made four times this size, 1000000 bytes, to match the larger of the
    // two hostile texts below. The smaller one is there for the growth check.
    const size_t size = 250000;
    double normal = seconds_to_walk(ordinary_page(4 * size), 5);
    for (const char* unit : units) {
        // A tail that abandons the tag at the very end.
        double small = seconds_to_walk(repeated(unit, size) + " /", 3);
        // The tail is the same as in the smaller text, so the two differ only in how often the
        // unit is repeated.
        double bad = seconds_to_walk(repeated(unit, 4 * size) + " /", 3);
        // Compares with an ordinary page of about the same size. This catches a large constant
        // cost per byte, which the growth check further down would let through.
        EXPECT_LT(bad, 25 * normal + 0.02)
            << "unit " << shown(unit) << ": ordinary " << normal << " s, hostile " << bad << " s";
        // Four times the text must take about four times as long, not sixteen: this
        // also catches quadratic work done by fast loops (copies, memchr).
        EXPECT_LT(bad, 10 * small + 0.01)
            << "unit " << shown(unit) << ": " << small << " s, four times as much " << bad << " s";
    }
    // A single start tag whose values each hold another "<a". The closing '/' has no '>' after it,
    // so the whole tag is abandoned, and scanning resumes right after its '<', where the next
    // candidate has nearly as much text ahead of it.
    std::string one_long_tag = "<a " + repeated("x=<a ", 4 * size) + "/";
    double bad = seconds_to_walk(one_long_tag, 3);
    EXPECT_LT(bad, 25 * normal + 0.02) << "one long tag: " << bad << " s";
}

} // namespace
