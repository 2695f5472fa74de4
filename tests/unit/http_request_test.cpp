// The HTTP request builder and response head reader without a socket: the
// exact request bytes for a set of fields, and what a head yields.
#include "http-internal.h"

#include "log_capture.h"
#include "options.h"
#include "test_data.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using vrelt_test::crlf;
using vrelt_test::log_capture;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// ---------------------------------------------------------------- the request builder

http_request_fields plain_get() {
    http_request_fields f;
    f.target = "/dir/a.txt";
    f.user_agent = "Vrelt/1.7.1-pre1";
    f.host = "example.com";
    return f;
}

struct build_case {
    const char* name;
    http_request_fields fields;
    std::string bytes;
};

TEST(HttpRequestBuild, ExactBytes) {
    http_request_fields head = plain_get();
    head.method = "HEAD";
    head.port_text = ":8080";
    head.keep_alive = true;

    http_request_fields every = plain_get();
    every.keep_alive = true;
    every.referer = "http://ref.example/page";
    every.cookie_lines = "Cookie: a=b\r\n";
    every.authorization = "Authorization: Basic dTpw\r\n";
    every.proxy_authorization = "Proxy-Authorization: Basic cDpx\r\n";
    every.restart_offset = 1234;
    every.no_cache = true;
    every.extra_lines = "X-One: 1\r\nX-Two: 2\r\n";

    http_request_fields proxy = plain_get();
    proxy.target = "http://example.com/dir/a.txt";

    const build_case cases[] = {
        {"plain GET", plain_get(), crlf(R"(GET /dir/a.txt HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: example.com
Accept: */*

)")},
        {"HEAD on another port, keep-alive", head, crlf(R"(HEAD /dir/a.txt HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: example.com:8080
Accept: */*
Connection: Keep-Alive

)")},
        {"every optional line, in order", every, crlf(R"(GET /dir/a.txt HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: example.com
Accept: */*
Connection: Keep-Alive
Referer: http://ref.example/page
Cookie: a=b
Authorization: Basic dTpw
Proxy-Authorization: Basic cDpx
Range: bytes=1234-
Pragma: no-cache
X-One: 1
X-Two: 2

)")},
        {"full URL to a proxy", proxy, crlf(R"(GET http://example.com/dir/a.txt HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: example.com
Accept: */*

)")},
    };
    for (const build_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http_request_build(c.fields), c.bytes);
    }
}

TEST(HttpRequestBuild, LogHidesCredentials) {
    http_request_fields f = plain_get();
    f.authorization = "Authorization: Basic dTpw\r\n";
    f.proxy_authorization = "proxy-authorization: Basic cDpx\r\n";
    EXPECT_EQ(request_for_log(http_request_build(f)), crlf(R"(GET /dir/a.txt HTTP/1.0
User-Agent: Vrelt/1.7.1-pre1
Host: example.com
Accept: */*
Authorization: <password>
proxy-authorization: <password>

)"));
}

// ---------------------------------------------------------------- the head reader

class HeadReader : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = opt;
        opt.verbose = 0;
        opt.debug = 0;
        opt.saveheaders = 0;
        opt.serverresponse = 0;
        opt.ignorelength = 0;
    }
    void TearDown() override { opt = saved_; }

    // Reads a head out of `bytes` (followed by the end of the data).
    head_outcome read(const std::string& bytes, const head_reading& how, response_head& head) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
        read_buffer rb;
        read_buffer_init(rb, fds[0]);
        head_outcome outcome = response_head_read(rb, how, head);
        close(fds[0]);
        return outcome;
    }

    option_record saved_;
    log_capture log_;
};

struct head_case {
    const char* name;
    std::string bytes;
    head_reading how;
    head_outcome outcome;
    int status;
    std::optional<std::string> message;
    int64_t content_length;
    std::optional<std::string> location;
};

TEST_F(HeadReader, Outcomes) {
    const head_case cases[] = {
        {"complete head",
         crlf(R"(HTTP/1.0 200 OK
Content-Length: 5

)"),
         {},
         head_outcome::complete,
         200,
         "OK",
         5,
         std::nullopt},
        {"the first header of a name counts",
         crlf(R"(HTTP/1.1 302 Found
Location: /one
Location: /two
Content-Length: 7
Content-Length: 9

)"),
         {},
         head_outcome::complete,
         302,
         "Found",
         7,
         "/one"},
        {"empty reason",
         crlf("HTTP/1.0 204 \n\n"),
         {},
         head_outcome::complete,
         204,
         "(no description)",
         -1,
         std::nullopt},
        {"no data", "", {}, head_outcome::complete, -1, "No data received", -1, std::nullopt},
        {"no status line",
         crlf("hello\n\n"),
         {},
         head_outcome::complete,
         -1,
         "Malformed status line",
         -1,
         std::nullopt},
        {"end inside the head",
         "HTTP/1.0 200 OK\r\nContent-Le",
         {},
         head_outcome::end_of_file,
         200,
         "OK",
         -1,
         std::nullopt},
        {"a reused connection closed before the answer",
         "",
         {.may_resend = true},
         head_outcome::closed_before_answer,
         -1,
         std::nullopt,
         -1,
         std::nullopt},
    };
    for (const head_case& c : cases) {
        SCOPED_TRACE(c.name);
        response_head head;
        EXPECT_EQ(read(c.bytes, c.how, head), c.outcome);
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.status_message, c.message);
        EXPECT_EQ(head.content_length, c.content_length);
        EXPECT_EQ(head.location, c.location);
    }
}

TEST_F(HeadReader, OptionalHeadersOnlyWhenWanted) {
    const std::string bytes = crlf(R"(HTTP/1.0 401 Unauthorized
WWW-Authenticate: Digest realm="r"
Accept-Ranges: none
Keep-Alive: timeout=5
Connection: Keep-Alive
Content-Range: bytes 10-19/20
Content-Type: text/html; charset=utf-8
Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT

)");
    response_head plain;
    ASSERT_EQ(read(bytes, {}, plain), head_outcome::complete);
    EXPECT_FALSE(plain.challenge);
    EXPECT_FALSE(plain.ranges_none);
    EXPECT_EQ(plain.keep_alive_seen, 0);
    EXPECT_EQ(plain.connection_keep_alive, 0);
    EXPECT_EQ(plain.range.first, 10);
    EXPECT_EQ(plain.content_type, "text/html"); // without its parameters
    EXPECT_EQ(plain.last_modified, "Sun, 06 Nov 1994 08:49:37 GMT");

    response_head wanted;
    head_reading how{.want_challenge = true, .want_ranges = true, .want_keep_alive = true};
    ASSERT_EQ(read(bytes, how, wanted), head_outcome::complete);
    EXPECT_EQ(wanted.challenge, "Digest realm=\"r\"");
    EXPECT_TRUE(wanted.ranges_none);
    EXPECT_EQ(wanted.keep_alive_seen, 1);
    EXPECT_EQ(wanted.connection_keep_alive, 1);
}

TEST_F(HeadReader, IgnoredLengthSavedHeadAndServerResponse) {
    opt.ignorelength = 1;
    opt.saveheaders = 1;
    opt.verbose = 1;
    opt.serverresponse = 1;
    response_head head;
    ASSERT_EQ(read(crlf("HTTP/1.0 200 OK\nContent-Length: 5\n\nbody"), {}, head),
              head_outcome::complete);
    EXPECT_EQ(head.content_length, -1);
    EXPECT_EQ(head.saved_head, "HTTP/1.0 200 OK\nContent-Length: 5\n\n");
    EXPECT_EQ(log_.text(), "200 OK\n2 Content-Length: 5\n3 ");
}

} // namespace
