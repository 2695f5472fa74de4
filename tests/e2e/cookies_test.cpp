// Cookies as a user meets them: a cookie that one response sets goes back with
// the next request to the same host and to no other, also through a proxy,
// and --save-cookies and --load-cookies carry cookies from one run to the
// next. Every server is on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fixture_http.h"
#include "process.h"

namespace {

using vrelt_test::http_fixture;
using vrelt_test::http_response;
using vrelt_test::http_script;

class Cookies : public ::testing::Test {
  protected:
    process_result run(std::vector<std::string> args,
                       const std::map<std::string, std::string>& env = {}) const {
        return process_run(VRELTSSL_PATH, dir_.options(std::move(args), env));
    }

    static std::string page(std::initializer_list<std::string_view> headers = {}) {
        return http_response(200, "OK", headers, "body\n");
    }

    program_sandbox dir_;
};

TEST_F(Cookies, SetCookieGoesBackToTheSameHostOnly) {
    http_fixture server;
    server.add(http_script().respond(page(
        {"Set-Cookie: sid=abc; path=/", "Set-Cookie: deep=1; path=/a/b", "Set-Cookie: here=1"})));
    server.add(http_script().respond(page()));
    server.add(http_script().respond(page()));
    server.add(http_script().respond(page()));
    auto r = run({"-q", server.url("/a/b/first"), server.url("/a/second"), server.url("/a/b/third"),
                  server.url("/a/other", "localhost")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    // Without a Path attribute a cookie covers only the path it came with.
    EXPECT_EQ(requests[1].header("Cookie"), "sid=abc");
    // The longer path goes first.
    EXPECT_EQ(requests[2].header("Cookie"), "deep=1; sid=abc");
    // Another host name for the same server gets nothing.
    EXPECT_EQ(requests[3].header("Cookie"), std::nullopt);
}

TEST_F(Cookies, CookiesOffNeitherStoresNorSends) {
    http_fixture server;
    server.add(http_script().respond(page({"Set-Cookie: sid=abc"})));
    server.add(http_script().respond(page()));
    auto r = run({"-q", "--cookies=off", server.url("/first"), server.url("/second")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Cookie"), std::nullopt);
}

TEST_F(Cookies, ThroughAProxyTheDocumentHostDecides) {
    http_fixture proxy;
    proxy.add(http_script().respond(page({"Set-Cookie: sid=doc2; path=/"})));
    proxy.add(http_script().respond(page()));
    proxy.add(http_script().respond(page()));
    auto r =
        run({"-q", "http://127.0.0.2/first", "http://127.0.0.2/second", "http://127.0.0.3/third"},
            {{"http_proxy", proxy.url("/")}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].request_line(), "GET http://127.0.0.2/first HTTP/1.0");
    EXPECT_EQ(requests[1].header("Cookie"), "sid=doc2");
    EXPECT_EQ(requests[2].header("Cookie"), std::nullopt);
}

TEST_F(Cookies, SaveAndLoadAcrossTwoRuns) {
    std::string file = dir_.file("cookies.txt");
    {
        http_fixture server;
        server.add(http_script().respond(
            page({"Set-Cookie: keep=1 2; max-age=3600; path=/", "Set-Cookie: session=x; path=/",
                  "Set-Cookie: bad=\"a\r\n .evil:80 TRUE / FALSE "
                  "9999999999 sid forged\"; max-age=3600"})));
        auto r = run({"-q", "--save-cookies=" + file, server.url("/set")});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        auto text = dir_.read("cookies.txt");
        ASSERT_TRUE(text) << r.err;
        EXPECT_EQ(text->rfind("# HTTP cookie file.\n", 0), 0u);
        std::string key = "127.0.0.1:" + std::to_string(server.port()) + "\tFALSE\t/\tFALSE\t";
        EXPECT_NE(text->find(key), std::string::npos) << *text;
        EXPECT_NE(text->find("\tkeep\t1 2\n"), std::string::npos) << *text;
        EXPECT_EQ(text->find("session"), std::string::npos);
        EXPECT_EQ(text->find("evil"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The second run needs the same port: load the file while this server
        // still listens.
        server.add(http_script().respond(page()));
        server.add(http_script().respond(page()));
        auto second = run({"-q", "--load-cookies=" + file, server.url("/one"), server.url("/two")});
        ASSERT_EQ(second.exit_status, 0) << second.err;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].header("Cookie"), "keep=1 2");
        EXPECT_EQ(requests[2].header("Cookie"), "keep=1 2");
    }
    // Nothing left behind beside the file.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cookies.txt", "etc", "home", "work"}));
}

TEST_F(Cookies, LoadAndSaveTheSameFile) {
    http_fixture server;
    std::string file = dir_.file("jar.txt");
    dir_.write("jar.txt", "# old\n127.0.0.1:" + std::to_string(server.port()) +
                              "\tFALSE\t/\tFALSE\t9999999999\told\tv\n");
    server.add(http_script().respond(page({"Set-Cookie: new=w; max-age=3600"})));
    auto r = run({"-q", "--load-cookies=" + file, "--save-cookies=" + file, server.url("/x")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Cookie"), "old=v");
    auto text = dir_.read("jar.txt");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\told\tv\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\tnew\tw\n"), std::string::npos) << *text;
    EXPECT_EQ(text->find("# old"), std::string::npos);
}

TEST_F(Cookies, MissingLoadFileIsReportedAndTheRunGoesOn) {
    http_fixture server;
    server.add(http_script().respond(page()));
    std::string file = dir_.file("none.txt");
    auto r = run({"-nv", "--load-cookies=" + file, server.url("/x")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Cannot open cookies file `" + file + "': No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server.requests().size(), 1u);
}

} // namespace
