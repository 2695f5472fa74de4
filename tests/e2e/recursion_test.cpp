// Mirroring a generated site served by nginx on two loopback hosts: the saved
// trees of the recursion's limits and filters, and converted pages whose every
// link leads to a saved file or to a complete URL.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "link_check.h"
#include "process.h"
#include "real_servers.h"
#include "test_data.h"

using vrelt_test::nginx_server;

namespace {

using strings = std::vector<std::string>;

// A minimal valid GIF (1x1), so that a browser can show it.
const std::string gif_bytes("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04"
                            "\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02"
                            "D\x01\x00;",
                            43);

// Every regular file under dir, as paths relative to it, sorted.
strings tree(const std::string& dir) {
    strings files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            files.push_back(std::filesystem::relative(entry.path(), dir).string());
    std::sort(files.begin(), files.end());
    return files;
}

strings under(const std::string& prefix, strings names) {
    for (std::string& n : names)
        n = prefix + n;
    std::sort(names.begin(), names.end());
    return names;
}

class Mirror : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new scoped_temp_dir;
        chmod(root_->path().c_str(), 0755);
        web_ = new nginx_server(root_->path());
        if (web_->ok())
            site_write();
    }
    static void TearDownTestSuite() {
        delete web_;
        delete root_;
    }
    void SetUp() override {
        if (!nginx_server::available())
            GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
        ASSERT_TRUE(web_->ok()) << web_->problem();
    }

    static std::string a(const std::string& path) { return web_->url(path); }
    static std::string b(const std::string& path) {
        return web_->url(path, nginx_server::second_host);
    }
    // The host directories of the two hosts (without the port).
    static std::string host_a() { return "127.0.0.1/"; }
    static std::string host_b() { return "127.0.0.2/"; }

    static void put(const std::string& name, const std::string& contents) {
        std::filesystem::path path = std::filesystem::path(root_->path()) / name;
        std::filesystem::create_directories(path.parent_path());
        vrelt_test::write_file(path.string(), contents);
    }

    // The site of host A (and the b/ pages that host B shows): directories, a
    // chain of pages, images, a style sheet, frames, a robots.txt forbidding
    // secret/, a directory link that nginx answers with 301, names with a
    // space, a '%' and a query.
    static void site_write() {
        put("robots.txt", "User-agent: *\nDisallow: /secret/\n");
        put("index.html", "<html><head><link rel=\"stylesheet\" href=\"style.css\"></head><body>\n"
                          "<img src=\"img/logo.gif\">\n"
                          "<a href=\"dir1/p1.html\">1</a> <a href=\"docs\">docs</a>\n"
                          "<a href=\"a%20b.html\">space</a> <a href=\"100%25.html\">pct</a>\n"
                          "<a href=\"q.html?x=1\">query</a> <a href=\"frames.html\">frames</a>\n"
                          "<a href=\"secret/hidden.html\">secret</a>\n"
                          "<a href=\"" +
                              b("/b/other.html") +
                              "\">other host</a>\n"
                              "<a href=\"dir2/\">dir2</a>\n</body></html>\n");
        put("style.css", "body { color: rgb(1, 2, 3); }\n");
        put("img/logo.gif", gif_bytes);
        put("img/x.gif", gif_bytes + "img");
        for (int i = 1; i <= 4; ++i)
            put("dir1/p" + std::to_string(i) + ".html",
                "<a href=\"p" + std::to_string(i % 4 + 1) +
                    ".html\">next</a> <a href=\"../index.html\">up</a>\n"
                    "<img src=\"x.gif\"> <img src=\"../img/logo.gif\">\n");
        put("dir1/x.gif", gif_bytes + "dir1");
        put("docs/index.html", "<a href=\"../dir1/p2.html\">p2</a> <img src=\"../img/x.gif\">\n");
        put("a b.html", "<a href=\"index.html\">home</a>\n");
        put("100%.html", "<img src=\"img/logo.gif\">\n");
        put("q.html", "<a href=\"dir1/p3.html\">p3</a>\n");
        put("frames.html",
            "<frameset><frame src=\"dir1/p1.html\"><frame src=\"docs/\"></frameset>\n");
        put("secret/hidden.html", "<p>hidden</p>\n");
        put("dir2/index.html", "<a href=\"deep/d.html\">d</a> <a href=\"../dir2c/z.html\">z</a>\n");
        put("dir2/deep/d.html", "<img src=\"../../img/x.gif\">\n");
        put("dir2c/z.html", "<p>z</p>\n");
        // Host B: a page whose requisites are on host A, with a check that a
        // browser runs once the page is loaded.
        put("b/other.html",
            "<html><head><link rel=\"stylesheet\" href=\"" + a("/style.css") +
                "\"></head><body>\n"
                "<img src=\"" +
                a("/img/logo.gif") +
                "\"> <img src=\"o.gif\">\n"
                "<a href=\"" +
                a("/index.html") +
                "\">home</a>\n"
                "<script>window.onload = function () {\n"
                "  var ok = getComputedStyle(document.body).color == 'rgb(1, 2, 3)';\n"
                "  for (var i = 0; i < document.images.length; ++i)\n"
                "    ok = ok && document.images[i].naturalWidth > 0;\n"
                "  document.title = ok ? 'ALL-LOADED' : 'MISSING';\n"
                "};</script></body></html>\n");
        put("b/o.gif", gif_bytes);
        // Hostile input: links full of "..", a host that accepts no connection
        // (so its robots.txt cannot be read either), a tag left open at the end.
        put("hostile/index.html",
            "<a href=\"../../../../../../../etc/passwd\">up</a>\n"
            "<a href=\"a/../../../../../ok.gif\">dots</a> <img src=\"ok.gif\">\n"
            "<a href=\"http://127.0.0.3:" +
                std::to_string(closed_loopback_port()) +
                "/dead.html\">dead</a>\n"
                "<a href=\"ok2.html\">ok2</a> <a href=\"never.html");
        put("hostile/ok.gif", gif_bytes);
        put("hostile/ok2.html", "<p>fine</p>\n");
        put("ok.gif", gif_bytes);
    }

    process_result run(strings args) {
        args.insert(args.begin(), "-nv");
        process_options o = test_ca_run_options(work_.path(), args);
        o.time_limit = std::chrono::milliseconds(60000);
        process_result r = process_run(VRELTSSL_PATH, o);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return r;
    }

    static scoped_temp_dir* root_;
    static nginx_server* web_;
    scoped_temp_dir work_;
};

scoped_temp_dir* Mirror::root_ = nullptr;
nginx_server* Mirror::web_ = nullptr;

// The whole site of host A as -r saves it (depth 5 reaches everything).
strings site_a() {
    return {"100%.html",       "a b.html",    "dir1/p1.html",     "dir1/p2.html",    "dir1/p3.html",
            "dir1/p4.html",    "dir1/x.gif",  "dir2/deep/d.html", "dir2/index.html", "dir2c/z.html",
            "docs/index.html", "frames.html", "img/logo.gif",     "img/x.gif",       "index.html",
            "q.html%3Fx=1",    "robots.txt",  "style.css"};
}

TEST_F(Mirror, RecursiveTreesFollowTheLimits) {
    struct tree_case {
        const char* name;
        strings args;
        std::string start;
        strings expected;
    };
    strings depth_two = site_a();
    depth_two.erase(std::find(depth_two.begin(), depth_two.end(), "dir1/p4.html"));
    const tree_case cases[] = {
        {"-r", {"-r"}, "/index.html", under(host_a(), site_a())},
        {"-r -l 2", {"-r", "-l", "2"}, "/index.html", under(host_a(), depth_two)},
        {"-p",
         {"-p"},
         "/index.html",
         under(host_a(), {"index.html", "img/logo.gif", "robots.txt", "style.css"})},
        {"-r -X /dir1,/dir2",
         {"-r", "-X", "/dir1,/dir2"},
         "/index.html",
         under(host_a(), {"100%.html", "a b.html", "docs/index.html", "frames.html", "img/logo.gif",
                          "img/x.gif", "index.html", "q.html%3Fx=1", "robots.txt", "style.css"})},
        {"-r -I /dir2",
         {"-r", "-I", "/dir2"},
         "/dir2/index.html",
         under(host_a(), {"dir2/deep/d.html", "dir2/index.html", "dir2c/z.html", "robots.txt"})},
        {"-r -np",
         {"-r", "-np"},
         "/dir2/",
         under(host_a(), {"dir2/deep/d.html", "dir2/index.html", "robots.txt"})},
        {"-r -R gif",
         {"-r", "-R", "gif"},
         "/index.html",
         under(host_a(), {"100%.html", "a b.html", "dir1/p1.html", "dir1/p2.html", "dir1/p3.html",
                          "dir1/p4.html", "dir2/deep/d.html", "dir2/index.html", "dir2c/z.html",
                          "docs/index.html", "frames.html", "index.html", "q.html%3Fx=1",
                          "robots.txt", "style.css"})},
        {"-r -A gif",
         {"-r", "-A", "gif"},
         "/index.html",
         under(host_a(), {"dir1/x.gif", "img/logo.gif", "img/x.gif", "index.html", "robots.txt"})},
        {"-r -nd -A gif (two x.gif)",
         {"-r", "-nd", "-A", "gif"},
         "/index.html",
         {"index.html", "logo.gif", "robots.txt", "x.gif", "x.gif.1"}},
        {"-r -nd",
         {"-r", "-nd"},
         "/index.html",
         // docs/ once (reached as the 301 of docs and linked as docs/), then dir2/.
         {"100%.html", "a b.html", "d.html", "frames.html", "index.html", "index.html.1",
          "index.html.2", "logo.gif", "p1.html", "p2.html", "p3.html", "p4.html", "q.html%3Fx=1",
          "robots.txt", "style.css", "x.gif", "x.gif.1", "z.html"}},
    };
    for (const tree_case& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir work;
        strings args = c.args;
        args.insert(args.begin(), "-nv");
        args.push_back(a(c.start));
        process_options o = test_ca_run_options(work.path(), args);
        o.time_limit = std::chrono::milliseconds(60000);
        process_result r = process_run(VRELTSSL_PATH, o);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(tree(work.path()), c.expected) << r.err;
        if (std::string(c.name).find("two x.gif") != std::string::npos) {
            std::set<std::string> gifs = {*work.read("x.gif"), *work.read("x.gif.1")};
            EXPECT_EQ(gifs, (std::set<std::string>{gif_bytes + "img", gif_bytes + "dir1"}));
        }
    }
}

// A hostile page and a dead host cost their messages; the crawl goes on and
// saves nothing outside the tree.
TEST_F(Mirror, HostileLinksAndADeadHostDoNotStopTheCrawl) {
    process_result r = run({"-r", "-H", "-t", "1", a("/hostile/index.html")});
    EXPECT_EQ(tree(work_.path()), under(host_a(), {"hostile/index.html", "hostile/ok.gif",
                                                   "hostile/ok2.html", "ok.gif", "robots.txt"}));
    // One refusal for the dead host's robots.txt, one for its page.
    size_t refused = 0;
    for (size_t at = r.err.find(" refused.\n"); at != std::string::npos;
         at = r.err.find(" refused.\n", at + 1))
        ++refused;
    EXPECT_EQ(refused, 2u) << r.err;
}

// After a -k run every link of every saved page leads, as a browser opening
// the file reads it, to a saved file, or is a complete URL.
TEST_F(Mirror, ConvertedPagesWorkOffline) {
    struct convert_case {
        const char* name;
        strings args;
        std::string start;
    };
    const convert_case cases[] = {
        {"-m -k", {"-m", "-k"}, a("/index.html")},
        {"-r -nd -k", {"-r", "-nd", "-k"}, a("/index.html")},
        {"-r -H -k -E", {"-r", "-H", "-k", "-E", "-l", "2"}, a("/index.html")},
        {"-p -H -k", {"-p", "-H", "-k"}, b("/b/other.html")},
    };
    for (const convert_case& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir work;
        strings args = c.args;
        args.insert(args.begin(), "-nv");
        args.push_back(c.start);
        process_options o = test_ca_run_options(work.path(), args);
        o.time_limit = std::chrono::milliseconds(60000);
        process_result r = process_run(VRELTSSL_PATH, o);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(vrelt_test::broken_local_links(work.path()), strings{}) << r.err;
    }
}

TEST_F(Mirror, ConversionKeepsLinksToWhatWasNotFetched) {
    run({"-r", "-k", "-l", "1", a("/index.html")});
    std::string index = work_.read(host_a() + "index.html").value_or("");
    // Fetched at depth 1: local; the forbidden page: its complete URL; the
    // other host's page stays as written; the 301 directory link is local.
    EXPECT_NE(index.find("href=\"dir1/p1.html\""), std::string::npos) << index;
    EXPECT_NE(index.find("href=\"" + a("/secret/hidden.html") + "\""), std::string::npos) << index;
    EXPECT_NE(index.find("href=\"" + b("/b/other.html") + "\""), std::string::npos) << index;
    EXPECT_NE(index.find("href=\"docs/index.html\""), std::string::npos) << index;
    // Saved names with a space, '%' or an escaped '?', written so that a
    // browser's decoding gives them back.
    EXPECT_NE(index.find("href=\"a&#32;b.html\""), std::string::npos) << index;
    EXPECT_NE(index.find("href=\"100%25.html\""), std::string::npos) << index;
    EXPECT_NE(index.find("href=\"q.html%253Fx=1\""), std::string::npos) << index;
}

// A browser opens the page that -p -H -k saved from host B and finds every
// image and the style sheet, all saved from host A, loaded from the files.
TEST_F(Mirror, BrowserLoadsEveryRequisiteOfAConvertedPage) {
    const std::string chromium = "/usr/bin/chromium";
    if (access(chromium.c_str(), X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    run({"-p", "-H", "-k", b("/b/other.html")});
    std::string page = work_.path() + "/" + host_b() + "b/other.html";
    ASSERT_TRUE(std::filesystem::exists(page));
    scoped_temp_dir profile;
    strings args = {"--headless", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--user-data-dir=" + profile.path(),
                    // Every http request fails, so only the saved files can
                    // make the page whole.
                    "--proxy-server=http://127.0.0.1:" + std::to_string(closed_loopback_port()),
                    "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=5000", "--dump-dom",
                    "file://" + page};
    if (geteuid() == 0)
        args.insert(args.begin(), "--no-sandbox");
    process_options o;
    o.args = args;
    o.env_set["HOME"] = profile.path();
    o.time_limit = std::chrono::milliseconds(60000);
    process_result r = process_run(chromium, o);
    EXPECT_NE(r.out.find("<title>ALL-LOADED</title>"), std::string::npos) << r.out << r.err;
}

} // namespace
