// The HTTP client in-process against the scriptable loopback server: exact
// request bytes (as transcripts), status lines and headers, continuation, keep-alive, retries,
// time-stamping and where credentials go.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "fixture_http.h"
#include "headers.h"
#include "host.h"
#include "http.h"
#include "log.h"
#include "log_capture.h"
#include "main.h"
#include "options.h"
#include "run-state.h"
#include "process.h"
#include "retr.h"
#include "status.h"
#include "test_data.h"
#include "url.h"

using vrelt_test::crlf;
using vrelt_test::http_fixture;
using vrelt_test::http_response;
using vrelt_test::http_script;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// What the program's own parser makes of Range: "bytes=N-" in a request.
int64_t range_start(const vrelt_test::recorded_request& r) {
    auto v = r.header("Range");
    if (!v || v->rfind("bytes=", 0) != 0)
        return -1;
    return std::stoll(v->substr(6));
}

// A 206 answer for the Range of the request, over the whole `data`.
std::string partial_answer(const std::string& request, const std::string& data) {
    size_t pos = request.find("Range: bytes=");
    size_t from = pos == std::string::npos ? 0 : std::stoull(request.substr(pos + 13));
    if (pos == std::string::npos)
        return http_response(200, "OK", {}, data);
    std::string range = "Content-Range: bytes " + std::to_string(from) + "-" +
                        std::to_string(data.size() - 1) + "/" + std::to_string(data.size());
    return http_response(206, "Partial Content", {range}, data.substr(from));
}

class HttpExchange : public ::testing::Test {
  protected:
    // The defaults, verbose, one try, a short time-out, no netrc, no cookies.
    static void reset_options() {
        options_set_defaults();
        opt.verbose = 1;
        opt.tries = 1;
        opt.timeout = 10;
        opt.netrc = 0;
        opt.cookies = 0;
    }
    void SetUp() override {
        vrelt_test::trust_test_ca();
        for (const char* v :
             {"http_proxy", "https_proxy", "ftp_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
            unsetenv(v);
        reset_options();
        retrieval_count = 0;
        host_caches_init();
        persistent_close();
        retr_set_sleeper([](int) {});
    }
    void TearDown() override { persistent_close(); }

    struct outcome {
        status_code rc;
        int dt = 0;
        std::string newloc;
        std::string local;
    };
    // One http_retrieve of the URL (through the proxy URL when given).
    outcome fetch(const std::string& url, const std::string& proxy = {},
                  const std::optional<std::string>& referer = std::nullopt) {
        url_record doc;
        EXPECT_EQ(parseurl(url, doc, false), URLOK) << url;
        retrieval_request request;
        request.referer = referer;
        request.on_user_site = true;
        url_record p;
        if (proxy.empty()) {
            request.url = &doc;
        } else {
            EXPECT_EQ(parseurl(proxy, p, false), URLOK);
            p.proxied = std::make_unique<url_record>(std::move(doc));
            request.url = &p;
        }
        retrieval_result result = http_retrieve(request);
        return outcome{result.status, result.flags, result.url, result.local_file.value_or("")};
    }
    std::string file(const std::string& name) { return dir_.read(name).value_or("<missing>"); }

    scoped_work_dir dir_;
    vrelt_test::log_capture log_;
};

// ---------------------------------------------------------------- request bytes

struct request_case {
    const char* name;
    std::function<void()> setup;
    const char* path;
    std::optional<std::string> referer;
    std::string transcript; // the request, "PORT" standing for the server's port
};

// The wire bytes of a transcript written with plain line ends.
std::string wire(std::string_view transcript, int port) {
    std::string text(transcript);
    size_t at = text.find("PORT");
    if (at != std::string::npos)
        text.replace(at, 4, std::to_string(port));
    return crlf(text);
}

TEST_F(HttpExchange, RequestBytes) {
    const request_case cases[] = {
        {"plain", [] {}, "/dir/a.txt", std::nullopt, R"(GET /dir/a.txt HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: 127.0.0.1:PORT
Accept: */*
Connection: Keep-Alive

)"},
        {"no keep-alive", [] { opt.httpkeepalive = 0; }, "/a", std::nullopt, R"(GET /a HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: 127.0.0.1:PORT
Accept: */*

)"},
        {"no cache", [] { opt.cache = 0; }, "/a", std::nullopt, R"(GET /a HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: 127.0.0.1:PORT
Accept: */*
Connection: Keep-Alive
Pragma: no-cache

)"},
        {"header option", [] { opt.header = "X-One: 1\r\nX-Two: 2\r\n"; }, "/a", std::nullopt,
         R"(GET /a HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: 127.0.0.1:PORT
Accept: */*
Connection: Keep-Alive
X-One: 1
X-Two: 2

)"},
        {"referer without user info", [] {}, "/a", "http://u:pw@ref.example/page",
         R"(GET /a HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: 127.0.0.1:PORT
Accept: */*
Connection: Keep-Alive
Referer: http://ref.example/page

)"},
        {"no https referer in clear", [] {}, "/a", "https://secure.example/page",
         R"(GET /a HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: 127.0.0.1:PORT
Accept: */*
Connection: Keep-Alive

)"},
        {"httpuser options",
         [] {
             opt.httpuser = "user";
             opt.httppasswd = "pass";
         },
         "/a", std::nullopt, R"(GET /a HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: 127.0.0.1:PORT
Accept: */*
Connection: Keep-Alive
Authorization: Basic dXNlcjpwYXNz

)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options();
        persistent_close();
        c.setup();
        http_fixture server;
        server.add(http_script().respond(http_response(200, "OK", {}, "x")));
        auto o = fetch(server.url(c.path), {}, c.referer);
        EXPECT_EQ(o.rc, RC_RETRIEVAL_OK);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].text, wire(c.transcript, server.port()));
        persistent_close();
    }
}

TEST_F(HttpExchange, RequestBytesUserAgentRangeAndHead) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "")));
    server.add(http_script().respond(http_response(200, "OK", {}, "")));
    opt.useragent = "Agent/9";
    opt.httpkeepalive = 0;
    opt.spider = 1;
    EXPECT_EQ(fetch(server.url("/s")).rc, RC_RETRIEVAL_OK);
    opt.spider = 0;
    dir_.write("r", std::string(1000, 'a'));
    opt.alwaysrest = 1;
    fetch(server.url("/r"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].text, wire(R"(HEAD /s HTTP/1.0
User-Agent: Agent/9
Host: 127.0.0.1:PORT
Accept: */*

)",
                                 server.port()));
    EXPECT_EQ(reqs[1].text, wire(R"(GET /r HTTP/1.0
User-Agent: Agent/9
Host: 127.0.0.1:PORT
Accept: */*
Range: bytes=1000-

)",
                                 server.port()));
}

TEST_F(HttpExchange, RequestBytesThroughProxy) {
    http_fixture proxy;
    proxy.add(http_script().respond(http_response(200, "OK", {}, "x")));
    proxy.add(http_script().respond(http_response(200, "OK", {}, "x")));
    proxy.add(http_script().respond(http_response(200, "OK", {}, "x")));
    std::string purl = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
    opt.proxyuser = "pu";
    opt.proxypasswd = "pp";
    // the default port: the bare host; credentials of the URL never in the request line
    EXPECT_EQ(fetch("http://u:p@example.test/x?q=1", purl).rc, RC_RETRIEVAL_OK);
    // another port
    EXPECT_EQ(fetch("http://example.test:8080/y", purl).rc, RC_RETRIEVAL_OK);
    // an ftp document goes to the proxy in plain HTTP with its full URL
    EXPECT_EQ(fetch("ftp://example.test/pub/z", purl).rc, RC_RETRIEVAL_OK);
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].text, crlf(R"(GET http://example.test/x?q=1 HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: example.test
Accept: */*
Authorization: Basic dTpw
Proxy-Authorization: Basic cHU6cHA=

)"));
    EXPECT_EQ(reqs[1].request_line(), "GET http://example.test:8080/y HTTP/1.0");
    EXPECT_EQ(reqs[1].header("Host"), "example.test:8080");
    EXPECT_EQ(reqs[2].request_line(), "GET ftp://example.test/pub/z HTTP/1.0");
}

TEST_F(HttpExchange, HttpsThroughProxyUsesConnectTunnel) {
    http_fixture proxy;
    proxy.add(http_script().read_request().send("HTTP/1.0 403 Forbidden\r\n\r\n"));
    std::string purl = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
    opt.proxyuser = "pu";
    opt.proxypasswd = "pp";
    auto o = fetch("https://u:secret@example.test/x", purl);
    EXPECT_EQ(o.rc, RC_CONNECTION_REFUSED);
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // only the tunnel request travels in clear, with the proxy's credentials alone
    EXPECT_EQ(reqs[0].text, crlf(R"(CONNECT example.test:443 HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: example.test:443
Proxy-Authorization: Basic cHU6cHA=

)"));
    EXPECT_EQ(proxy.received()[0].find("secret"), std::string::npos);
    EXPECT_NE(log_.text().find("Proxy tunnel to example.test:443 refused: 403 Forbidden."),
              std::string::npos);
}

TEST_F(HttpExchange, DigestAnswerCheckedWithIndependentMd5) {
    http_fixture server;
    server.add(http_script().respond(http_response(
        401, "Unauthorized",
        {"WWW-Authenticate: Digest realm=\"r@x\", qop=\"auth\", nonce=\"abc123\", opaque=\"op\""},
        "no")));
    server.add(http_script().respond(http_response(200, "OK", {}, "secret data")));
    auto o = fetch("http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/d/f.txt");
    EXPECT_EQ(o.rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("f.txt"), "secret data");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Basic dXNlcjpwdw==");
    // The challenge offers qop: the answer is RFC 2617's, with a client nonce
    // of the program's choosing.
    std::string answer = reqs[1].header("Authorization").value_or("");
    size_t at = answer.find("cnonce=\"");
    ASSERT_NE(at, std::string::npos) << answer;
    std::string cnonce = answer.substr(at + 8, answer.size() - at - 9);
    std::string response = vrelt_test::reference_md5_hex(
        vrelt_test::reference_md5_hex("user:r@x:pw") + ":abc123:00000001:" + cnonce +
        ":auth:" + vrelt_test::reference_md5_hex("GET:/d/f.txt"));
    EXPECT_EQ(answer,
              "Digest username=\"user\", realm=\"r@x\", nonce=\"abc123\", uri=\"/d/f.txt\", "
              "response=\"" +
                  response + "\", opaque=\"op\", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\"");
}

TEST_F(HttpExchange, DigestWithoutQopKeepsTheOlderAnswer) {
    http_fixture server;
    server.add(http_script().respond(http_response(
        401, "Unauthorized", {"WWW-Authenticate: Digest realm=\"r@x\", nonce=\"abc123\""}, "no")));
    server.add(http_script().respond(http_response(200, "OK", {}, "secret data")));
    auto o = fetch("http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/d/f.txt");
    EXPECT_EQ(o.rc, RC_RETRIEVAL_OK);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    std::string response =
        vrelt_test::reference_md5_hex(vrelt_test::reference_md5_hex("user:r@x:pw") +
                                      ":abc123:" + vrelt_test::reference_md5_hex("GET:/d/f.txt"));
    EXPECT_EQ(reqs[1].header("Authorization"),
              "Digest username=\"user\", realm=\"r@x\", nonce=\"abc123\", uri=\"/d/f.txt\", "
              "response=\"" +
                  response + "\"");
}

// ---------------------------------------------------------------- status lines and headers

struct response_case {
    const char* name;
    std::string response;
    status_code rc;
    std::optional<std::string> body; // the stored file "f", or none when not stored
    const char* message;             // a text the log must hold
    int requests = 1;
};

TEST_F(HttpExchange, StatusLinesAndHeaders) {
    const response_case cases[] = {
        {"no reason", "HTTP/1.0 200\r\nContent-Length: 3\r\n\r\nabc", RC_RETRIEVAL_OK, "abc",
         "saved [3/3]"},
        {"version 0.9", "HTTP/0.9 200 OK\r\n\r\nabc", RC_UNEXPECTED_RESPONSE, std::nullopt,
         "ERROR -1: Malformed status line."},
        {"not http", "<html>hello</html>\r\n", RC_UNEXPECTED_RESPONSE, std::nullopt,
         "ERROR -1: Malformed status line."},
        {"no data", "", RC_UNEXPECTED_RESPONSE, std::nullopt, "ERROR -1: No data received."},
        {"eof mid header", "HTTP/1.0 200 OK\r\nContent-Le", RC_TRIES_EXHAUSTED, std::nullopt,
         "End of file while parsing headers."},
        {"eof before empty line", "HTTP/1.0 200 OK\r\nX-A: b\r\n", RC_TRIES_EXHAUSTED, std::nullopt,
         "End of file while parsing headers."},
        {"bad then good length",
         "HTTP/1.0 200 OK\r\nContent-Length: 3 \r\nContent-Length: 5\r\n\r\nabcdefgh",
         RC_RETRIEVAL_OK, "abcdefgh", "saved [8/5]\n"},
        {"empty length", "HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\n", RC_RETRIEVAL_OK, "",
         "saved [0/0]"},
        {"length beyond 64 bits",
         "HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nxyz", RC_RETRIEVAL_OK,
         "xyz", "Length: unspecified"},
        {"64-bit length", "HTTP/1.0 200 OK\r\nContent-Length: 5000000000\r\n\r\nxyz",
         RC_TRIES_EXHAUSTED, "xyz", "Connection closed at byte 3. Giving up."},
        {"continuation lines", "HTTP/1.0 200 OK\r\nX-Long: a\r\n b\r\nContent-Length: 2\r\n\r\nok",
         RC_RETRIEVAL_OK, "ok", "saved [2/2]"},
        {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", RC_RETRIEVAL_OK, "ok",
         "saved [2/2]"},
        {"404", http_response(404, "Not Found", {}, "gone"), RC_UNEXPECTED_RESPONSE, std::nullopt,
         "ERROR 404: Not Found."},
        {"303 not followed", http_response(303, "See Other", {"Location: /x"}),
         RC_UNEXPECTED_RESPONSE, std::nullopt, "ERROR 303: See Other."},
        {"302 without location", http_response(302, "Found"), RC_UNEXPECTED_RESPONSE, std::nullopt,
         "Location: unspecified\nERROR: Redirection (302) without location."},
        {"300 without location is a document", http_response(300, "Choices", {}, "pick"),
         RC_RETRIEVAL_OK, "pick", "saved [4/4]"},
        {"basic challenge", http_response(401, "No", {"WWW-Authenticate: Basic realm=\"x\""}),
         RC_AUTH_FAILED, std::nullopt, "Authorization failed."},
        {"unknown scheme", http_response(401, "No", {"WWW-Authenticate: Negotiate abc"}),
         RC_AUTH_FAILED, std::nullopt, "Unknown authentication scheme."},
        {"digest with another algorithm",
         http_response(401, "No",
                       {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"}),
         RC_AUTH_FAILED, std::nullopt, "Unknown authentication scheme."},
        {"401 without challenge", http_response(401, "No"), RC_UNEXPECTED_RESPONSE, std::nullopt,
         "ERROR 401: No."},
        {"digest challenge twice",
         http_response(401, "No", {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\""}),
         RC_AUTH_FAILED, std::nullopt, "Authorization failed.", 2},
        {"line over 1 MiB",
         "HTTP/1.0 200 OK\r\nX-Big: " + std::string(HEADER_LINE_MAX + 100, 'x') + "\r\n\r\n",
         RC_TRIES_EXHAUSTED, std::nullopt, "Read error (Message too long) in headers."},
        {"head over 4 MiB",
         [] {
             std::string r = "HTTP/1.0 200 OK\r\n";
             std::string line = "X-Many: " + std::string(1000, 'y') + "\r\n";
             while (r.size() < HEADER_HEAD_MAX + 1000)
                 r += line;
             return r + "\r\n";
         }(),
         RC_TRIES_EXHAUSTED, std::nullopt, "Read error (Message too long) in headers."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir_.path() + "/f").c_str());
        http_fixture server;
        server.add(http_script().read_request().send(c.response).close());
        opt.httpkeepalive = 0;
        auto o = fetch(server.url("/f"));
        EXPECT_EQ(o.rc, c.rc);
        if (c.body)
            EXPECT_EQ(file("f"), *c.body);
        else
            EXPECT_FALSE(dir_.read("f"));
        EXPECT_NE(log_.text().find(c.message), std::string::npos) << log_.text();
        EXPECT_EQ(server.requests().size(), static_cast<size_t>(c.requests));
    }
}

TEST_F(HttpExchange, RedirectionAndHtmlExtension) {
    http_fixture server;
    server.add(http_script().respond(http_response(301, "Moved", {"Location: /new"})));
    server.add(http_script().respond(
        http_response(200, "OK", {"Content-Type: TEXT/HTML; charset=utf-8"}, "<p>")));
    server.add(http_script().respond(http_response(200, "OK", {"Content-Type: text/html"}, "<q>")));
    auto o = fetch(server.url("/old"));
    EXPECT_EQ(o.rc, RC_NEW_LOCATION);
    EXPECT_EQ(o.newloc, "/new");
    EXPECT_NE(log_.text().find("Location: /new [following]"), std::string::npos);
    opt.htmlextension = 1;
    o = fetch(server.url("/page.php"));
    EXPECT_EQ(o.rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(o.local, "page.php.html");
    EXPECT_EQ(o.dt & (DOC_HTML | DOC_HTML_SUFFIX_ADDED), DOC_HTML | DOC_HTML_SUFFIX_ADDED);
    EXPECT_EQ(file("page.php.html"), "<p>");
    o = fetch(server.url("/INDEX.HTM"));
    EXPECT_EQ(o.local, "INDEX.HTM");
    EXPECT_EQ(o.dt & DOC_HTML_SUFFIX_ADDED, 0);
}

// ---------------------------------------------------------------- continuation

struct continue_case {
    const char* name;
    std::string answer; // the answer to the request that continues from byte 1000
    status_code rc;
    std::string file_after; // with the continue option (the local file was 1000 'A')
    const char* message;
    status_code rc_retry;         // without it, on the retry after a broken first try
    std::string file_after_retry; // (the first try wrote the first 1000 bytes of `full`)
};

TEST_F(HttpExchange, ContinuationMatrix) {
    const std::string full = vrelt_test::random_bytes(2000, 7);
    const std::string a1000(1000, 'A');
    const std::string range_ok = "Content-Range: bytes 1000-1999/2000";
    const continue_case cases[] = {
        {"206 matching", http_response(206, "Partial", {range_ok}, full.substr(1000)),
         RC_RETRIEVAL_OK, a1000 + full.substr(1000), "Length: 2,000 (1,000 to go)", RC_RETRIEVAL_OK,
         full},
        {"206 mismatched",
         http_response(206, "Partial", {"Content-Range: bytes 0-1999/2000"}, full),
         RC_TRIES_EXHAUSTED, a1000, "Giving up.", RC_TRIES_EXHAUSTED, full.substr(0, 1000)},
        {"200 shorter", http_response(200, "OK", {}, full.substr(0, 500)), RC_CANNOT_CONTINUE,
         a1000, "f: The local file is longer than the remote file; refusing to continue.",
         RC_RETRIEVAL_OK, full.substr(0, 500)},
        {"200 as long", http_response(200, "OK", {}, full.substr(0, 1000)), RC_RETRIEVAL_OK, a1000,
         "The file is already fully retrieved; nothing to do.", RC_RETRIEVAL_OK,
         full.substr(0, 1000)},
        {"200 longer", http_response(200, "OK", {}, full), RC_CANNOT_CONTINUE, a1000,
         "Refusing to truncate existing file `f'.", RC_RETRIEVAL_OK, full},
        {"404", http_response(404, "Not Found", {}, "nope"), RC_UNEXPECTED_RESPONSE, a1000,
         "ERROR 404: Not Found.", RC_UNEXPECTED_RESPONSE, full.substr(0, 1000)},
        {"500 with a short length", http_response(500, "Oops", {}, "x"), RC_UNEXPECTED_RESPONSE,
         a1000, "ERROR 500: Oops.", RC_UNEXPECTED_RESPONSE, full.substr(0, 1000)},
        {"416", http_response(416, "Range Not Satisfiable", {"Content-Range: bytes */1000"}),
         RC_RETRIEVAL_OK, a1000, "The file is already fully retrieved; nothing to do.",
         RC_RETRIEVAL_OK, full.substr(0, 1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        opt.httpkeepalive = 0;
        {
            // with the continue option, from an existing file
            dir_.write("f", a1000);
            opt.alwaysrest = 1;
            opt.tries = 1;
            http_fixture server;
            server.add(http_script().respond(c.answer));
            auto o = fetch(server.url("/f"));
            EXPECT_EQ(o.rc, c.rc);
            EXPECT_EQ(file("f"), c.file_after);
            EXPECT_NE(log_.text().find(c.message), std::string::npos) << log_.text();
            ASSERT_EQ(server.requests().size(), 1u);
            EXPECT_EQ(range_start(server.requests()[0]), 1000);
        }
        {
            // without it: the second try continues what the first one wrote
            std::remove((dir_.path() + "/f").c_str());
            opt.alwaysrest = 0;
            opt.tries = 2;
            http_fixture server;
            server.add(
                http_script()
                    .read_request()
                    .send("HTTP/1.0 200 OK\r\nContent-Length: 2000\r\n\r\n" + full.substr(0, 1000))
                    .close());
            server.add(http_script().respond(c.answer));
            auto o = fetch(server.url("/f"));
            EXPECT_EQ(o.rc, c.rc_retry);
            EXPECT_EQ(file("f"), c.file_after_retry);
            ASSERT_EQ(server.requests().size(), 2u);
            EXPECT_EQ(range_start(server.requests()[1]), 1000);
        }
    }
}

TEST_F(HttpExchange, BackupsKeepAContinuedFileInPlace) {
    const std::string full = vrelt_test::random_bytes(2000, 5);
    opt.backups = 1;
    opt.httpkeepalive = 0;
    {
        // continuing appends to the file itself, which is not moved away
        opt.alwaysrest = 1;
        dir_.write("f", full.substr(0, 1000));
        http_fixture server;
        server.add(
            http_script().reply([&](const std::string& r) { return partial_answer(r, full); }));
        EXPECT_EQ(fetch(server.url("/f")).rc, RC_RETRIEVAL_OK);
        EXPECT_TRUE(file("f") == full);
        EXPECT_FALSE(dir_.read("f.1"));
    }
    {
        // a file rewritten from its start keeps its numbered backup
        opt.alwaysrest = 0;
        dir_.write("g", "old");
        http_fixture server;
        server.add(http_script().respond(http_response(200, "OK", {}, "new")));
        url_record doc;
        ASSERT_EQ(parseurl(server.url("/g"), doc, false), URLOK);
        doc.local = "g"; // the name the driver chose (not a numbered new copy)
        retrieval_request request;
        request.url = &doc;
        EXPECT_EQ(http_retrieve(request).status, RC_RETRIEVAL_OK);
        EXPECT_EQ(file("g"), "new");
        EXPECT_EQ(file("g.1"), "old");
    }
}

TEST_F(HttpExchange, CompleteFileAnsweredWith416IsTheDocument) {
    // the recursion descends into a page that was complete already
    opt.alwaysrest = 1;
    opt.httpkeepalive = 0;
    dir_.write("page.html", "<a href=x>x</a>");
    http_fixture server;
    server.add(http_script().respond(http_response(
        416, "Range Not Satisfiable", {"Content-Type: text/plain", "Content-Range: bytes */15"})));
    auto o = fetch(server.url("/page.html"));
    EXPECT_EQ(o.rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(o.dt & (DOC_RETRIEVED | DOC_HTML), DOC_RETRIEVED | DOC_HTML);
    EXPECT_EQ(file("page.html"), "<a href=x>x</a>");
}

struct suffix_continue_case {
    const char* name;
    std::map<std::string, std::string> before; // the files there before the run
    const char* type;                          // the Content-Type served
    std::map<std::string, std::string> after;
    std::string local;           // the local file handed back
    std::vector<int64_t> ranges; // the start of each request's Range, -1 for none
};

// With the continue and html extension options, the offset is the size of
// the file the document is written to: a page saved with the suffix is
// continued, an unrelated file without it is never spliced into the page,
// and a document that is no page continues the file without the suffix.
TEST_F(HttpExchange, ContinueWithHtmlExtensionMeasuresTheFileWritten) {
    const std::string full = vrelt_test::random_bytes(2000, 11);
    const std::string other(30, 'o');
    const std::string old_page = "<p>old page</p>";
    const suffix_continue_case cases[] = {
        {"half a page with the suffix",
         {{"page.php.html", full.substr(0, 1000)}},
         "text/html",
         {{"page.php.html", full}, {"page.php", "<missing>"}},
         "page.php.html",
         {1000}},
        {"an unrelated file without the suffix",
         {{"page.php", other}},
         "text/html",
         {{"page.php.html", full}, {"page.php", other}},
         "page.php.html",
         {30, -1}},
        {"both",
         {{"page.php", other}, {"page.php.html", full.substr(0, 1000)}},
         "text/html",
         {{"page.php.html", full}, {"page.php", other}},
         "page.php.html",
         {1000}},
        {"no page: the file without the suffix",
         {{"page.php", full.substr(0, 500)}, {"page.php.html", old_page}},
         "image/png",
         {{"page.php", full}, {"page.php.html", old_page}},
         "page.php",
         {static_cast<int64_t>(old_page.size()), 500}},
        {"a complete page",
         {{"page.php.html", full}},
         nullptr,
         {{"page.php.html", full}},
         "page.php.html",
         {2000}},
    };
    opt.alwaysrest = 1;
    opt.htmlextension = 1;
    opt.httpkeepalive = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"page.php", "page.php.html"})
            std::remove((dir_.path() + "/" + name).c_str());
        for (const auto& [name, data] : c.before)
            dir_.write(name, data);
        http_fixture server;
        server.add(http_script().reply([&](const std::string& request) {
            if (!c.type)
                return http_response(416, "Range Not Satisfiable",
                                     {"Content-Type: text/plain", "Content-Range: bytes */2000"});
            std::string answer = partial_answer(request, full);
            return answer.insert(answer.find("\r\n") + 2,
                                 "Content-Type: " + std::string(c.type) + "\r\n");
        }));
        auto o = fetch(server.url("/page.php"));
        EXPECT_EQ(o.rc, RC_RETRIEVAL_OK) << log_.text();
        EXPECT_EQ(o.local, c.local);
        const int html = c.local == "page.php.html" ? DOC_HTML | DOC_HTML_SUFFIX_ADDED : 0;
        EXPECT_EQ(o.dt & (DOC_HTML | DOC_HTML_SUFFIX_ADDED), html);
        for (const auto& [name, data] : c.after)
            EXPECT_TRUE(file(name) == data) << name;
        std::vector<int64_t> ranges;
        for (const auto& request : server.requests())
            ranges.push_back(range_start(request));
        EXPECT_EQ(ranges, c.ranges);
    }
}

TEST_F(HttpExchange, OldFileIsNotContinuedByARetry) {
    // with the directory structure the name is reused; a first try that never
    // opened the file must not make the retry continue the old copy
    opt.dirstruct = 1;
    opt.addhostdir = 0;
    opt.tries = 2;
    dir_.write("f", "old contents");
    http_fixture server;
    server.add(http_script().read_request().send("HTTP/1.0 200 OK\r\nContent-Le").close());
    server.add(http_script().respond(http_response(200, "OK", {}, "new")));
    auto o = fetch(server.url("/f"));
    EXPECT_EQ(o.rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("f"), "new");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(server.requests()[1].header("Range"));
}

TEST_F(HttpExchange, BrokenBodyCompletedByNextTry) {
    std::random_device rd;
    unsigned seed = rd();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    const std::string data = vrelt_test::random_bytes(300000, seed);
    size_t cut = std::uniform_int_distribution<size_t>(1, data.size() - 1)(gen);
    opt.tries = 3;
    http_fixture server;
    server.add(http_script()
                   .read_request()
                   .send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(data.size()) +
                         "\r\n\r\n" + data.substr(0, cut))
                   .close());
    server.add(http_script().reply([&](const std::string& r) { return partial_answer(r, data); }));
    auto o = fetch(server.url("/big.bin"));
    EXPECT_EQ(o.rc, RC_RETRIEVAL_OK);
    EXPECT_TRUE(file("big.bin") == data);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(range_start(server.requests()[1]), static_cast<int64_t>(cut));
    EXPECT_NE(log_.text().find("Connection closed at byte " + std::to_string(cut) + ". Retrying."),
              std::string::npos);
}

struct total_case {
    const char* name;
    std::string held; // the local file before the run, empty: none
    bool continue_option;
    size_t first_try_cut; // 0: the first try delivers the whole answer
    uint64_t counted;
};

TEST_F(HttpExchange, DownloadTotalCountsOnlyBytesOfThisRun) {
    const std::string data = vrelt_test::random_bytes(1000, 5);
    const total_case cases[] = {
        {"whole document", "", false, 0, 1000},
        {"continued by 2 bytes", data.substr(0, 998), true, 0, 2},
        {"retry continues this run's bytes", "", false, 300, 1000},
        {"continued, then broken and retried", data.substr(0, 100), true, 400, 900},
    };
    const run_state saved_run = run;
    for (const total_case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options();
        opt.tries = 2;
        opt.alwaysrest = c.continue_option;
        std::remove("f");
        if (!c.held.empty())
            dir_.write("f", c.held);
        run = run_state{};
        http_fixture server;
        if (c.first_try_cut)
            server.add(http_script().reply([&](const std::string& r) {
                return partial_answer(r, data).substr(0, partial_answer(r, data).size() -
                                                             (data.size() - c.first_try_cut));
            }));
        server.add(
            http_script().reply([&](const std::string& r) { return partial_answer(r, data); }));
        EXPECT_EQ(fetch(server.url("/f")).rc, RC_RETRIEVAL_OK);
        EXPECT_TRUE(file("f") == data);
        EXPECT_EQ(run.downloaded, c.counted);
        EXPECT_EQ(run.downloaded_files, 1);
    }
    run = saved_run;
}

TEST_F(HttpExchange, AcceptRangesNoneRestartsFromZero) {
    const std::string data = vrelt_test::random_bytes(5000, 3);
    opt.tries = 2;
    http_fixture server;
    server.add(http_script()
                   .read_request()
                   .send("HTTP/1.0 200 OK\r\nAccept-Ranges: none\r\nContent-Length: 5000\r\n\r\n" +
                         data.substr(0, 100))
                   .close());
    server.add(http_script().respond(http_response(200, "OK", {}, data)));
    EXPECT_EQ(fetch(server.url("/x")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("x"), data);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(server.requests()[1].header("Range"));
}

TEST_F(HttpExchange, SaveHeadersNeverContinues) {
    opt.saveheaders = 1;
    opt.tries = 2;
    http_fixture server;
    server.add(http_script()
                   .read_request()
                   .send("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabc")
                   .close());
    server.add(http_script().respond("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"));
    EXPECT_EQ(fetch(server.url("/h")).rc, RC_RETRIEVAL_OK);
    EXPECT_FALSE(server.requests()[1].header("Range"));
    EXPECT_EQ(file("h"), "HTTP/1.0 200 OK\nContent-Length: 6\n\nabcdef");

    // with the continue option too, the existing file is not truncated
    opt.alwaysrest = 1;
    http_fixture again;
    again.add(http_script().respond("HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef"));
    EXPECT_EQ(fetch(again.url("/h")).rc, RC_CANNOT_CONTINUE);
    EXPECT_EQ(file("h"), "HTTP/1.0 200 OK\nContent-Length: 6\n\nabcdef");
}

TEST_F(HttpExchange, OutputDocumentRetryContinuesThisDocument) {
    const std::string first = "first document\n";
    const std::string data = vrelt_test::random_bytes(4000, 11);
    std::string od = dir_.file("od");
    opt.outputdocument = od;
    run.output_document_stream = std::fopen(od.c_str(), "wb");
    run.output_document_is_file = 1;
    ASSERT_TRUE(run.output_document_stream);
    opt.tries = 3;
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, first)));
    server.add(http_script()
                   .read_request()
                   .send("HTTP/1.0 200 OK\r\nContent-Length: 4000\r\n\r\n" + data.substr(0, 1500))
                   .close());
    server.add(http_script().reply([&](const std::string& r) { return partial_answer(r, data); }));
    // the answer ignores the range: the try fails rather than writing twice
    server.add(http_script()
                   .read_request()
                   .send("HTTP/1.0 200 OK\r\nContent-Length: 4000\r\n\r\n" + data.substr(0, 10))
                   .close());
    server.add(http_script().respond(http_response(200, "OK", {}, data)));
    EXPECT_EQ(fetch(server.url("/one")).rc, RC_RETRIEVAL_OK);
    retrieval_count = 1;
    EXPECT_EQ(fetch(server.url("/two")).rc, RC_RETRIEVAL_OK);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(range_start(reqs[2]), 1500); // not the size of the whole output document
    EXPECT_EQ(file("od"), first + data);

    opt.tries = 2;
    EXPECT_EQ(fetch(server.url("/three")).rc, RC_TRIES_EXHAUSTED);
    EXPECT_EQ(file("od"), first + data + data.substr(0, 10));
    std::fclose(run.output_document_stream);
    run.output_document_stream = nullptr;
}

TEST_F(HttpExchange, OutputDocumentWithSavedHeadersIsNotWrittenTwice) {
    // a saved head means the retry asks for the whole document again; it
    // cannot go after the part that the broken try left in the stream
    std::string od = dir_.file("od");
    opt.outputdocument = od;
    run.output_document_stream = std::fopen(od.c_str(), "wb");
    run.output_document_is_file = 1;
    ASSERT_TRUE(run.output_document_stream);
    ASSERT_GE(std::fputs("before\n", run.output_document_stream), 0);
    opt.saveheaders = 1;
    opt.tries = 2;
    retrieval_count = 1;
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\n";
    http_fixture server;
    server.add(http_script().read_request().send(head + "abc").close());
    server.add(http_script().respond(head + "abcdef"));
    EXPECT_EQ(fetch(server.url("/h")).rc, RC_TRIES_EXHAUSTED);
    EXPECT_EQ(file("od"), "before\nHTTP/1.0 200 OK\nContent-Length: 6\n\nabc");
    std::fclose(run.output_document_stream);
    run.output_document_stream = nullptr;
}

TEST_F(HttpExchange, ProxyRetriesAskForNoCache) {
    http_fixture proxy;
    proxy.add(http_script().read_request().send("HTTP/1.0 200 OK\r\nContent-Le").close());
    proxy.add(http_script().respond(http_response(200, "OK", {}, "fresh")));
    opt.tries = 2;
    std::string purl = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/";
    EXPECT_EQ(fetch("http://example.test/doc", purl).rc, RC_RETRIEVAL_OK);
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].header("Pragma"));
    EXPECT_EQ(reqs[1].header("Pragma"), "no-cache");
    EXPECT_NE(log_.text().find("(try: 2)"), std::string::npos);
}

TEST_F(HttpExchange, NoClobberRequestsNothing) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "new")));
    opt.noclobber = 1;
    dir_.write("page.html", "old");
    dir_.write("PAGE.HTM", "old");
    auto o = fetch(server.url("/page.html"));
    EXPECT_EQ(o.rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(o.dt, DOC_RETRIEVED | DOC_HTML);
    o = fetch(server.url("/PAGE.HTM"));
    EXPECT_EQ(o.dt, DOC_RETRIEVED);
    EXPECT_EQ(file("page.html"), "old");
    EXPECT_EQ(server.connection_count(), 0);
    EXPECT_NE(log_.text().find("File `page.html' already there, will not retrieve."),
              std::string::npos);
}

// ---------------------------------------------------------------- keep-alive

TEST_F(HttpExchange, KeepAliveReuse) {
    http_fixture server;
    server.add(http_script()
                   .respond(http_response(200, "OK", {"Connection: Keep-Alive"}, "one"))
                   .respond(http_response(200, "OK", {"Keep-Alive: timeout=5"}, "two"))
                   .respond(http_response(200, "OK", {}, "three")));
    EXPECT_EQ(fetch(server.url("/1")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(fetch(server.url("/2", "localhost")).rc, RC_RETRIEVAL_OK); // same address
    EXPECT_EQ(fetch(server.url("/3")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(server.connection_count(), 1);
    EXPECT_EQ(file("1") + file("2") + file("3"), "onetwothree");
    std::string port = std::to_string(server.port());
    EXPECT_NE(log_.text().find("Reusing connection to localhost:" + port + "."), std::string::npos);
    EXPECT_NE(log_.text().find("Reusing connection to 127.0.0.1:" + port + "."), std::string::npos);
}

struct refusal_case {
    const char* name;
    std::function<void()> setup;
    std::string first_answer;
    bool server_holds; // false: the body ends when the server closes
};

TEST_F(HttpExchange, KeepAliveRefusals) {
    const refusal_case cases[] = {
        {"no length", [] {}, "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\nabc", false},
        {"no keep-alive header", [] {}, http_response(200, "OK", {}, "abc"), false},
        {"option off", [] { opt.httpkeepalive = 0; },
         http_response(200, "OK", {"Connection: keep-alive"}, "abc"), false},
        {"other tokens", [] {}, http_response(200, "OK", {"Connection: Keep-Alive, x"}, "abc"),
         false},
        {"bytes after the body", [] {},
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\nabcEXTRA", true},
        {"not a document", [] {},
         http_response(404, "Not Found", {"Connection: Keep-Alive"}, "abc"), true},
        {"short body", [] {},
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 9\r\n\r\nabc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_options();
        c.setup();
        persistent_close();
        http_fixture server;
        if (c.server_holds)
            server.add(http_script().respond(c.first_answer).hold());
        else
            server.add(http_script().respond(c.first_answer).close());
        server.add(http_script().respond(http_response(200, "OK", {}, "second")));
        fetch(server.url("/a"));
        EXPECT_EQ(persistent_fd(), -1);
        EXPECT_EQ(fetch(server.url("/b")).rc, RC_RETRIEVAL_OK);
        EXPECT_EQ(server.connection_count(), 2);
        EXPECT_EQ(file("b"), "second");
        EXPECT_EQ(log_.text().find("Reusing connection"), std::string::npos);
        if (!opt.httpkeepalive) {
            EXPECT_FALSE(server.requests()[0].header("Connection"));
        }
        persistent_close();
    }
}

TEST_F(HttpExchange, ClosedKeptConnectionIsReplaced) {
    http_fixture server;
    server.add(
        http_script().respond(http_response(200, "OK", {"Connection: Keep-Alive"}, "one")).close());
    server.add(http_script().respond(http_response(200, "OK", {}, "two")));
    EXPECT_EQ(fetch(server.url("/1")).rc, RC_RETRIEVAL_OK);
    ASSERT_TRUE(server.wait_idle());
    usleep(50000);
    EXPECT_EQ(fetch(server.url("/2")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(server.connection_count(), 2);
    EXPECT_EQ(log_.text().find("Reusing connection"), std::string::npos);
}

TEST_F(HttpExchange, DeadReusedConnectionResendsOnce) {
    opt.tries = 1; // the resend is not a try
    http_fixture server;
    server.add(http_script()
                   .respond(http_response(200, "OK", {"Connection: Keep-Alive"}, "one"))
                   .read_request()
                   .close());
    server.add(http_script().respond(http_response(200, "OK", {}, "two")));
    EXPECT_EQ(fetch(server.url("/1")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(fetch(server.url("/2")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(file("2"), "two");
    EXPECT_EQ(server.connection_count(), 2);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].text, reqs[2].text);
}

TEST_F(HttpExchange, TlsReuseComparesHostName) {
    http_fixture server({.tls = true});
    server.add(http_script()
                   .respond(http_response(200, "OK", {"Connection: Keep-Alive"}, "one"))
                   .respond(http_response(200, "OK", {"Connection: Keep-Alive"}, "two"))
                   .hold());
    server.add(http_script().respond(http_response(200, "OK", {}, "three")));
    EXPECT_EQ(fetch(server.url("/1")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(fetch(server.url("/2")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(server.connection_count(), 1);
    // the same address under another name: the certificate was checked for the first
    EXPECT_EQ(fetch(server.url("/3", "localhost")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(server.connection_count(), 2);
    EXPECT_EQ(file("1") + file("2") + file("3"), "onetwothree");
}

TEST_F(HttpExchange, HttpsVerificationFailure) {
    http_fixture server({.tls = true, .cert = vrelt_test::test_cert_kind::wrong_host});
    server.add(http_script().respond(http_response(200, "OK", {}, "x")));
    auto o = fetch(server.url("/x"));
    EXPECT_EQ(o.rc, RC_SSL_CONNECT_ERROR);
    // The reason stands on the line right before the failure.
    const std::string text = log_.text();
    const size_t failure = text.find("Unable to establish SSL connection.\n");
    ASSERT_NE(failure, std::string::npos) << text;
    ASSERT_GT(failure, 0u);
    const size_t reason = text.rfind('\n', failure - 2) + 1;
    EXPECT_EQ(text.compare(reason, 15, "Certificate of "), 0) << text;
    EXPECT_NE(text.substr(reason, failure - reason).find(" not accepted: "), std::string::npos)
        << text;
    EXPECT_FALSE(dir_.read("x"));
}

// ---------------------------------------------------------------- time-stamping

void set_mtime(const std::string& path, time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

time_t mtime_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

TEST_F(HttpExchange, TimeStampingWithProbe) {
    const std::string lm = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT";
    const time_t remote = 784111777; // the server's time exactly (an odd second)
    opt.timestamping = 1;
    struct ts_case {
        const char* name;
        time_t local_time;
        std::string local; // empty: no local file
        std::string head_answer;
        int requests;
        const char* message;
    } cases[] = {
        {"not newer, same size", remote + 100, "12345",
         http_response(200, "OK", {lm, "Content-Length: 5"}), 1,
         "Server file no newer than local file `t' -- not retrieving."},
        {"not newer, no length", remote, "12345", "HTTP/1.0 200 OK\r\n" + lm + "\r\n\r\n", 1,
         "not retrieving"},
        {"newer", remote - 100, "12345", http_response(200, "OK", {lm, "Content-Length: 5"}), 2,
         "Remote file is newer, retrieving."},
        {"newer by one second", remote - 1, "12345",
         http_response(200, "OK", {lm, "Content-Length: 5"}), 2,
         "Remote file is newer, retrieving."},
        {"other size", remote + 100, "1234", http_response(200, "OK", {lm, "Content-Length: 5"}), 2,
         "The sizes do not match (local 4) -- retrieving."},
        {"no local file", 0, "", "", 1, "--"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir_.path() + "/t").c_str());
        if (!c.local.empty()) {
            dir_.write("t", c.local);
            set_mtime(dir_.file("t"), c.local_time);
        }
        opt.alwaysrest = 1; // even so, an outdated copy is fetched from the start
        opt.tries = 1;
        http_fixture server;
        if (!c.head_answer.empty())
            server.add(http_script().respond(c.head_answer));
        server.add(http_script().respond(http_response(200, "OK", {lm}, "abcde")));
        auto o = fetch(server.url("/t"));
        EXPECT_EQ(o.rc, RC_RETRIEVAL_OK);
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), static_cast<size_t>(c.requests));
        if (!c.local.empty()) {
            EXPECT_EQ(reqs[0].request_line(), "HEAD /t HTTP/1.0");
        }
        if (c.requests == 2 || c.local.empty()) {
            EXPECT_EQ(reqs.back().request_line(), "GET /t HTTP/1.0");
            EXPECT_FALSE(reqs.back().header("Range"));
            EXPECT_EQ(file("t"), "abcde");
            EXPECT_EQ(mtime_of(dir_.file("t")), remote);
        } else {
            EXPECT_EQ(file("t"), c.local);
        }
        EXPECT_NE(log_.text().find(c.message), std::string::npos) << log_.text();
    }
}

TEST_F(HttpExchange, FailingProbeCountsAsATry) {
    opt.timestamping = 1;
    opt.tries = 3;
    dir_.write("t", "12345");
    http_fixture server;
    server.add(http_script().read_request().send("HTTP/1.0 200 OK\r\nX").close());
    EXPECT_EQ(fetch(server.url("/t")).rc, RC_TRIES_EXHAUSTED);
    EXPECT_EQ(server.connection_count(), 3);
}

TEST_F(HttpExchange, MissingLastModified) {
    opt.timestamping = 1;
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "abc")));
    EXPECT_EQ(fetch(server.url("/n")).rc, RC_RETRIEVAL_OK);
    EXPECT_NE(log_.text().find("Last-modified header missing -- time-stamps turned off."),
              std::string::npos);
}

TEST_F(HttpExchange, TimeStampingComparesTheOrigCopy) {
    const std::string lm = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT";
    opt.timestamping = 1;
    opt.backupconverted = 1;
    dir_.write("t", "converted");
    set_mtime(dir_.file("t"), 784111777 + 1000); // newer than the server's
    dir_.write("t.orig", "12345");
    set_mtime(dir_.file("t.orig"), 784111777 - 1000); // older: this one counts
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {lm, "Content-Length: 5"})));
    server.add(http_script().respond(http_response(200, "OK", {lm}, "abcde")));
    EXPECT_EQ(fetch(server.url("/t")).rc, RC_RETRIEVAL_OK);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(file("t"), "abcde");
}

// With ".html" added to the name (-E), the backup that conversion made is
// page.orig, not page.html.orig: that is what time-stamping compares with.
TEST_F(HttpExchange, TimeStampingComparesTheBackupOfAPageWithHtmlAdded) {
    const std::string lm = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT";
    const time_t remote = 784111777;
    opt.timestamping = 1;
    opt.backupconverted = 1;
    opt.htmlextension = 1;
    const struct {
        const char* name;
        time_t backup_time, stray_time; // of page.orig and page.html.orig
        bool fetched;
    } cases[] = {
        {"backup older than the server's", remote - 1000, remote + 1000, true},
        {"backup as new as the server's", remote, remote - 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("page.html", "converted"); // the converted page is newer
        set_mtime(dir_.file("page.html"), remote + 1000);
        dir_.write("page.orig", "12345");
        set_mtime(dir_.file("page.orig"), c.backup_time);
        dir_.write("page.html.orig", "12345");
        set_mtime(dir_.file("page.html.orig"), c.stray_time);
        http_fixture server;
        server.add(http_script().reply([&](const std::string& request) {
            const std::string type = "Content-Type: text/html";
            if (request.starts_with("HEAD "))
                return http_response(200, "OK", {lm, type, "Content-Length: 5"});
            return http_response(200, "OK", {lm, type}, "abcde");
        }));
        EXPECT_EQ(fetch(server.url("/page")).rc, RC_RETRIEVAL_OK);
        std::vector<vrelt_test::recorded_request> requests = server.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().request_line() == "GET /page HTTP/1.0", c.fetched);
        EXPECT_EQ(file("page.html"), c.fetched ? "abcde" : "converted");
        if (!c.fetched) {
            EXPECT_NE(log_.text().find("no newer than local file `page.orig'"), std::string::npos)
                << log_.text();
        }
        log_.take();
    }
}

TEST_F(HttpExchange, InvalidLastModifiedIsIgnored) {
    http_fixture server;
    server.add(http_script().respond(
        http_response(200, "OK", {"Last-Modified: yesterday around noon"}, "abc")));
    EXPECT_EQ(fetch(server.url("/i")).rc, RC_RETRIEVAL_OK);
    EXPECT_NE(log_.text().find("Last-modified header invalid -- time-stamp ignored."),
              std::string::npos);
}

// ---------------------------------------------------------------- credentials and redirections

TEST_F(HttpExchange, CredentialsOnlyToTheOriginOfTheChain) {
    http_fixture other;
    other.add(http_script().respond(http_response(302, "Found", {"Location: /back"})));
    other.add(http_script().respond(http_response(200, "OK", {}, "other")));
    http_fixture origin;
    std::string other_url = other.url("/elsewhere");
    origin.add(http_script().respond(http_response(302, "Found", {"Location: /same"})));
    origin.add(http_script().respond(http_response(302, "Found", {"Location: " + other_url})));
    origin.add(http_script().respond(http_response(200, "OK", {}, "done")));

    opt.header = "Authorization: Bearer t0ken\r\nX-Keep: yes\r\nCookie: a=b\r\n";
    opt.httpkeepalive = 0;
    std::string start = "http://user:pw@127.0.0.1:" + std::to_string(origin.port()) + "/start";
    retrieve_url_clients_install(program_protocol_clients());
    EXPECT_EQ(retrieve_url(start).status, RC_RETRIEVAL_OK);

    auto o = origin.requests();
    ASSERT_GE(o.size(), 2u);
    // the origin gets the credentials, on each hop that stays there
    EXPECT_EQ(o[0].header("Authorization"), "Basic dXNlcjpwdw==");
    EXPECT_EQ(o[1].request_line(), "GET /same HTTP/1.0");
    EXPECT_EQ(o[1].header("Authorization"), "Basic dXNlcjpwdw==");
    auto r = other.requests();
    ASSERT_GE(r.size(), 1u);
    // another port is another origin: no credentials, no Authorization or Cookie lines
    EXPECT_EQ(r[0].request_line(), "GET /elsewhere HTTP/1.0");
    EXPECT_FALSE(r[0].header("Authorization"));
    EXPECT_FALSE(r[0].header("Cookie"));
    EXPECT_EQ(r[0].header("X-Keep"), "yes");
    EXPECT_EQ(r[0].text.find("dXNlcjpwdw"), std::string::npos);
    EXPECT_EQ(r[0].text.find("t0ken"), std::string::npos);
}

TEST_F(HttpExchange, HttpsRefererOnlyOverTls) {
    http_fixture plain;
    plain.add(http_script().respond(http_response(200, "OK", {}, "x")));
    fetch(plain.url("/p"), {}, "https://secure.example/page");
    EXPECT_FALSE(plain.requests()[0].header("Referer"));
    http_fixture tls({.tls = true});
    tls.add(http_script().respond(http_response(200, "OK", {}, "x")));
    fetch(tls.url("/q"), {}, "https://secure.example/page");
    EXPECT_EQ(tls.requests()[0].header("Referer"), "https://secure.example/page");
}

} // namespace
