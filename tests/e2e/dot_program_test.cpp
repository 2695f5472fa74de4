// vreltdot's dot display in real downloads: a body that arrives in small chunks with
// pauses, fetched whole and continued, with the log in a file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_http.h"
#include "process.h"
#include "test_data.h"

using vrelt_test::http_fixture;
using vrelt_test::http_response;
using vrelt_test::http_script;

namespace {

constexpr size_t body_size = 120000;

class DotProgram : public ::testing::Test {
  protected:
    process_result run(const std::vector<std::string>& args) {
        return process_run(VRELTDOT_PATH, dir_.options(args));
    }
    std::string log() const { return dir_.read("work/log").value_or(""); }
    std::string blanks(size_t n) const { return std::string(n, ' '); }

    const std::string body_ = vrelt_test::random_bytes(body_size, 16);
    program_sandbox dir_;
};

// The display's lines without their rates, which depend on the timing.
std::string without_rates(const std::string& text) {
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = text.find(" @", pos)) != std::string::npos;) {
        out.append(text, pos, at - pos);
        size_t end = text.find("/s", at);
        if (end == std::string::npos)
            break;
        out += " @";
        pos = end + 2;
    }
    out.append(text, pos);
    return out;
}

TEST_F(DotProgram, ChunksWithPausesDrawTheDotsInTheLog) {
    http_fixture server;
    std::string head =
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n";
    server.add(http_script().read_request().send(head).send_chunked(body_, 3000, 5));
    auto r = run({"-o", "log", server.url("/data.bin")});
    EXPECT_EQ(r.exit_status, 0) << r.err << log();
    EXPECT_EQ(dir_.read("work/data.bin"), body_);
    const std::string line = " .......... .......... .......... .......... ..........";
    // 17 dots and 192 bytes of the third line; 33 missing dots, 3 group starts.
    std::string dots = "\n    0K" + line + " 42% @\n   50K" + line +
                       " 85% @\n  100K .......... ......." + blanks(36) + "100% @\n\n";
    EXPECT_NE(without_rates(log()).find(dots), std::string::npos) << log();
}

TEST_F(DotProgram, ContinuedDownloadDrawsTheSkippedPartWithCommas) {
    dir_.write("work/data.bin", body_.substr(0, 60000));
    http_fixture server;
    server.add(http_script()
                   .read_request()
                   .send("HTTP/1.0 206 Partial Content\r\nContent-Length: 60000\r\n"
                         "Content-Range: bytes 60000-119999/120000\r\n\r\n")
                   .send_chunked(body_.substr(60000), 8192, 5));
    auto r = run({"-c", "-o", "log", server.url("/data.bin")});
    EXPECT_EQ(r.exit_status, 0) << r.err << log();
    EXPECT_EQ(dir_.read("work/data.bin"), body_);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=60000-");
    // 60000 bytes: one line skipped, 8 commas and 608 bytes of the second.
    std::string dots = "\n          [ skipping 50K ]\n   50K ,,,,,,,,.. .......... .......... "
                       ".......... .......... 85% @\n  100K .......... ......." +
                       blanks(36) + "100% @\n\n";
    EXPECT_NE(without_rates(log()).find(dots), std::string::npos) << log();
}

TEST_F(DotProgram, NonVerboseDrawsNoDots) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, body_)));
    auto r = run({"-nv", "-o", "log", server.url("/data.bin")});
    EXPECT_EQ(r.exit_status, 0) << r.err << log();
    EXPECT_EQ(dir_.read("work/data.bin"), body_);
    EXPECT_EQ(log().find(".........."), std::string::npos) << log();
}

} // namespace
