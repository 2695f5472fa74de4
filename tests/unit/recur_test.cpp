// The recursion through the real retrieve_url, with fake protocol clients
// that serve a small site from a table into a temporary tree and a registrar
// that records what the driver registers for link conversion.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "convert-internal.h"
#include "convert.h"
#include "host.h"
#include "log_capture.h"
#include "options.h"
#include "process.h"
#include "recur-internal.h"
#include "recur.h"
#include "retr.h"
#include "run-state.h"
#include "test_data.h"
#include "url.h"
#include "utils.h"

namespace {

// The settings, as the configuration writes them.
option_record& opt = options_settable();

using strings = std::vector<std::string>;
using ::testing::HasSubstr;
using ::testing::Not;

// One document of the fake site.
struct fake_doc {
    fake_doc(std::string b = {}, bool h = true, std::string l = {})
        : body(std::move(b)), html(h), location(std::move(l)) {}
    std::string body;
    bool html;
    std::string location; // set: the server redirects there
};

struct registration {
    std::string url, file;
    bool html;
    bool operator==(const registration&) const = default;
};

std::ostream& operator<<(std::ostream& out, const registration& r) {
    return out << "{" << r.url << " -> " << r.file << (r.html ? ", html}" : "}");
}

// The links of a page as anchors (the HTML that holds them does not matter).
std::string anchors(const strings& links) {
    std::string body = "<html><body>\n";
    for (const std::string& l : links)
        body += "<a href=\"" + l + "\">x</a>\n";
    return body + "</body></html>\n";
}

class Recursion : public ::testing::Test {
  protected:
    void SetUp() override {
        options_set_defaults();
        opt.recursive = 1;
        opt.dirstruct = 1;
        opt.verbose = 0;
        // The quota counts the run's downloads: each test is a run of its own.
        ::run = run_state{};
        recursion_cleanup();
        downloaded_files_free();
        host_caches_init();
        // h and its alias share an address; h2 has its own.
        host_resolver_set({[](const std::string& name, int* error) -> std::optional<in_addr> {
                               static const std::map<std::string, const char*> names = {
                                   {"h", "127.0.0.1"}, {"alias", "127.0.0.1"}, {"h2", "127.0.0.2"}};
                               auto it = names.find(name);
                               if (it == names.end()) {
                                   *error = HOST_NOT_FOUND;
                                   return std::nullopt;
                               }
                               in_addr a{};
                               inet_pton(AF_INET, it->second, &a);
                               return a;
                           },
                           [](in_addr, int* error) {
                               *error = HOST_NOT_FOUND;
                               return false;
                           }});
        protocol_clients& c = retrieve_url_clients();
        c.http = [this](const retrieval_request& r) { return serve(r); };
        c.ftp = [this](const retrieval_request& r) { return serve(r); };
        c.registrar = [this](const std::string& url, const std::string& file, int flags) {
            const bool html = (flags & DOC_HTML) != 0;
            registrations.push_back({url, file, html});
            download_register(url, file);
            if (html)
                html_download_register(url, file);
        };
    }
    void TearDown() override {
        retrieve_url_clients_reset();
        host_resolver_set({});
        host_caches_free();
        recursion_cleanup();
        downloaded_files_free();
        options_set_defaults();
    }

    // One case of a table: a recursion of its own with the default options,
    // logging the walk's decisions.
    void debug_case_begin() {
        recursion_cleanup();
        options_set_defaults();
        opt.recursive = opt.dirstruct = 1;
        opt.verbose = 0;
        opt.debug = 1;
    }

    retrieval_result serve(const retrieval_request& request) {
        const url_record& u = *request.url;
        requests.push_back(u.url);
        recursive_during.push_back(request.recursive);
        retrieval_result result;
        auto it = site.find(u.url);
        if (it == site.end()) {
            result.status = RC_NO_SUCH_FILE;
            return result;
        }
        const fake_doc& doc = it->second;
        if (!doc.location.empty()) {
            result.status = RC_NEW_LOCATION;
            result.url = doc.location;
            return result;
        }
        std::string name = local_file_name(u);
        result.local_file = name;
        result.flags = DOC_RETRIEVED | (doc.html ? DOC_HTML : 0);
        if (no_clobber_skips(name, "File `%s' already there, will not retrieve.\n"))
            return result;
        parent_directories_make(name);
        vrelt_test::write_file(name, doc.body);
        download_record(DOWNLOADED_NORMALLY, name, doc.body.size());
        return result;
    }

    // What a URL argument gets: the retrieval, the recursion when HTML, the
    // removal with deleteafter.
    status_code run(const std::string& url, bool reset = true) {
        if (reset)
            recursion_reset();
        return retrieve_user_url(url, "main");
    }

    size_t requested(const std::string& url) const {
        return static_cast<size_t>(std::count(requests.begin(), requests.end(), url));
    }

    scoped_work_dir work_;
    std::map<std::string, fake_doc> site;
    strings requests;
    std::vector<int> recursive_during;
    std::vector<registration> registrations;
};

struct refusal_case {
    const char* name;
    std::function<void()> options;
    std::string link;          // as written in http://h/d/p.html
    std::string debug_message; // the test's own line
};

// Each test refuses with its message followed by the "already in list" line;
// the refused URL stays refused: a second link to it gets only that line.
TEST_F(Recursion, EachTestRefusesWithItsMessageAndTheRefusalIsFinal) {
    const refusal_case cases[] = {
        {"a: ftp from an http page", [] {}, "ftp://h/x.gif",
         "Uh, it is FTP but i'm not in the mood to follow FTP.\n"},
        {"b: relative only", [] { opt.relativeonly = 1; }, "http://h/d/x.gif",
         "It doesn't really look like a relative link.\n"},
        {"c: excluded domain", [] { opt.excludedomains = {"h2"}; }, "http://h2/x.gif",
         "I don't like the smell of that domain.\n"},
        {"d: no parent", [] { opt.noparent = 1; }, "/x.gif",
         "Trying to escape parental guidance with no_parent on.\n"},
        {"e: excluded directory", [] { opt.excludedirectories = {"/d/sub"}; }, "sub/x.gif",
         "http://h/d/sub/x.gif (d/sub) is excluded/not-included.\n"},
        {"f: rejected name", [] { opt.reject = {"gif"}; }, "x.gif",
         "http://h/d/x.gif (x.gif) does not match acc/rej rules.\n"},
        {"g: other host", [] {}, "http://h2/x.gif",
         "This is not the same hostname as the parent's.\n"},
        {"h: robots.txt", [] {}, "secret/x.gif",
         "Stuffing http://h/d/secret/x.gif because robots.txt forbids it.\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.name);
        debug_case_begin();
        c.options();
        requests.clear();
        site = {{"http://h/d/p.html", {anchors({c.link, "ok.png", c.link})}},
                {"http://h/d/ok.png", {"PNG", false}},
                {"http://h/robots.txt", {"User-agent: *\nDisallow: /d/secret\n", false}}};
        url_record link;
        ASSERT_EQ(parseurl(merge("http://h/d/p.html", c.link), link, false), URLOK);
        vrelt_test::log_capture log;
        EXPECT_EQ(run("http://h/d/p.html"), RC_RETRIEVAL_OK);
        std::string text = log.text();
        std::string already = link.url + " already in list, so we don't load.\n";
        EXPECT_THAT(text, HasSubstr(c.debug_message + already));
        auto count = [&text](const std::string& line) {
            size_t n = 0;
            for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count(c.debug_message), 1u);
        EXPECT_EQ(count(already), 2u);
        EXPECT_EQ(requested(link.url), 0u);
        EXPECT_EQ(requested("http://h/d/ok.png"), 1u);
    }
}

TEST_F(Recursion, PasswordsAreHiddenInMessages) {
    opt.debug = 1;
    opt.reject = {"gif"};
    site = {{"http://u:secret@h/p.html", {anchors({"x.gif"})}}};
    vrelt_test::log_capture log;
    run("http://u:secret@h/p.html");
    EXPECT_THAT(log.text(), HasSubstr("http://u:<password>@h/x.gif (x.gif) does not match"));
    EXPECT_THAT(log.text(), Not(HasSubstr("secret")));
}

struct depth_case {
    int reclevel;
    bool requisites;
    strings fetched; // beyond the first page, in order
};

// p.html -> a.html -> b.html -> c.html, each page with its own image.
TEST_F(Recursion, DepthLimitAndRequisitesOneLevelBeyond) {
    auto chain_page = [](const char* next, const char* image) {
        return fake_doc{std::string("<img src=\"") + image + "\"><a href=\"" + next + "\">n</a>"};
    };
    const depth_case cases[] = {
        {1, false, {"p.gif", "a.html"}},
        {1, true, {"p.gif", "a.html", "a.gif"}},
        {2, false, {"p.gif", "a.html", "a.gif", "b.html"}},
        {0, true, {"p.gif"}}, // -p alone: only the first page's requisites
        {-1, false, {"p.gif", "a.html", "a.gif", "b.html", "b.gif", "c.html", "c.gif"}},
    };
    for (const depth_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "reclevel " << c.reclevel << " requisites " << c.requisites);
        recursion_cleanup();
        opt.reclevel = c.reclevel;
        opt.pagerequisites = c.requisites;
        opt.debug = 1;
        site = {{"http://h/p.html", chain_page("a.html", "p.gif")},
                {"http://h/a.html", chain_page("b.html", "a.gif")},
                {"http://h/b.html", chain_page("c.html", "b.gif")},
                {"http://h/c.html", fake_doc{"<img src=\"c.gif\">"}},
                {"http://h/p.gif", {"", false}},
                {"http://h/a.gif", {"", false}},
                {"http://h/b.gif", {"", false}},
                {"http://h/c.gif", {"", false}}};
        requests.clear();
        vrelt_test::log_capture log;
        status_code status = run("http://h/p.html");
        strings expected = {"http://h/p.html", "http://h/robots.txt"};
        for (const std::string& f : c.fetched)
            expected.push_back("http://h/" + f);
        EXPECT_EQ(requests, expected);
        if (c.reclevel == 0) {
            EXPECT_EQ(status, RC_RETRIEVAL_OK);
        }
        if (c.reclevel == 1 && !c.requisites) {
            EXPECT_THAT(log.text(), HasSubstr("Recursion depth 2 exceeded max. depth 1.\n"));
        }
    }
}

// A frame's page is part of the page that shows it: under -p its requisites
// (and its frames', each page once) are fetched at any depth, but neither its
// anchors nor its areas lead anywhere. Within the depth limit a frame is a
// link like any other.
TEST_F(Recursion, FramePagesBringTheirRequisitesButNotTheirLinks) {
    const depth_case cases[] = {
        {0, true, {"f.html", "f.gif", "f.css", "f.js", "g.html", "g.gif"}},
        {1, true, {"f.html", "f.gif", "f.css", "f.js", "g.html", "g.gif", "a.html", "a.gif"}},
        {1, false, {"f.html", "a.html"}},
        {2,
         true,
         {"f.html", "f.gif", "f.css", "f.js", "g.html", "g.gif", "fa.html", "a.html", "a.gif"}},
    };
    for (const depth_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "reclevel " << c.reclevel << " requisites " << c.requisites);
        recursion_cleanup();
        opt.reclevel = c.reclevel;
        opt.pagerequisites = c.requisites;
        site = {{"http://h/p.html", {"<iframe src=\"f.html\"></iframe><a href=\"a.html\">a</a>"}},
                {"http://h/f.html",
                 {"<img src=\"f.gif\"><link rel=\"stylesheet\" href=\"f.css\">"
                  "<script src=\"f.js\"></script><frameset><frame src=\"g.html\"></frameset>"
                  "<a href=\"fa.html\">fa</a>"}},
                {"http://h/g.html",
                 {"<img src=\"g.gif\"><iframe src=\"f.html\"></iframe>"
                  "<map><area href=\"ga.html\"></map>"}},
                {"http://h/a.html", {"<img src=\"a.gif\">"}},
                {"http://h/fa.html", {anchors({})}},
                {"http://h/ga.html", {anchors({})}}};
        for (const char* requisite : {"f.gif", "f.css", "f.js", "g.gif", "a.gif"})
            site[std::string("http://h/") + requisite] = {"", false};
        requests.clear();
        run("http://h/p.html");
        strings expected = {"http://h/p.html", "http://h/robots.txt"};
        for (const std::string& f : c.fetched)
            expected.push_back("http://h/" + f);
        EXPECT_EQ(requests, expected);
    }
}

// A page that frames another page at a new URL at every level (the chain is
// longer than any bound): past the depth limit the frames nest only
// frame_nesting_limit levels beyond the page kept for its requisites; the
// page one level further is fetched, as any requisite, but not scanned.
TEST_F(Recursion, FramesWithinFramesPastTheDepthLimitEnd) {
    struct frame_chain_case {
        int reclevel;
        int frames_fetched; // f1.html, f2.html, ... in order
    };
    const frame_chain_case cases[] = {
        {0, frame_nesting_limit + 1},     // -p alone
        {2, 2 + frame_nesting_limit + 1}, // -r -l 2 -p
    };
    const int chain = 3 * frame_nesting_limit + 2;
    auto frame_page = [](int i) { return "f" + std::to_string(i) + ".html"; };
    for (const frame_chain_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "reclevel " << c.reclevel);
        recursion_cleanup();
        opt.reclevel = c.reclevel;
        opt.pagerequisites = 1;
        site.clear();
        for (int i = 0; i <= chain; ++i)
            site["http://h/" + (i == 0 ? std::string("p.html") : frame_page(i))] = {
                "<iframe src=\"" + frame_page(i + 1) + "\"></iframe>"};
        requests.clear();
        EXPECT_EQ(run("http://h/p.html"), RC_RETRIEVAL_OK);
        strings expected = {"http://h/p.html", "http://h/robots.txt"};
        for (int i = 1; i <= c.frames_fetched; ++i)
            expected.push_back("http://h/" + frame_page(i));
        EXPECT_EQ(requests, expected);
    }
}

struct redirection_case {
    const char* name;
    std::function<void()> options;
    std::string location; // where http://h/r, linked from http://h/p.html, leads
    bool followed;        // the links of the page there are followed
};

// A document that a redirection took where the host, domain and directory
// rules would not let a link go is kept (its link passed them) but the walk
// does not go on from it, also when a direct link there was refused first.
TEST_F(Recursion, ARedirectionDoesNotTakeTheWalkWhereNoLinkMayGo) {
    const redirection_case cases[] = {
        {"another host", [] {}, "http://h2/b.html", false},
        {"another host, hosts spanned", [] { opt.spanhosts = 1; }, "http://h2/b.html", true},
        {"an excluded domain",
         [] {
             opt.spanhosts = 1;
             opt.excludedomains = {"h2"};
         },
         "http://h2/b.html", false},
        {"outside the accepted domains",
         [] {
             opt.spanhosts = 1;
             opt.domains = {"h"};
         },
         "http://h2/b.html", false},
        {"the same host", [] {}, "http://h/c/b.html", true},
        {"an excluded directory", [] { opt.excludedirectories = {"/c"}; }, "http://h/c/b.html",
         false},
        {"an FTP site", [] {}, "ftp://h/b.html", false},
        {"an FTP site, FTP followed", [] { opt.followftp = 1; }, "ftp://h/b.html", true},
    };
    for (const redirection_case& c : cases) {
        SCOPED_TRACE(c.name);
        debug_case_begin();
        c.options();
        const std::string next = merge(c.location, "next.gif");
        site = {{"http://h/p.html", {anchors({c.location, "r"})}},
                {"http://h/r", {"", true, c.location}},
                {c.location, {anchors({"next.gif"})}},
                {next, {"", false}}};
        requests.clear();
        vrelt_test::log_capture log;
        run("http://h/p.html");
        EXPECT_EQ(requested(c.location), 1u);
        EXPECT_EQ(requested(next), c.followed ? 1u : 0u);
        url_record saved;
        ASSERT_EQ(parseurl(c.location, saved, false), URLOK);
        EXPECT_TRUE(file_exists(local_file_name(saved)));
        if (!c.followed) {
            EXPECT_THAT(log.text(), HasSubstr("http://h/r was redirected to " + c.location +
                                              ": its links are not followed.\n"));
        }
    }
}

// Where a redirection ends joins the URLs met: a page reached through a chain
// and also linked directly is requested once, in either order and under any
// name of its host, and links to the chain's start lead to its one copy.
TEST_F(Recursion, APageReachedThroughARedirectionIsFetchedOnce) {
    const std::string orders[][2] = {
        {"r1", "final.html"},
        {"final.html", "r1"},
        {"r3", "final.html"},
        {"final.html", "r3"},
    };
    for (const auto& links : orders) {
        SCOPED_TRACE(links[0] + " then " + links[1]);
        scoped_work_dir row;
        recursion_cleanup();
        downloaded_files_free();
        opt.no_dirs = 1;
        opt.dirstruct = 0;
        opt.convertlinks = 1;
        site = {{"http://h/p.html", {anchors({links[0], links[1]})}},
                {"http://h/r1", {"", true, "/r2"}},
                {"http://h/r2", {"", true, "final.html"}},
                {"http://h/r3", {"", true, "http://alias/final.html"}},
                {"http://h/final.html", {anchors({})}},
                {"http://alias/final.html", {anchors({})}}};
        requests.clear();
        run("http://h/p.html");
        EXPECT_EQ(requested("http://h/final.html") + requested("http://alias/final.html"), 1u);
        EXPECT_FALSE(file_exists("final.html.1"));
        const std::string chain = links[0] == "final.html" ? links[1] : links[0];
        EXPECT_EQ(registered_file_of_url("http://h/" + chain), "final.html");
    }
}

// With an accept list that names no page, pages are still fetched to find
// their links (a finite depth exempts .html), then removed; the removal asks
// the link's URL name, so wanted files saved as x.gif.1 stay.
TEST_F(Recursion, ExemptPagesAreScannedThenRemovedAndWantedFilesStay) {
    opt.accept = {"gif"};
    opt.no_dirs = 1;
    opt.dirstruct = 0;
    opt.verbose = 1;
    site = {{"http://h/p.html", {anchors({"d1/x.gif", "a.html", "t.txt"})}},
            {"http://h/a.html", {anchors({"d2/x.gif", "b.html"})}},
            {"http://h/b.html", {anchors({})}},
            {"http://h/d1/x.gif", {"one", false}},
            {"http://h/d2/x.gif", {"two", false}},
            {"http://h/t.txt", {"text", false}}};
    vrelt_test::log_capture log;
    run("http://h/p.html");
    EXPECT_EQ(requested("http://h/t.txt"), 0u);
    EXPECT_EQ(requested("http://h/b.html"), 1u);
    EXPECT_FALSE(file_exists("a.html"));
    EXPECT_FALSE(file_exists("b.html"));
    EXPECT_TRUE(file_exists("p.html")); // the first page is the caller's
    EXPECT_EQ(vrelt_test::read_file("x.gif"), "one");
    EXPECT_EQ(vrelt_test::read_file("x.gif.1"), "two");
    EXPECT_THAT(log.text(), HasSubstr("Removing a.html since it should be rejected.\n"));

    // Unlimited depth: the lists apply to pages too.
    recursion_cleanup();
    opt.reclevel = -1;
    requests.clear();
    run("http://h/p.html");
    EXPECT_EQ(requested("http://h/a.html"), 0u);
}

TEST_F(Recursion, OnlyFilesThisRunSavedAreRemoved) {
    opt.accept = {"gif"};
    opt.noclobber = 1;
    site = {{"http://h/p.html", {anchors({"a.html", "b.html"})}},
            {"http://h/a.html", {anchors({})}},
            {"http://h/b.html", {anchors({})}}};
    parent_directories_make("h/a.html");
    vrelt_test::write_file("h/a.html", "kept by no-clobber");
    run("http://h/p.html");
    EXPECT_EQ(vrelt_test::read_file("h/a.html"), "kept by no-clobber");
    EXPECT_FALSE(file_exists("h/b.html"));
}

TEST_F(Recursion, NoParentComparesWholeDirectories) {
    opt.noparent = 1;
    site = {{"http://h/a/b/p.html", {anchors({"/a/bc/x.gif", "c/y.gif", "z.gif", "/a/b"})}},
            {"http://h/a/bc/x.gif", {"", false}},
            {"http://h/a/b/c/y.gif", {"", false}},
            {"http://h/a/b/z.gif", {"", false}}};
    run("http://h/a/b/p.html");
    EXPECT_EQ(requested("http://h/a/bc/x.gif"), 0u);
    EXPECT_EQ(requested("http://h/a/b/c/y.gif"), 1u);
    EXPECT_EQ(requested("http://h/a/b/z.gif"), 1u);
    EXPECT_EQ(requested("http://h/a/b"), 0u); // directory a, file b
}

TEST_F(Recursion, FtpLinksFollowFtpAndTheRecursiveOption) {
    site = {
        {"http://h/d/p.html", {anchors({"ftp://h2/pub/x.gif"})}},
        {"ftp://h2/pub/x.gif", {"", false}},
        {"ftp://h/d/q.html", {anchors({"ftp://h2/y.gif", "ftp://h/e/z.gif", "ftp://h/d/w.gif"})}},
        {"ftp://h/d/w.gif", {"", false}},
        {"ftp://h/e/z.gif", {"", false}}};
    run("http://h/d/p.html");
    EXPECT_EQ(requested("ftp://h2/pub/x.gif"), 0u);

    // Followed from an http page, an FTP link escapes the host and parent tests,
    // and is fetched with the recursive option off.
    recursion_cleanup();
    opt.followftp = 1;
    opt.noparent = 1;
    requests.clear();
    recursive_during.clear();
    run("http://h/d/p.html");
    EXPECT_EQ(requests, (strings{"http://h/d/p.html", "ftp://h2/pub/x.gif"}));
    EXPECT_EQ(recursive_during, (std::vector<int>{1, 0}));
    EXPECT_EQ(opt.recursive, 1);

    // On an FTP page, FTP links meet the host and parent tests, and no robots.txt.
    recursion_cleanup();
    opt.followftp = 0;
    requests.clear();
    run("ftp://h/d/q.html");
    EXPECT_EQ(requests, (strings{"ftp://h/d/q.html", "ftp://h/d/w.gif"}));
}

TEST_F(Recursion, RobotsTxtOncePerSiteAndForHttpsToo) {
    opt.spanhosts = 1;
    site = {{"http://h/p.html",
             {anchors({"http://h2/a.gif", "http://h/b.gif", "http://h2/c.gif", "http://h/d.gif",
                       "https://h/s/e.gif"})}},
            {"http://h2/robots.txt", {"Disallow: /c", false}},
            {"https://h/robots.txt", {"Disallow: /s/", false}},
            {"http://h2/a.gif", {"", false}},
            {"http://h/b.gif", {"", false}},
            {"http://h/d.gif", {"", false}}};
    run("http://h/p.html");
    EXPECT_EQ(requested("http://h/robots.txt"), 1u);
    EXPECT_EQ(requested("http://h2/robots.txt"), 1u);
    EXPECT_EQ(requested("https://h/robots.txt"), 1u);
    EXPECT_EQ(requested("http://h2/c.gif"), 0u);
    EXPECT_EQ(requested("https://h/s/e.gif"), 0u);
    EXPECT_EQ(requested("http://h/d.gif"), 1u);
}

TEST_F(Recursion, QuotaStopsEveryLevel) {
    opt.quota = 2500;
    opt.reclevel = -1;
    const std::string big(1000, 'x');
    site = {{"http://h/p.html", {anchors({"a.html", "p2.gif"}) + big}},
            {"http://h/a.html", {anchors({"b.html", "a2.gif"}) + big}},
            {"http://h/b.html", {anchors({"c.html", "b2.gif"}) + big}},
            {"http://h/c.html", {anchors({}) + big}},
            {"http://h/a2.gif", {"", false}},
            {"http://h/b2.gif", {"", false}},
            {"http://h/p2.gif", {"", false}}};
    EXPECT_EQ(run("http://h/p.html"), RC_QUOTA_EXCEEDED);
    EXPECT_EQ(requests, (strings{"http://h/p.html", "http://h/robots.txt", "http://h/a.html",
                                 "http://h/b.html"}));
}

TEST_F(Recursion, DeleteAfterRemovesEachFileAfterItsDescent) {
    opt.deleteafter = 1;
    opt.convertlinks = 1;
    site = {{"http://h/p.html", {anchors({"a.html"})}},
            {"http://h/a.html", {anchors({"x.gif"})}},
            {"http://h/x.gif", {"", false}}};
    run("http://h/p.html");
    EXPECT_EQ(requested("http://h/x.gif"), 1u);
    EXPECT_FALSE(file_exists("h/a.html"));
    EXPECT_FALSE(file_exists("h/x.gif"));
    EXPECT_EQ(registered_html_files(), strings{"h/p.html"});
    EXPECT_EQ(registered_file_of_url("http://h/x.gif"), std::nullopt);
}

TEST_F(Recursion, LaterArgumentsContinueTheRecursion) {
    site = {{"http://h/p.html", {anchors({"x.gif"})}},
            {"http://h/q.html", {anchors({"x.gif", "y.gif"})}},
            {"http://h/x.gif", {"", false}},
            {"http://h/y.gif", {"", false}}};
    run("http://h/p.html");
    run("http://h/q.html", false);
    EXPECT_EQ(requested("http://h/x.gif"), 1u);
    EXPECT_EQ(requested("http://h/y.gif"), 1u);
    EXPECT_EQ(requested("http://h/robots.txt"), 1u);
}

TEST_F(Recursion, AliasesOfAHostAreRetrievedOnceAndRegisteredUnderEachUrl) {
    opt.convertlinks = 1;
    site = {
        {"http://h/p.html", {anchors({"x.gif", "http://alias/x.gif", "http://H/x.gif", "/docs"})}},
        {"http://h/x.gif", {"", false}},
        {"http://h/docs", {"", true, "http://h/docs/"}},
        {"http://h/docs/", {anchors({})}}};
    run("http://h/p.html");
    EXPECT_EQ(requested("http://h/x.gif"), 1u);
    EXPECT_EQ(registered_file_of_url("http://alias/x.gif"), "h/x.gif");
    EXPECT_EQ(registered_file_of_url("http://h/x.gif"), "h/x.gif");
    EXPECT_EQ(registered_file_of_url("http://H/x.gif"), "h/x.gif");
    EXPECT_EQ(registered_file_of_url("http://h/docs"), "h/docs/index.html");
    EXPECT_EQ(registered_file_of_url("http://h/docs/"), "h/docs/index.html");
    EXPECT_THAT(registrations,
                testing::Contains(registration{"http://h/docs", "h/docs/index.html", true}));
}

TEST_F(Recursion, OutputDocumentStopsTheWalkWithOneNotice) {
    opt.outputdocument = "all.out";
    opt.convertlinks = 1;
    site = {{"http://h/p.html", {anchors({"x.gif"})}}, {"http://h/q.html", {anchors({})}}};
    vrelt_test::log_capture log;
    EXPECT_EQ(run("http://h/p.html"), RC_RETRIEVAL_OK);
    EXPECT_EQ(run("http://h/q.html", false), RC_RETRIEVAL_OK);
    EXPECT_EQ(requested("http://h/x.gif"), 0u);
    EXPECT_EQ(log.text(), "Not following links: the documents go to `all.out'.\n");
    EXPECT_TRUE(registered_html_files().empty());
}

TEST_F(Recursion, RobotsNofollowStopsTheLinksOfAPage) {
    site = {
        {"http://h/p.html", {"<meta name=\"robots\" content=\"nofollow\"><a href=\"x.gif\">x</a>"}},
        {"http://h/x.gif", {"", false}}};
    run("http://h/p.html");
    EXPECT_EQ(requested("http://h/x.gif"), 0u);
    recursion_cleanup();
    opt.robots = 0;
    run("http://h/p.html");
    EXPECT_EQ(requested("http://h/x.gif"), 1u);
}

// An update run with backups (-nc -k -K) walks a page that it keeps from an
// earlier run from that run's backup of it, whose links are the server's;
// but a site's own doc.html.orig, which that run saved beside doc.html, is no
// backup: the page's own links are followed.
TEST_F(Recursion, KeptPageIsWalkedFromItsBackupOnlyWhenItIsOne) {
    struct kept_case {
        const char* name;
        std::string page, beside; // h/doc.html and h/doc.html.orig as the earlier run left them
        strings followed;         // besides the two pages and robots.txt
    };
    const kept_case cases[] = {
        {"the earlier run's backup", anchors({"sub/index.html"}), anchors({"sub/"}), {"sub/"}},
        {"the site's document",
         anchors({"x.html"}),
         "<p>The site's doc.html.orig.</p>",
         {"x.html"}},
    };
    for (const kept_case& c : cases) {
        SCOPED_TRACE(c.name);
        recursion_cleanup();
        downloaded_files_free();
        std::filesystem::remove_all("h");
        opt.noclobber = opt.convertlinks = opt.backupconverted = 1;
        opt.robots = 0;
        site = {{"http://h/index.html", {anchors({"doc.html", "doc.html.orig"})}},
                {"http://h/doc.html", {anchors({"x.html"})}},
                {"http://h/doc.html.orig", {"<p>The site's doc.html.orig.</p>", false}},
                {"http://h/x.html", {anchors({})}},
                {"http://h/sub/", {anchors({})}},
                {"http://h/sub/index.html", {anchors({})}}};
        parent_directories_make("h/doc.html");
        vrelt_test::write_file("h/doc.html", c.page);
        vrelt_test::write_file("h/doc.html.orig", c.beside);
        requests.clear();
        run("http://h/index.html");
        strings expected = {"http://h/index.html", "http://h/doc.html"};
        for (const std::string& link : c.followed)
            expected.push_back("http://h/" + link);
        expected.push_back("http://h/doc.html.orig");
        EXPECT_EQ(requests, expected);
    }
}

// A chain far longer than a native call stack could follow.
TEST_F(Recursion, LongChainAtUnlimitedDepth) {
    opt.reclevel = -1;
    opt.robots = 0;
    const int length = 20000;
    for (int i = 0; i < length; ++i)
        site["http://h/" + std::to_string(i)] = {"<a href=\"" + std::to_string(i + 1) + "\">"};
    EXPECT_EQ(run("http://h/0"), RC_RETRIEVAL_OK);
    EXPECT_EQ(requests.size(), static_cast<size_t>(length) + 1);
}

} // namespace
