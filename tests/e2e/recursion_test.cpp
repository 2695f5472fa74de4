// Mirroring a generated site served by nginx on two loopback hosts: the saved
// trees of the recursion's limits and filters, converted pages whose every
// link leads to a saved file or to a complete URL, and a tree in the style of
// a documentation generator's output (in-page anchors, a base element,
// frames, a path-info page, redirections) mirrored to work offline.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "link_check.h"
#include "name_occupant.h"
#include "process.h"
#include "real_servers.h"
#include "recur-internal.h"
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

// The script of a page that the browser check opens: once the page and the
// pages of its `frames` frames have loaded, the top page's title says whether
// every image and the style sheet (which sets the text colour) loaded; a frame
// page reports the same of itself to its parent.
std::string load_check_script(int frames) {
    return "<script>var pending = " + std::to_string(frames) +
           ", ok = true;\n"
           "function settle(good) {\n"
           "  ok = ok && good;\n"
           "  if (--pending >= 0) return;\n"
           "  if (parent !== window) parent.postMessage(ok ? 'LOADED' : 'MISSING', '*');\n"
           "  else document.title = ok ? 'ALL-LOADED' : 'MISSING';\n"
           "}\n"
           "window.addEventListener('message', function (e) { settle(e.data == 'LOADED'); });\n"
           "window.onload = function () {\n"
           "  var good = getComputedStyle(document.body).color == 'rgb(1, 2, 3)';\n"
           "  for (var i = 0; i < document.images.length; ++i)\n"
           "    good = good && document.images[i].naturalWidth > 0;\n"
           "  settle(good);\n"
           "};</script>\n";
}

// A redirection that nginx answers for the documentation tree.
struct redirection {
    const char* from;
    const char* host;
    const char* to;
};

// r1 -> r2 -> final.html, which a page that the walk reaches later also links
// directly; old-api.html -> api.html, linked after api.html was fetched; and
// a link of host A that leads to a page of host B.
const redirection doc_redirections[] = {
    {"/doc/r1.html", "127.0.0.1", "/doc/r2.html"},
    {"/doc/r2.html", "127.0.0.1", "/doc/final.html"},
    {"/doc/old-api.html", "127.0.0.1", "/doc/api.html"},
    {"/doc/tob.html", "127.0.0.2", "/doc/hostb/landing.html"},
};

// The server's locations for the documentation tree: its redirections, and
// a path-info answer (pi.html/ shows pi.html, as a server that passes the
// rest of the path to a script does).
std::string doc_locations() {
    std::string conf = "location = /doc/pi.html/ { default_type text/html; "
                       "try_files /doc/pi.html =404; }\n";
    for (const redirection& r : doc_redirections)
        conf += std::string("location = ") + r.from + " { return 302 http://" + r.host +
                ":$server_port" + r.to + "; }\n";
    return conf;
}

// The server's locations for the walk's bounds: every path under loop/ is
// answered with one page that frames a relative URL, and every path under fan/
// with one that frames two, so each frame is at a new URL; docs/moved.html
// under np/ redirects out of its directory.
std::string walk_locations() {
    return "location /loop/ { try_files /loop/frame.html =404; }\n"
           "location /fan/ { try_files /fan/frame.html =404; }\n"
           "location = /np/docs/moved.html { return 302 "
           "http://127.0.0.1:$server_port/np/blog/post1.html; }\n";
}

// The locations of the pages that two runs mirror alike: a directory that
// the server shows from another index file than index.html.
std::string update_locations() {
    return "location /up/sub/ { index main.html; }\n";
}

// The location of the write-failure pages that sets a lasting cookie.
std::string write_failure_locations() {
    return "location = /wf/cookie.html { add_header Set-Cookie \"k=v; Path=/; Max-Age=3600\"; }\n";
}

// A page whose every link, relative to a document the run does not fetch,
// grows into a complete URL when converted.
std::string growing_page() {
    std::string page;
    for (int i = 0; i < 40; ++i)
        page += "<a href=\"n" + std::to_string(i) + ".html\">n</a>\n";
    return page;
}

// A request as the access log holds it.
struct served_request {
    std::string path, host;
};

// Each line: connection, request number, "METHOD PATH PROTOCOL", status, host.
std::vector<served_request> served_requests(const std::string& log) {
    std::vector<served_request> requests;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line.substr(std::min(line.find('"'), line.size())));
        std::string method, path;
        fields >> method >> path;
        const size_t host = line.rfind(' ');
        if (!path.empty() && host != std::string::npos)
            requests.push_back({path, line.substr(host + 1)});
    }
    return requests;
}

class Mirror : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new scoped_temp_dir;
        chmod(root_->path().c_str(), 0755);
        web_ = new nginx_server(root_->path(), doc_locations() + walk_locations() +
                                                   update_locations() + write_failure_locations());
        if (web_->ok()) {
            site_write();
            doc_site_write();
            walk_site_write();
            write_failure_site_write();
            backup_site_write();
            schemes_site_write();
            pages_site_write();
        }
    }
    static void TearDownTestSuite() {
        delete doc_mirror_;
        doc_mirror_ = nullptr;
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
        // Host B: a page whose requisites are on host A, and a frame whose
        // page has its own, with a check that a browser runs once all loaded.
        put("b/other.html", "<html><head><link rel=\"stylesheet\" href=\"" + a("/style.css") +
                                "\"></head><body>\n"
                                "<img src=\"" +
                                a("/img/logo.gif") +
                                "\"> <img src=\"o.gif\">\n"
                                "<a href=\"" +
                                a("/index.html") +
                                "\">home</a>\n"
                                "<iframe src=\"frame.html\"></iframe>\n" +
                                load_check_script(1) + "</body></html>\n");
        put("b/frame.html",
            "<html><head><link rel=\"stylesheet\" href=\"frame.css\"></head><body>\n"
            "<img src=\"frame.gif\"> <a href=\"../index.html\">home</a>\n" +
                load_check_script(0) + "</body></html>\n");
        put("b/frame.css", "body { color: rgb(1, 2, 3); }\n");
        put("b/frame.gif", gif_bytes);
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

    // The documentation tree under doc/, as a generator writes it: a table of
    // contents, in-page anchors and permalinks ("#..."), an empty reference,
    // a page with a base element that points to another directory, a frame
    // whose page has its own requisites and frames (one loops back), a page
    // that the server also shows as pi.html/ (linked later), names with ':',
    // redirections ending at pages that are also linked directly, and a
    // redirection to host B, whose landing page links to another of its pages.
    static void doc_site_write() {
        const std::string head =
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
            "<link rel=\"stylesheet\" href=\"_static/doc.css\"></head><body>\n";
        const std::string tail = "</body></html>\n";
        put("doc/index.html",
            head +
                "<div class=\"sidebar\"><img src=\"_static/logo.gif\" alt=\"logo\">\n"
                "<ul class=\"toc\">\n"
                "<li><a href=\"#contents\">Contents</a></li>\n"
                "<li><a href=\"pi.html\">Path info</a></li>\n"
                "<li><a href=\"r1.html\">Moved</a></li>\n"
                "<li><a href=\"intro.html\">Introduction</a>\n"
                "  <ul><li><a href=\"intro.html#install\">Install</a></li></ul></li>\n"
                "<li><a href=\"api.html#functions\">Functions</a></li>\n"
                "<li><a href=\"./ns:func.html\">ns:func</a></li>\n"
                "<li><a href=\"/doc/ns:func.html#signature\">its signature</a></li>\n"
                "<li><a href=\"guide/intro.html\">Guide</a></li>\n"
                "<li><a href=\"frame.html\">Live example</a></li>\n"
                "<li><a href=\"tob.html\">Elsewhere</a></li>\n"
                "</ul></div>\n"
                "<h1 id=\"contents\">Contents<a class=\"headerlink\" href=\"#contents\" "
                "title=\"Permalink to this headline\">\xc2\xb6</a></h1>\n"
                "<p><a href=\"\">This page</a></p>\n" +
                tail);
        put("doc/intro.html",
            head +
                "<ul class=\"local-toc\"><li><a href=\"#overview\">Overview</a></li>\n"
                "<li><a href=\"#install\">Install</a></li></ul>\n"
                "<h2 id=\"overview\">Overview<a class=\"headerlink\" "
                "href=\"#overview\">\xc2\xb6</a></h2>\n"
                "<p>See <a href=\"api.html\">the API</a>, <a href=\"final.html\">the moved "
                "page</a>\n"
                "and <a href=\"pi.html/\">the path-info page</a>.</p>\n"
                "<h2 id=\"install\">Install<a class=\"headerlink\" "
                "href=\"#install\">\xc2\xb6</a></h2>\n"
                "<p><a href=\"index.html#contents\">Contents</a></p>\n" +
                tail);
        put("doc/api.html",
            head +
                "<h2 id=\"functions\">Functions<a class=\"headerlink\" "
                "href=\"#functions\">\xc2\xb6</a></h2>\n"
                "<dl><dt id=\"ns-func\"><a href=\"./ns:func.html\">ns:func</a>"
                "<a class=\"headerlink\" href=\"#ns-func\">\xc2\xb6</a></dt></dl>\n"
                "<p><a href=\"#\">Top</a> <a href=\"intro.html\">Introduction</a></p>\n" +
                tail);
        put("doc/ns:func.html", head +
                                    "<h1 id=\"signature\">ns:func<a class=\"headerlink\" "
                                    "href=\"#signature\">\xc2\xb6</a></h1>\n"
                                    "<p><a href=\"api.html#functions\">Functions</a> "
                                    "<a href=\"old-api.html\">(old address)</a></p>\n" +
                                    tail);
        // No link in it, so that conversion leaves it as served.
        put("doc/pi.html", "<html><body><p>Also shown for pi.html/.</p></body></html>\n");
        put("doc/final.html",
            head + "<p>Moved here. <a href=\"index.html\">Contents</a></p>\n" + tail);
        // The base element sends every relative link to the parent directory.
        put("doc/guide/intro.html", "<!DOCTYPE html>\n<html><head><base href=\"" + a("/doc/") +
                                        "\">\n<link rel=\"stylesheet\" href=\"_static/doc.css\">"
                                        "</head><body>\n"
                                        "<img src=\"_static/logo.gif\" alt=\"logo\">\n"
                                        "<p><a href=\"api.html\">API</a> "
                                        "<a href=\"index.html#contents\">Contents</a></p>\n" +
                                        load_check_script(0) + tail);
        put("doc/_static/doc.css", "body { color: rgb(1, 2, 3); }\n");
        put("doc/_static/logo.gif", gif_bytes);
        put("doc/frame.html", head +
                                  "<iframe src=\"frames/inner.html\"></iframe>\n"
                                  "<p><a href=\"index.html\">Contents</a></p>\n" +
                                  tail);
        put("doc/frames/inner.html", "<html><head><link rel=\"stylesheet\" href=\"inner.css\">"
                                     "</head><body>\n"
                                     "<img src=\"pic.gif\"> <a href=\"next.html\">next</a>\n"
                                     "<iframe src=\"nested.html\"></iframe>\n</body></html>\n");
        put("doc/frames/nested.html",
            "<img src=\"nested.gif\"> <iframe src=\"inner.html\"></iframe>\n");
        put("doc/frames/inner.css", "body { color: rgb(1, 2, 3); }\n");
        put("doc/frames/pic.gif", gif_bytes + "pic");
        put("doc/frames/nested.gif", gif_bytes + "nested");
        put("doc/frames/next.html", "<p>next</p>\n");
        put("doc/hostb/landing.html", "<a href=\"other.html\">other</a>\n");
        put("doc/hostb/other.html", "<p>other</p>\n");
    }

    // The pages of the walk's bounds (see walk_locations): the pages that every
    // path under loop/ and fan/ shows, and a directory np/docs whose moved.html
    // leads to np/blog, whose page links to the next.
    static void walk_site_write() {
        put("loop/frame.html", "<iframe src=\"widgets/frame.html\"></iframe>\n");
        put("fan/frame.html",
            "<iframe src=\"a/frame.html\"></iframe> <iframe src=\"b/frame.html\"></iframe>\n");
        put("np/docs/index.html",
            "<a href=\"moved.html\">moved</a> <a href=\"page.html\">page</a>\n");
        put("np/docs/page.html", "<p>page</p>\n");
        put("np/blog/post1.html", "<a href=\"post2.html\">next</a>\n");
        put("np/blog/post2.html", "<p>post 2</p>\n");
    }

    // The pages of the write failures under wf/: big.html, far larger than
    // the pages that link to it, links (by paths that a conversion rewrites)
    // to a page that nothing else links to; a page in a subdirectory, a
    // missing page, a page whose conversion grows (growing_page) and one that
    // sets a cookie.
    static void write_failure_site_write() {
        put("wf/index.html", "<a href=\"big.html\">big</a> <a href=\"small.html\">small</a>\n"
                             "<a href=\"sub/page.html\">sub</a> <a href=\"gone.html\">gone</a>\n");
        put("wf/big.html",
            "<a href=\"/wf/inner.html\">inner</a> <a href=\"/wf/small.html\">small</a>\n<p>" +
                std::string(60000, 'b') + "</p>\n<a href=\"index.html\">home</a>\n");
        put("wf/small.html", "<a href=\"big.html\">big</a> <a href=\"index.html\">home</a>\n");
        put("wf/inner.html", "<p>inner</p>\n");
        put("wf/sub/page.html", "<p>page</p>\n");
        put("wf/grow.html", growing_page());
        put("wf/cookie.html", "<p>cookie</p>\n");
    }

    // Pages served beside a document named as their backup would be (one
    // with a link to convert, one with nothing to convert), and under up/ a
    // small site whose directory sub/ the server shows from main.html.
    static void backup_site_write() {
        put("bk/doc.html", "<a href=\"doc.html.orig\">as served</a> <a href=\"plain.html\">p</a>\n"
                           "<a href=\"plain.html.orig\">p as served</a>\n");
        put("bk/doc.html.orig", "<p>The document doc.html.orig.</p>\n");
        put("bk/plain.html", "<p>Nothing to convert.</p>\n");
        put("bk/plain.html.orig", "<p>The document plain.html.orig.</p>\n");
        put("up/index.html", "<a href=\"sub/\">sub</a> <a href=\"page.html\">page</a>\n"
                             "<img src=\"pic.gif\">\n");
        put("up/sub/main.html", "<a href=\"../page.html\">page</a> <a href=\"./\">here</a>\n");
        put("up/page.html", "<a href=\"sub/\">sub</a> <a href=\"index.html\">home</a>\n");
        put("up/pic.gif", gif_bytes);
        // With -E: a page with nothing to convert beside the site's doc.orig,
        // which is no backup of it, and a page whose ".html" is added.
        put("ext/index.html", "<a href=\"doc.html\">doc</a> <a href=\"doc.orig\">orig</a>\n"
                              "<a href=\"p.php\">p</a>\n");
        put("ext/doc.html", "<p>Nothing to convert.</p>\n");
        put("ext/doc.orig", "<a href=\"index.html\">The document doc.orig.</a>\n");
        put("ext/p.php", "<a href=\"doc.html\">doc</a> <a href=\"index.html\">home</a>\n");
        // Pages with a link to convert (robots.txt keeps secret/ out): under
        // keep/ two pages, under long/ a page whose name of 251 bytes leaves
        // no room for its backup's.
        const std::string to_convert = "<a href=\"../secret/hidden.html\">s</a>\n";
        put("keep/index.html", "<a href=\"page.html\">page</a> " + to_convert);
        put("keep/page.html", "<a href=\"index.html\">home</a> " + to_convert);
        put("long/index.html", "<a href=\"" + long_page_name + "\">long</a> " + to_convert);
        put("long/" + long_page_name, "<a href=\"index.html\">home</a> " + to_convert);
    }
    static inline const std::string long_page_name = std::string(246, 'n') + ".html";

    // A page whose links name schemes that are not fetched: an inline image,
    // a blank frame, a telephone number, a manual page, a book, a repository;
    // beside them a page linked as a path whose name holds ':'.
    static void schemes_site_write() {
        put("schemes/index.html",
            "<html><body>\n"
            "<img "
            "src=\"data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///"
            "yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\">\n"
            "<iframe src=\"about:blank\"></iframe>\n"
            "<a href=\"tel:+1-555-0100\">call</a> <a href=\"man:setlocale(3)\">setlocale</a>\n"
            "<a href=\"urn:isbn:0451450523\">book</a>\n"
            "<a href=\"git+ssh://git@127.0.0.1/r.git\">repository</a>\n"
            "<a href=\"./a:b.html\">a:b</a> <a href=\"next.html\">next</a>\n"
            "</body></html>\n");
        put("schemes/a:b.html", "<p>a:b</p>\n");
        put("schemes/next.html", "<p>next</p>\n");
    }

    // Under base/, pages whose base element names a URL in a scheme that is
    // not fetched, each with a check that a browser runs once all loaded:
    // data:, which browsers ignore (the relative links resolve against the
    // page), and mailto:, against which no browser resolves a link (the links
    // are complete URLs). Under s/, pages served beside a document under
    // their backup's name, of the same size and newer, which time-stamping
    // finds current in their place: doc.html beside doc.html.orig, and
    // page.php beside page.php.orig (the backup's name also where -E adds
    // ".html").
    static void pages_site_write() {
        const std::string check = load_check_script(0) + "</body></html>\n";
        put("base/data.html", "<html><head><base href=\"data:text/html,x/\">"
                              "<link rel=\"stylesheet\" href=\"style.css\"></head><body>\n"
                              "<img src=\"pic.gif\"> <a href=\"next.html\">next</a>\n" +
                                  check);
        put("base/mailto.html", "<html><head><base href=\"mailto:x@y\">"
                                "<link rel=\"stylesheet\" href=\"" +
                                    a("/base/style.css") + "\"></head><body>\n<img src=\"" +
                                    a("/base/pic.gif") + "\"> <a href=\"" + a("/base/next.html") +
                                    "\">next</a>\n" + check);
        put("base/style.css", "body { color: rgb(1, 2, 3); }\n");
        put("base/pic.gif", gif_bytes);
        put("base/next.html", "<p>next</p>\n");
        put("s/index.html",
            "<a href=\"doc.html\">doc</a> <a href=\"doc.html.orig\">as served</a>\n"
            "<a href=\"page.php\">page</a> <a href=\"page.php.orig\">as served</a>\n");
        put("s/x.html", "<p>x</p>\n");
        const auto now = std::filesystem::file_time_type::clock::now();
        for (const char* page : {"s/doc.html", "s/page.php"}) {
            const std::string text = "<a href=\"x.html\">x</a>\n";
            const std::string head = "<p>Site's", tail = "</p>\n";
            put(page, text);
            put(std::string(page) + ".orig",
                head + std::string(text.size() - head.size() - tail.size(), '.') + tail);
            const std::string served = root_->path() + "/" + page;
            std::filesystem::last_write_time(served, now - std::chrono::hours(2));
            std::filesystem::last_write_time(served + ".orig", now - std::chrono::hours(1));
        }
    }

    // The URL of a file that the mirror saved ("127.0.0.1/doc/x.html").
    static std::string served_url(const std::string& saved) {
        size_t slash = saved.find('/');
        return web_->url(saved.substr(slash), saved.substr(0, slash));
    }
    // The served file of a saved one: the tree is the same on both hosts.
    static std::string served_file(const std::string& saved) {
        return root_->path() + saved.substr(saved.find('/'));
    }
    // The file the mirror saves the document of an http URL of the site in:
    // host directory and path, the redirections followed.
    static std::string saved_name(std::string url) {
        for (bool again = true; again;) {
            again = false;
            for (const redirection& r : doc_redirections)
                if (url == a(r.from)) {
                    url = web_->url(r.to, r.host);
                    again = true;
                }
        }
        std::string rest = url.substr(url.find("//") + 2);
        std::string host = rest.substr(0, rest.find(':'));
        std::string path = rest.substr(rest.find('/'));
        path = path.substr(0, path.find_first_of("?#"));
        return host + path + (path.ends_with("/") ? "index.html" : "");
    }

    // Runs the program in `dir`; the requests it made are those that the
    // server logged meanwhile (a request of our own marks the end).
    process_result run_logged(const std::string& dir, strings args,
                              std::vector<served_request>& requests,
                              std::optional<long long> file_size_limit = std::nullopt) {
        static int runs = 0;
        const size_t log_start = web_->access_log().size();
        process_result r = run_in(dir, args, file_size_limit);
        const std::string mark = "/end-of-run-" + std::to_string(++runs);
        process_run(VRELTSSL_PATH, test_ca_run_options(dir, {"-q", "-O", "/dev/null", a(mark)}));
        std::string log = web_->access_log_with(mark).substr(log_start);
        requests = served_requests(log.substr(0, log.find(mark)));
        return r;
    }

    // The requests of a run in a new directory of the URL `url` with `args`,
    // which must succeed.
    std::vector<served_request> requests_of_run(strings args, const std::string& url) {
        scoped_temp_dir work;
        args.push_back(url);
        std::vector<served_request> requests;
        process_result r = run_logged(work.path(), args, requests);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return requests;
    }

    // The documentation tree mirrored with -m -k -p -np, once for the tests
    // that read it.
    struct doc_mirror {
        scoped_temp_dir dir;
        process_result result;
        std::vector<served_request> requests;
    };
    const doc_mirror& doc_mirrored() {
        if (!doc_mirror_) {
            doc_mirror_ = new doc_mirror;
            doc_mirror_->result =
                run_logged(doc_mirror_->dir.path(), {"-m", "-k", "-p", "-np", a("/doc/index.html")},
                           doc_mirror_->requests);
        }
        return *doc_mirror_;
    }

    // A link of a saved page beside the same link as served.
    struct converted_link {
        std::string page; // as saved, relative to the mirror
        std::string tag, served, converted;
    };
    // Every link of every page of the documentation mirror.
    std::vector<converted_link> doc_converted_links() {
        const doc_mirror& m = doc_mirrored();
        std::vector<converted_link> links;
        for (const std::string& page : tree(m.dir.path())) {
            if (!page.ends_with(".html") || page.find("/doc/") == std::string::npos)
                continue;
            auto served = vrelt_test::page_links(vrelt_test::read_file(served_file(page)));
            auto converted = vrelt_test::page_links(*m.dir.read(page));
            EXPECT_EQ(served.size(), converted.size()) << page;
            for (size_t i = 0; i < std::min(served.size(), converted.size()); ++i)
                links.push_back({page, served[i].tag, served[i].value, converted[i].value});
        }
        EXPECT_FALSE(links.empty()) << m.result.err;
        return links;
    }

    // Runs the program with -nv and `args` in `dir`.
    static process_result run_in(const std::string& dir, strings args,
                                 std::optional<long long> file_size_limit = std::nullopt) {
        args.insert(args.begin(), "-nv");
        process_options o = test_ca_run_options(dir, args);
        o.time_limit = std::chrono::milliseconds(60000);
        o.file_size_limit = file_size_limit;
        return process_run(VRELTSSL_PATH, o);
    }
    // The same in the test's directory, expecting success.
    process_result run(strings args) {
        process_result r = run_in(work_.path(), args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return r;
    }

    static scoped_temp_dir* root_;
    static nginx_server* web_;
    static doc_mirror* doc_mirror_;
    scoped_temp_dir work_;
};

scoped_temp_dir* Mirror::root_ = nullptr;
nginx_server* Mirror::web_ = nullptr;
Mirror::doc_mirror* Mirror::doc_mirror_ = nullptr;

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
        args.push_back(a(c.start));
        process_result r = run_in(work.path(), args);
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
        args.push_back(c.start);
        process_result r = run_in(work.path(), args);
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

// Pages read as a browser reads them: the markup that a script or a style
// sheet writes in its text, a text area's and the title's text, and a comment
// up to its first "-->" (whatever dashes it holds) name no link. Only the
// page's real links are asked for, and conversion leaves every other byte.
TEST_F(Mirror, ScriptStyleAndCommentTextNamesNoLink) {
    const std::string page =
        "<html><head><title>Sponsors <a href=\"title.html\"></title>\n"
        "<link rel=\"stylesheet\" href=\"style.css\">\n"
        "<style>/* <link href=\"old.css\"> */ body { color: rgb(1, 2, 3); }</style>\n"
        "<script src=\"lib.js\"></script>\n"
        "<script>var h = \"\";\n"
        "for (const s of sponsors)\n"
        "  h += \"<a href='\" + s.href + \"'>\" + s.name + \"</a>\";\n"
        "document.write('<img src=\"written.gif\">');\n"
        "</SCRIPT >\n"
        "</head><body><textarea><a href=\"typed.html\"></textarea>\n"
        "<a href=\"/read/page.html\">page</a> <img src=\"pic.gif\">\n"
        "</body></html>\n";
    put("read/index.html", page);
    put("read/comments.html", "<!-- build with --release --><a href=\"after.html\">after</a>\n"
                              "<!-- <a href=\"commented.html\"> see --help -->\n"
                              "<a href=\"&#x6c;ast.html\">last</a>\n");
    for (const char* name :
         {"style.css", "lib.js", "page.html", "pic.gif", "after.html", "last.html"})
        put(std::string("read/") + name, "x\n");
    struct read_case {
        std::string start;
        std::set<std::string> asked;
    };
    const read_case cases[] = {
        {"/read/index.html",
         {"/robots.txt", "/read/index.html", "/read/style.css", "/read/lib.js", "/read/page.html",
          "/read/pic.gif"}},
        {"/read/comments.html",
         {"/robots.txt", "/read/comments.html", "/read/after.html", "/read/last.html"}},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.start);
        scoped_temp_dir work;
        std::vector<served_request> requests;
        process_result r = run_logged(work.path(), {"-r", "-l", "1", "-k", a(c.start)}, requests);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        std::set<std::string> asked;
        for (const served_request& req : requests)
            asked.insert(req.path);
        EXPECT_EQ(asked, c.asked) << r.err;
        if (c.start == "/read/index.html") {
            // The one link conversion rewrites; the script's text as served.
            std::string converted = page;
            converted.replace(converted.find("/read/page.html"), 15, "page.html");
            EXPECT_EQ(work.read(host_a() + "read/index.html"), converted);
        }
    }
}

// A browser opens pages that -p -k saved and finds every image and style
// sheet loaded from the files, with no request leaving the machine: the page
// of host B whose requisites were saved from host A, and its frame's page with
// its own; and a page whose base element pointed at the server.
TEST_F(Mirror, BrowserLoadsEveryRequisiteOfAConvertedPage) {
    const std::string chromium = "/usr/bin/chromium";
    if (access(chromium.c_str(), X_OK) != 0)
        GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    struct browser_case {
        strings args;
        std::string start, saved;
    };
    const browser_case cases[] = {
        {{"-p", "-H", "-k"}, b("/b/other.html"), host_b() + "b/other.html"},
        {{"-p", "-k"}, a("/doc/guide/intro.html"), host_a() + "doc/guide/intro.html"},
        {{"-r", "-k"}, a("/base/data.html"), host_a() + "base/data.html"},
        {{"-r", "-k"}, a("/base/mailto.html"), host_a() + "base/mailto.html"},
    };
    for (const browser_case& c : cases) {
        SCOPED_TRACE(c.start);
        scoped_temp_dir work;
        strings args = c.args;
        args.push_back(c.start);
        run_in(work.path(), args);
        std::string page = work.file(c.saved);
        ASSERT_TRUE(std::filesystem::exists(page));
        scoped_temp_dir profile;
        strings browser_args = {"--headless", "--disable-gpu", "--disable-background-networking",
                                "--disable-component-update", "--user-data-dir=" + profile.path(),
                                // Every http request fails, so only the saved files can make the
                                // page whole.
                                "--proxy-server=http://127.0.0.1:" +
                                    std::to_string(closed_loopback_port()),
                                "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=5000",
                                "--dump-dom", "file://" + page};
        if (geteuid() == 0)
            browser_args.insert(browser_args.begin(), "--no-sandbox");
        process_options o;
        o.args = browser_args;
        o.env_set["HOME"] = profile.path();
        o.time_limit = std::chrono::milliseconds(60000);
        process_result r = process_run(chromium, o);
        EXPECT_NE(r.out.find("<title>ALL-LOADED</title>"), std::string::npos) << r.out << r.err;
    }
}

// What a link names when it is only a fragment, or empty: its own page.
bool names_its_page(const std::string& value) {
    return value.empty() || value.front() == '#';
}

std::string fragment_of(const std::string& url) {
    size_t hash = url.find('#');
    return hash == std::string::npos ? "" : url.substr(hash);
}

std::string without_fragment(const std::string& url) {
    return url.substr(0, url.find('#'));
}

// The inode of a file, 0 when it cannot be read.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The whole documentation tree is saved, the landing page of host B too (no
// link of host B is followed, so its robots.txt is not needed); a frame's
// ordinary link is followed as any other under -m.
TEST_F(Mirror, DocTreeIsSavedWhole) {
    const doc_mirror& m = doc_mirrored();
    strings expected =
        under(host_a() + "doc/",
              {"_static/doc.css", "_static/logo.gif", "api.html", "final.html", "frame.html",
               "frames/inner.css", "frames/inner.html", "frames/nested.gif", "frames/nested.html",
               "frames/next.html", "frames/pic.gif", "guide/intro.html", "index.html", "intro.html",
               "ns:func.html", "pi.html"});
    expected.push_back(host_a() + "robots.txt");
    expected.push_back(host_b() + "doc/hostb/landing.html");
    EXPECT_EQ(tree(m.dir.path()), expected) << m.result.err;
}

// In-page anchors, table-of-contents entries and permalinks ("#...") and the
// empty reference stay on their page, as written.
TEST_F(Mirror, DocTreeFragmentOnlyLinksStayOnTheirPage) {
    for (const converted_link& link : doc_converted_links()) {
        if (names_its_page(link.served)) {
            EXPECT_EQ(link.converted, link.served) << link.page;
        }
    }
}

// Every other link leads, as a browser resolves it (through the page's base
// element when it has one), to the file saved for the URL that the served
// link names, at the same fragment; a link to what was not saved leads to
// the server.
TEST_F(Mirror, DocTreeConvertedLinksLeadToTheSavedFiles) {
    const doc_mirror& m = doc_mirrored();
    for (const converted_link& link : doc_converted_links()) {
        if (link.tag == "base" || names_its_page(link.served))
            continue;
        SCOPED_TRACE(link.page + ": " + link.served + " -> " + link.converted);
        const std::string named = vrelt_test::page_link_url(
            served_url(link.page), vrelt_test::read_file(served_file(link.page)), link.served);
        const std::string opened = vrelt_test::browser_link_url(
            m.dir.file(link.page), *m.dir.read(link.page), link.converted);
        const std::string saved = m.dir.file(saved_name(named));
        if (std::filesystem::is_regular_file(saved)) {
            EXPECT_EQ(vrelt_test::file_url_path(opened), saved);
            EXPECT_EQ(fragment_of(opened), fragment_of(named));
        } else {
            EXPECT_EQ(opened, named);
        }
    }
}

// The walk asks for no directory that no link of the tree names: an anchor
// names its own page, and a base element names no document.
TEST_F(Mirror, DocTreeRequestsNoDirectoryThatNoLinkNames) {
    const doc_mirror& m = doc_mirrored();
    std::set<std::string> named;
    const std::string doc = root_->path() + "/doc";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(doc)) {
        const std::string path = "/doc/" + std::filesystem::relative(entry.path(), doc).string();
        if (!path.ends_with(".html"))
            continue;
        const std::string page_url = web_->url(
            path, path.starts_with("/doc/hostb/") ? nginx_server::second_host : "127.0.0.1");
        const std::string html = vrelt_test::read_file(entry.path().string());
        for (const vrelt_test::page_link& link : vrelt_test::page_links(html))
            if (link.tag != "base")
                named.insert(
                    without_fragment(vrelt_test::page_link_url(page_url, html, link.value)));
    }
    for (const served_request& r : m.requests) {
        if (r.path.ends_with("/")) {
            EXPECT_TRUE(named.count(web_->url(r.path, r.host))) << r.host << r.path;
        }
    }
}

// The server also answers pi.html/ with the page: that document cannot be
// saved as pi.html/index.html, which the run says and goes on, and the page
// saved before stays as it was.
TEST_F(Mirror, DocTreePathInfoPageKeepsItsBytes) {
    const doc_mirror& m = doc_mirrored();
    EXPECT_TRUE(std::any_of(m.requests.begin(), m.requests.end(),
                            [](const served_request& r) { return r.path == "/doc/pi.html/"; }));
    EXPECT_EQ(m.dir.read(host_a() + "doc/pi.html"),
              vrelt_test::read_file(root_->path() + "/doc/pi.html"));
    EXPECT_NE(m.result.err.find("Cannot write to `" + host_a() + "doc/pi.html/index.html' ("),
              std::string::npos)
        << m.result.err;
}

// A redirection to host B saves the page it ends at, but the walk does not go
// on to host B's other pages; a page reached through redirections and also
// linked directly is requested once, whichever comes first.
TEST_F(Mirror, DocTreeRedirectionsLeadOnlyToTheirPage) {
    const doc_mirror& m = doc_mirrored();
    EXPECT_TRUE(std::filesystem::is_regular_file(m.dir.file(host_b() + "doc/hostb/landing.html")));
    std::map<std::string, int> asked;
    for (const served_request& r : m.requests) {
        if (r.host == nginx_server::second_host) {
            EXPECT_TRUE(r.path == "/robots.txt" || r.path == "/doc/hostb/landing.html") << r.path;
        } else {
            ++asked[r.path];
        }
    }
    for (const char* page : {"/doc/final.html", "/doc/api.html"})
        EXPECT_EQ(asked[page], 1) << page;
}

// -K twice: the backup of a page is a file of its own (whether conversion
// rewrote the page or left it as it was) and holds what the latest run
// downloaded.
TEST_F(Mirror, DocTreeBackupsHoldTheLatestDownloadApart) {
    // Conversion rewrites index.html; final.html's links read as before.
    const strings changing = {"doc/index.html", "doc/final.html"};
    std::map<std::string, std::string> first;
    for (const std::string& page : changing)
        first[page] = vrelt_test::read_file(root_->path() + "/" + page);
    struct served_back {
        std::map<std::string, std::string>& pages;
        ~served_back() {
            for (const auto& [page, text] : pages)
                put(page, text);
        }
    } restore{first};
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round == 1 ? "first run" : "second run");
        if (round == 2)
            for (const std::string& page : changing)
                put(page, first[page] + "<p>Updated.</p>\n");
        std::vector<served_request> requests;
        process_result r =
            run_logged(work_.path(), {"-r", "-l", "2", "-k", "-K", a("/doc/index.html")}, requests);
        for (const std::string& page : changing)
            EXPECT_TRUE(std::filesystem::exists(work_.file(host_a() + page + ".orig"))) << r.err;
        for (const std::string& backup : tree(work_.path())) {
            if (!backup.ends_with(".orig"))
                continue;
            SCOPED_TRACE(backup);
            const std::string page = backup.substr(0, backup.size() - 5);
            EXPECT_NE(inode_of(work_.file(page)), inode_of(work_.file(backup)));
            EXPECT_EQ(work_.read(backup), vrelt_test::read_file(served_file(page)));
        }
    }
}

// A frame's page is a requisite whose own requisites and frames come too
// (each page once, the frame that loops back included); its ordinary links
// are not followed.
TEST_F(Mirror, FramePagesBringTheirRequisites) {
    std::vector<served_request> requests;
    process_result r = run_logged(work_.path(), {"-p", a("/doc/frame.html")}, requests);
    EXPECT_EQ(tree(work_.path()),
              under(host_a(), {"doc/_static/doc.css", "doc/frame.html", "doc/frames/inner.css",
                               "doc/frames/inner.html", "doc/frames/nested.gif",
                               "doc/frames/nested.html", "doc/frames/pic.gif", "robots.txt"}))
        << r.err;
    std::map<std::string, int> asked;
    for (const served_request& req : requests)
        ++asked[req.path];
    for (const auto& [path, times] : asked)
        EXPECT_EQ(times, 1) << path;
}

// A page that frames a new URL at every level (the server answers each with
// the same page) is walked to a bound beyond the depth limit: five frames
// within the page kept for its requisites, and the sixth fetched but not
// scanned. The run ends by itself, each URL asked for once.
TEST_F(Mirror, FramesWithinFramesEndBeyondTheDepthLimit) {
    struct loop_case {
        strings args;
        int frames; // widgets/frame.html, widgets/widgets/frame.html, ...
    };
    const loop_case cases[] = {
        {{"-p"}, 6},
        {{"-r", "-l", "2", "-p"}, 8},
    };
    for (const loop_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::vector<served_request> requests = requests_of_run(c.args, a("/loop/frame.html"));
        strings expected = {"/loop/frame.html", "/robots.txt"};
        std::string dir = "/loop/";
        for (int i = 0; i < c.frames; ++i) {
            dir += "widgets/";
            expected.push_back(dir + "frame.html");
        }
        strings asked;
        for (const served_request& req : requests)
            asked.push_back(req.path);
        EXPECT_EQ(asked, expected);
    }
}

// A page whose every frame frames two new URLs: past the depth limit, each
// page kept for its requisites has frame_pages_limit of its frame pages
// scanned and the frames these show fetched, the rest not scanned; every page
// at the limit gets its own count.
TEST_F(Mirror, FramePagesPastTheDepthLimitAreCountedPerPage) {
    struct fan_case {
        strings args;
        int pages;       // fetched down to the level kept for requisites
        int limit_pages; // at that level
    };
    const fan_case cases[] = {
        {{"-p"}, 1, 1},
        {{"-r", "-l", "2", "-p"}, 1 + 2 + 4, 4},
    };
    for (const fan_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const std::vector<served_request> requests = requests_of_run(c.args, a("/fan/frame.html"));
        std::map<std::string, int> asked;
        for (const served_request& req : requests)
            ++asked[req.path];
        for (const auto& [path, times] : asked)
            EXPECT_EQ(times, 1) << path;
        // Each page at the limit and frame_pages_limit of its frame pages are
        // scanned, two frames fetched from each.
        const size_t robots = 1;
        const size_t scanned_per_limit_page = 1 + frame_pages_limit;
        EXPECT_EQ(requests.size(), robots + c.pages + c.limit_pages * 2 * scanned_per_limit_page);
    }
}

// A link that passed the directory rules and was redirected out of the
// directories they admit: its document is saved, its links are not followed.
TEST_F(Mirror, DirectoryRulesHoldWhereARedirectionEnds) {
    const strings rules[] = {{"-np"}, {"-I", "/np/docs"}, {"-X", "/np/blog"}};
    for (const strings& rule : rules) {
        SCOPED_TRACE(testing::PrintToString(rule));
        scoped_temp_dir work;
        strings args = {"-r"};
        args.insert(args.end(), rule.begin(), rule.end());
        args.push_back(a("/np/docs/index.html"));
        process_result r = run_in(work.path(), args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(tree(work.path()), under(host_a(), {"np/blog/post1.html", "np/docs/index.html",
                                                      "np/docs/page.html", "robots.txt"}))
            << r.err;
    }
}

// A document that this run saved under the name of a page's backup is no
// backup: it keeps the server's bytes, and the page has none, so it is not
// converted either (the run ends with status 1).
// So also in an update, where time-stamping finds that document current.
TEST_F(Mirror, BackupNeverReplacesADocumentOfTheRun) {
    for (const strings& options : {strings{"-r", "-k", "-K"}, strings{"-m", "-k", "-K"}}) {
        SCOPED_TRACE(testing::PrintToString(options));
        strings args = options;
        args.push_back(a("/bk/doc.html"));
        process_result r = run_in(work_.path(), args);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        for (const char* page : {"bk/doc.html", "bk/plain.html"}) {
            SCOPED_TRACE(page);
            const std::string saved = host_a() + page;
            EXPECT_EQ(work_.read(saved), vrelt_test::read_file(served_file(saved)));
            EXPECT_EQ(work_.read(saved + ".orig"),
                      vrelt_test::read_file(served_file(saved + ".orig")));
            EXPECT_NE(
                r.err.find("Cannot back up " + saved + " as " + saved + ".orig: File exists\n"),
                std::string::npos)
                << r.err;
        }
    }
}

// With -K no page is converted without its backup: a page whose backup
// name is too long for the file system keeps the server's bytes, and the
// run ends with status 1.
TEST_F(Mirror, PageWithoutRoomForItsBackupIsNotConverted) {
    process_result r = run_in(work_.path(), {"-r", "-k", "-K", a("/long/index.html")});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const std::string page = host_a() + "long/" + long_page_name;
    EXPECT_NE(r.err.find("Cannot back up " + page + " as " + page +
                         ".orig: File name too long\nNot converting " + page +
                         ": its backup could not be made\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(work_.read(page), vrelt_test::read_file(served_file(page)));
    EXPECT_EQ(tree(work_.path()), under(host_a(), {"long/index.html", "long/index.html.orig",
                                                   "long/" + long_page_name, "robots.txt"}));
    EXPECT_NE(work_.read(host_a() + "long/index.html"),
              vrelt_test::read_file(served_file(host_a() + "long/index.html")));
}

// A FIFO or a symbolic link that the user put at a page's backup name, or at
// the page's own name before an update, is left as it stands (a FIFO never
// opened, a link never written through nor replaced) and reported; the page
// keeps the bytes it has, and the run ends with status 1.
TEST_F(Mirror, WhatTheUserPutInTheMirrorIsLeftAlone) {
    const std::string page = host_a() + "keep/page.html";
    const std::string outside = work_.file("outside");
    for (vrelt_test::occupant kind :
         {vrelt_test::occupant::fifo, vrelt_test::occupant::symbolic_link}) {
        const std::string reason =
            kind == vrelt_test::occupant::fifo ? "not a regular file" : "a symbolic link";
        // Where it stands: at the backup, or at the page that an update with
        // time-stamping or with no-clobber keeps (the walk never waits on it).
        for (const char* update : {"", "-m", "-nc"}) {
            const bool at_backup = *update == '\0';
            SCOPED_TRACE(
                std::string(vrelt_test::occupant_name(kind)) + " at " +
                (at_backup ? "the backup" : std::string("the page, in an update ") + update));
            scoped_temp_dir work;
            vrelt_test::write_file(outside, "precious");
            const std::string at = work.file(at_backup ? page + ".orig" : page);
            std::string message;
            if (at_backup) {
                std::filesystem::create_directories(work.file(host_a() + "keep"));
                message = "Cannot back up " + page + " as " + page + ".orig: " + reason + "\n";
            } else {
                ASSERT_EQ(
                    run_in(work.path(), {"-m", "-k", "-K", a("/keep/index.html")}).exit_status, 0);
                std::filesystem::remove(at);
                message = "Not converting " + page + ": " + reason + "\n";
            }
            ASSERT_TRUE(vrelt_test::occupant_make(kind, at, outside));
            strings args = {std::string(update) == "-m" ? "-m" : "-r", "-k", "-K",
                            a("/keep/index.html")};
            if (std::string(update) == "-nc")
                args.insert(args.begin(), "-nc");
            process_result r = run_in(work.path(), args);
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_status, 1) << r.err;
            EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
            EXPECT_TRUE(vrelt_test::occupant_kept(kind, at, outside));
            EXPECT_EQ(vrelt_test::read_file(outside), "precious");
            const std::string served = vrelt_test::read_file(served_file(page));
            EXPECT_EQ(work.read(at_backup ? page : page + ".orig"), served);
        }
    }
}

// Every regular file under dir with its bytes.
std::map<std::string, std::string> tree_bytes(const scoped_temp_dir& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : tree(dir.path()))
        files[name] = dir.read(name).value_or("");
    return files;
}

// A second -m -k -K run of an unchanged site walks the pages from their
// backups: it asks only for what the site's pages name, and leaves every
// file as the first run made it, the directory shown from another index file
// and the link converted to its saved index.html included. With -E, a site's
// doc.orig beside doc.html is no backup of a page whose name came from its URL.
TEST_F(Mirror, UpdatingAConvertedMirrorLeavesItAsItWas) {
    struct update_case {
        std::string dir;
        strings options;
    };
    const update_case cases[] = {{"up", {"-m", "-k", "-K"}}, {"ext", {"-m", "-k", "-K", "-E"}}};
    for (const update_case& c : cases) {
        SCOPED_TRACE(c.dir);
        scoped_temp_dir work;
        strings args = c.options;
        args.push_back(a("/" + c.dir + "/index.html"));
        EXPECT_EQ(run_in(work.path(), args).exit_status, 0);
        const std::map<std::string, std::string> first = tree_bytes(work);
        if (c.dir == "up") {
            EXPECT_NE(first.at(host_a() + "up/index.html").find("href=\"sub/index.html\""),
                      std::string::npos);
        } else {
            EXPECT_EQ(first.at(host_a() + "ext/doc.orig"),
                      vrelt_test::read_file(root_->path() + "/ext/doc.orig"));
        }

        std::set<std::string> named = {a("/robots.txt"), a("/" + c.dir + "/index.html")};
        const std::string served = root_->path() + "/" + c.dir;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(served)) {
            std::string path =
                "/" + c.dir + "/" + std::filesystem::relative(entry.path(), served).string();
            if (!path.ends_with(".html") && !path.ends_with(".php"))
                continue;
            if (path.ends_with("/main.html"))
                path.erase(path.size() - std::string("main.html").size());
            const std::string html = vrelt_test::read_file(entry.path().string());
            for (const vrelt_test::page_link& link : vrelt_test::page_links(html))
                named.insert(vrelt_test::page_link_url(a(path), html, link.value));
        }
        const size_t log_start = web_->access_log().size();
        std::vector<served_request> requests;
        process_result second = run_logged(work.path(), args, requests);
        EXPECT_EQ(second.exit_status, 0) << second.err;
        EXPECT_EQ(tree_bytes(work), first) << second.err;
        for (const served_request& req : requests)
            EXPECT_TRUE(named.count(web_->url(req.path, req.host))) << req.path;
        std::string log = web_->access_log().substr(log_start);
        log = log.substr(0, log.find("/end-of-run-"));
        EXPECT_EQ(log.find("\" 404 "), std::string::npos) << log;
    }
}

// Links in schemes that are not fetched are neither requested nor rewritten:
// the converted page holds every value as the server wrote it, and a path
// whose name holds ':' is fetched and converted as a path.
TEST_F(Mirror, LinksInOtherSchemesAreNeitherFetchedNorConverted) {
    std::vector<served_request> requests;
    process_result r =
        run_logged(work_.path(), {"-m", "-k", "-p", a("/schemes/index.html")}, requests);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::set<std::string> asked;
    for (const served_request& req : requests)
        asked.insert(req.path);
    EXPECT_EQ(asked, (std::set<std::string>{"/robots.txt", "/schemes/index.html",
                                            "/schemes/a%3Ab.html", "/schemes/next.html"}))
        << r.err;
    const std::string served = vrelt_test::read_file(root_->path() + "/schemes/index.html");
    const std::string saved = work_.read(host_a() + "schemes/index.html").value_or("");
    EXPECT_EQ(vrelt_test::page_link_values(saved), vrelt_test::page_link_values(served));
    EXPECT_EQ(saved, served);
}

// A base element in a scheme that is not fetched: under data:, which
// browsers ignore, the page's relative links are fetched and converted; under
// mailto:, the complete links fetched are converted and the base names the
// page, so that every local path leads to its file (the browser check opens
// both pages).
TEST_F(Mirror, BasesInSchemesNotFetchedLeaveThePageWhole) {
    struct base_case {
        std::string page, base;
    };
    const base_case cases[] = {{"data.html", "data:text/html,x/"}, {"mailto.html", "mailto:x@y"}};
    for (const base_case& c : cases) {
        SCOPED_TRACE(c.page);
        scoped_temp_dir work;
        std::vector<served_request> requests;
        process_result r = run_logged(work.path(), {"-r", "-k", a("/base/" + c.page)}, requests);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(tree(work.path()),
                  under(host_a(), {"base/next.html", "base/pic.gif", "base/" + c.page,
                                   "base/style.css", "robots.txt"}))
            << r.err;
        const std::string saved = work.read(host_a() + "base/" + c.page).value_or("");
        EXPECT_EQ(vrelt_test::page_base_href(saved), c.page);
        EXPECT_EQ(vrelt_test::broken_local_links(work.path()), strings{}) << saved;
    }
}

// An update with backups of a mirror where a site's document stands under a
// page's backup name (doc.html.orig, and page.php.orig beside page.php,
// also where -E saves it as page.php.html): neither run can back up either
// page, so neither converts it (status 1, said), and the update, which keeps
// them (no-clobber, or time-stamping finding the site's document current in
// the backup's place), walks each from its own links: its local link stays.
TEST_F(Mirror, UpdateReadsAKeptPageFromItsOwnBackupOnly) {
    struct update_case {
        const char* name;
        strings first, second;
        std::string page_php; // the name page.php is saved under
    };
    const update_case cases[] = {
        {"-nc", {"-r", "-k", "-K"}, {"-r", "-nc", "-k", "-K"}, "page.php"},
        {"-N", {"-r", "-N", "-k", "-K"}, {"-r", "-N", "-k", "-K"}, "page.php"},
        {"-N -E", {"-r", "-N", "-k", "-K", "-E"}, {"-r", "-N", "-k", "-K", "-E"}, "page.php.html"},
    };
    for (const update_case& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir work;
        for (const bool first : {true, false}) {
            strings args = first ? c.first : c.second;
            args.push_back(a("/s/index.html"));
            process_result r = run_in(work.path(), args);
            // The update finds nothing to convert: each page stays as it is.
            EXPECT_EQ(r.exit_status, first ? 1 : 0) << r.err;
            for (const std::string& page : {std::string("doc.html"), c.page_php}) {
                SCOPED_TRACE(page);
                const std::string refusal =
                    "Not converting " + host_a() + "s/" + page + ": its backup could not be made\n";
                EXPECT_EQ(r.err.find(refusal) != std::string::npos, first) << r.err;
                EXPECT_EQ(work.read(host_a() + "s/" + page), "<a href=\"x.html\">x</a>\n") << r.err;
            }
            for (const char* orig : {"s/doc.html.orig", "s/page.php.orig"})
                EXPECT_EQ(work.read(host_a() + orig),
                          vrelt_test::read_file(root_->path() + "/" + orig));
        }
    }
}

// An HTML input file's links in schemes that nothing is retrieved by are
// passed over: nothing is requested, and the run ends well.
TEST_F(Mirror, HtmlInputFilePassesOverLinksInOtherSchemes) {
    vrelt_test::write_file(
        work_.file("links.html"),
        "<a href=\"mailto:x@y\">m</a> <a href=\"tel:+1-555-0100\">t</a>\n"
        "<img src=\"data:image/gif;base64,R0lGODlh\"> <a href=\"web+app:x\">c</a>\n"
        "<a href=\"javascript:go()\">j</a> <a href=\"news:comp.lang.c\">n</a>\n");
    std::vector<served_request> requests;
    process_result r = run_logged(work_.path(), {"-F", "-i", "links.html"}, requests);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(requests.empty()) << r.err;
    EXPECT_EQ(r.err.find("Unknown/unsupported protocol"), std::string::npos) << r.err;
}

// A page that could not be written whole (past the file size limit) is no
// document of the walk: its part stays as it arrived, its links are not
// followed, it is not converted, the converted pages link to its complete
// URL, and the run ends with status 1; -c then finishes the page.
TEST_F(Mirror, PageThatCouldNotBeWrittenIsNeitherWalkedNorConverted) {
    const std::string big = vrelt_test::read_file(root_->path() + "/wf/big.html");
    const long long limit = 20000;
    std::vector<served_request> requests;
    process_result r = run_logged(work_.path(), {"-r", "-k", a("/wf/index.html")}, requests, limit);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("Cannot write to `" + host_a() + "wf/big.html' (File too large).\n"),
              std::string::npos)
        << r.err;
    const std::string saved_big = work_.read(host_a() + "wf/big.html").value_or("");
    EXPECT_TRUE(saved_big == big.substr(0, limit)) << saved_big.size() << " bytes";
    EXPECT_TRUE(std::none_of(requests.begin(), requests.end(), [](const served_request& req) {
        return req.path == "/wf/inner.html";
    }));
    EXPECT_EQ(vrelt_test::page_link_values(work_.read(host_a() + "wf/small.html").value_or("")),
              (strings{a("/wf/big.html"), "index.html"}));
    EXPECT_EQ(vrelt_test::page_link_values(work_.read(host_a() + "wf/index.html").value_or("")),
              (strings{a("/wf/big.html"), "small.html", "sub/page.html", a("/wf/gone.html")}));

    process_result finished = run_in(work_.path(), {"-c", "-x", a("/wf/big.html")});
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    EXPECT_TRUE(work_.read(host_a() + "wf/big.html") == big);
}

// Whatever the remote results, a failure to write anything on the local side
// ends the run with status 1, and a missing page inside a walk does not.
TEST_F(Mirror, LocalWriteFailuresEndWithStatusOne) {
    struct local_failure_case {
        const char* kind;
        strings args;
        std::optional<long long> file_size_limit;
        std::string user_file; // a file of the user's there before the run, or none
        int status;
        std::string message; // on the standard error, once
    };
    const local_failure_case cases[] = {
        {"a linked document whose directory cannot be made",
         {"-r", a("/wf/index.html")},
         std::nullopt,
         host_a() + "wf/sub",
         1,
         "Cannot write to `" + host_a() + "wf/sub/page.html' (Not a directory).\n"},
        {"a missing page inside a walk",
         {"-r", a("/wf/index.html")},
         std::nullopt,
         "",
         0,
         "ERROR 404: Not Found.\n"},
        {"a conversion past the file size limit",
         {"-k", a("/wf/grow.html")},
         static_cast<long long>(growing_page().size()) + 100,
         "",
         1,
         "Cannot convert links in grow.html: File too large\n"},
        {"a cookie file in a missing directory",
         {"--save-cookies=missing/cookies.txt", a("/wf/cookie.html")},
         std::nullopt,
         "",
         1,
         "Cannot open cookies file `missing/cookies.txt': No such file or directory\n"},
        {"a log on a full device",
         {"-o", "/dev/full", a("/wf/small.html")},
         std::nullopt,
         "",
         1,
         "Cannot write to the log file `/dev/full' (No space left on device).\n"},
    };
    for (const local_failure_case& c : cases) {
        SCOPED_TRACE(c.kind);
        scoped_temp_dir work;
        if (!c.user_file.empty()) {
            std::filesystem::create_directories(
                std::filesystem::path(work.file(c.user_file)).parent_path());
            work.write(c.user_file, "mine");
        }
        process_result r = run_in(work.path(), c.args, c.file_size_limit);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.message), r.err.rfind(c.message)) << r.err;
    }
}

} // namespace
