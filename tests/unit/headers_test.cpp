/*
 * Runs the header code on raw text: the line reader over a real socket pair, then the functions
 * that match header names, parse the status line and turn values into numbers, ranges, flags or
 * texts. The reader tests feed bytes from a second thread, while the others mainly walk through
 * tables of input and expected result. Handlers take the value and a pointer to a target of
 * fitting type, and return 1 to accept or 0 to refuse.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "headers.h"
#include "options.h"
#include "rbuf.h"

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// ---------------------------------------------------------------- line reader

// The bytes of `data` on one end of a socket pair, read through a read buffer.
class LineReader : public ::testing::Test {
  protected:
    // Call it once per test, before the first read: assigning over a thread that is still joinable
    // ends the program. Writing has its own thread because data larger than the socket buffer
    // blocks until the test reads. With close_after false the reader sees no end of data, so a
    // read past the last byte has to wait.
    void feed(const std::string& data, bool close_after = true) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        reader_ = sv[0];
        writer_ = sv[1];
        writer_thread_ = std::thread([this, data, close_after] {
            size_t off = 0;
            while (off < data.size()) {
                ssize_t n = write(writer_, data.data() + off, data.size() - off);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            if (close_after) {
                close(writer_);
                writer_ = -1;
            }
        });
        read_buffer_init(rb_, reader_);
    }
    void TearDown() override {
        // Join comes first: the thread may still use and set writer_, and destroying a joinable
        // thread ends the program.
        if (writer_thread_.joinable())
            writer_thread_.join();
        if (writer_ >= 0)
            close(writer_);
        if (reader_ >= 0)
            close(reader_);
    }
    int read(std::string& line, int flags = 0) { return header_line_read(rb_, line, flags); }

    read_buffer rb_{};
    int reader_ = -1, writer_ = -1;
    std::thread writer_thread_;
};

TEST_F(LineReader, LinesAndContinuations) {
    feed("HTTP/1.0 200 OK\r\n"
         " not a continuation\r\n"
         "X-A: one\r\n"
         " two\r\n"
         "\ttab\n"
         "X-B: bare\n"
         "\r\n"
         "\n"
         "body");
    std::string line;
    ASSERT_EQ(read(line, HEADER_NO_CONTINUATION), HEADER_OK);
    EXPECT_EQ(line, "HTTP/1.0 200 OK");
    ASSERT_EQ(read(line), HEADER_OK);
    EXPECT_EQ(line, " not a continuation");
    ASSERT_EQ(read(line), HEADER_OK);
    // Line breaks inside a continued header stay in the text; only the last one, here a bare line
    // feed, is dropped.
    EXPECT_EQ(line, "X-A: one\r\n two\r\n\ttab");
    ASSERT_EQ(read(line), HEADER_OK);
    EXPECT_EQ(line, "X-B: bare");
    ASSERT_EQ(read(line), HEADER_OK);
    EXPECT_EQ(line, "");
    ASSERT_EQ(read(line), HEADER_OK);
    EXPECT_EQ(line, "");
    // the look-ahead byte is not lost
    ASSERT_EQ(read(line), HEADER_EOF);
    // Text that ends without a line feed is still handed over, though the result says HEADER_EOF.
    EXPECT_EQ(line, "body");
}

TEST_F(LineReader, EndOfDataCases) {
    feed("");
    std::string line = "old";
    EXPECT_EQ(read(line), HEADER_EOF);
    EXPECT_EQ(line, "");
}

TEST_F(LineReader, EndAfterCompleteHeaderLine) {
    feed("X-A: b\r\n");
    std::string line;
    // To know that a header is over, the reader needs the first byte of the next line. So even a
    // complete last header reports HEADER_EOF unless something, normally the empty line, follows
    // it.
    EXPECT_EQ(read(line), HEADER_EOF); // the look-ahead finds nothing
}

TEST_F(LineReader, StatusLineEndsAtLineFeedWithoutLookAhead) {
    // The writer stays open, so looking for one more byte would wait instead of finding the end.
    // HEADER_NO_CONTINUATION must return at the line feed.
    feed("HTTP/1.0 200 OK\r\n", false);
    std::string line;
    EXPECT_EQ(read(line, HEADER_NO_CONTINUATION), HEADER_OK);
    EXPECT_EQ(line, "HTTP/1.0 200 OK");
}

TEST_F(LineReader, LongLineReadWhole) {
    std::string value(20000, 'v');
    feed("X-Long: " + value + "\r\n\r\n");
    std::string line;
    ASSERT_EQ(read(line), HEADER_OK);
    EXPECT_EQ(line, "X-Long: " + value);
}

TEST_F(LineReader, LineOverCapIsAReadError) {
    opt.timeout = 5;
    feed(std::string(HEADER_LINE_MAX + 10, 'a') + "\r\n\r\n");
    std::string line;
    errno = 0;
    EXPECT_EQ(read(line), HEADER_ERROR);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_LE(line.size(), HEADER_LINE_MAX);
    // The reader gave up early, so the writer may still be blocked on a full socket. TearDown
    // joins it before closing this end, and without the shutdown that join could hang.
    shutdown(reader_, SHUT_RDWR); // let the writer finish
}

// ---------------------------------------------------------------- dispatch

int record_value(std::string_view value, void* target) {
    *static_cast<std::string*>(target) = std::string(value);
    return 1;
}

TEST(HeaderDispatch, Names) {
    // The name has to match whole, in any case, with the colon right behind it. Only blanks before
    // the value are skipped.
    struct {
        const char* line;
        int result;
        const char* value;
    } cases[] = {
        {"Content-Type: text/html", 1, "text/html"},
        {"content-type:text/html", 1, "text/html"},
        {"CONTENT-TYPE: \t text/html  ", 1, "text/html  "}, // trailing blanks stay
        {"Content-Type : text/html", 0, ""},
        {"Content-Types: x", 0, ""},
        {"Content-Typ: x", 0, ""},
        {"Content-Type", 0, ""},
        {"Content-Type:", 1, ""},
    };
    for (const auto& c : cases) {
        std::string value;
        EXPECT_EQ(header_dispatch(c.line, "Content-Type", record_value, &value), c.result)
            << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

// A NUL ends a value for every handler: a text and a number read the same.
TEST(HeaderDispatch, ValueEndsAtNul) {
    using namespace std::string_literals;
    std::optional<std::string> location;
    // The s suffix keeps the bytes after the NUL in the string; a plain literal would be cut there
    // before the call and prove nothing.
    EXPECT_EQ(header_dispatch("Location: /g\0junk"s, "Location", header_value_copy, &location), 1);
    EXPECT_EQ(location, "/g");
    int64_t length = -1;
    EXPECT_EQ(
        header_dispatch("Content-Length: 3\0x"s, "Content-Length", header_value_number, &length),
        1);
    EXPECT_EQ(length, 3);
    content_range_value range;
    EXPECT_EQ(header_dispatch("Content-Range: bytes 1-2/3\0"
                              "9"s,
                              "Content-Range", header_value_content_range, &range),
              1);
    EXPECT_EQ(range.length, 3);
}

TEST(HeaderDispatch, WhitespaceRun) {
    EXPECT_EQ(whitespace_run_length(" \t\r\nx "), 4u);
    EXPECT_EQ(whitespace_run_length("x"), 0u);
    // Vertical tab is not counted here, though the content type handler does trim it.
    EXPECT_EQ(whitespace_run_length("\v"), 0u);
}

// ---------------------------------------------------------------- status line

TEST(StatusLine, Cases) {
    // The version needs digits on both sides of the dot, and 0.9 is refused. One blank leads to
    // exactly three digits, followed by a blank or the end. Only one blank is removed after the
    // code, so a second one becomes part of the reason.
    struct {
        const char* line;
        int code;
        const char* reason; // nullptr: none
    } cases[] = {
        {"HTTP/1.0 200 OK", 200, "OK"},
        {"HTTP/1.1 404 Not Found", 404, "Not Found"},
        {"HTTP/1.0 200", 200, ""},
        {"HTTP/1.0 200  two blanks", 200, " two blanks"},
        {"HTTP/2.0 301 Moved", 301, "Moved"},
        {"HTTP/10.25 500 x", 500, "x"},
        {"HTTP/0.9 200 OK", -1, nullptr},
        {"HTTP/1.0 2000 OK", -1, nullptr},
        {"HTTP/1.0  200 OK", -1, nullptr},
        {"HTTP/1 200 OK", -1, nullptr},
        {"HTTP/1. 200 OK", -1, nullptr},
        {"HTTP/1.0 200OK", -1, nullptr},
        {"http/1.0 200 OK", -1, nullptr},
        {"HTTP/1.0 20", -1, nullptr},
        {"HTTP/1.0 2x0 OK", -1, nullptr},
        {"", -1, nullptr},
        {"<html>", -1, nullptr},
    };
    for (const auto& c : cases) {
        // Starts with a value so that a refused line has to clear it.
        std::optional<std::string_view> reason = "stale";
        EXPECT_EQ(status_line_parse(c.line, reason), c.code) << c.line;
        if (c.reason) {
            ASSERT_TRUE(reason) << c.line;
            EXPECT_EQ(*reason, c.reason) << c.line;
        } else {
            EXPECT_FALSE(reason) << c.line;
        }
    }
}

// ---------------------------------------------------------------- value handlers

TEST(HeaderValues, ContentLength) {
    // A sign, blank or letter refuses the value and leaves the target at -7. The limit is 63 bits,
    // so 9223372036854775807 passes and one more is refused rather than wrapped.
    struct {
        const char* value;
        int result;
        int64_t stored; // -7: untouched
    } cases[] = {
        {"1234", 1, 1234},
        {"007", 1, 7},
        {"", 1, 0},
        {"12 ", 0, -7},
        {"+12", 0, -7},
        {"-1", 0, -7},
        {"12a", 0, -7},
        {"5000000000", 1, 5000000000}, // beyond 32 bits
        {"9223372036854775807", 1, INT64_MAX},
        {"9223372036854775808", 0, -7}, // beyond 63 bits: refused
        {"99999999999999999999999", 0, -7},
    };
    for (const auto& c : cases) {
        int64_t n = -7;
        EXPECT_EQ(header_value_number(c.value, &n), c.result) << c.value;
        EXPECT_EQ(n, c.stored) << c.value;
    }
}

TEST(HeaderValues, ContentRange) {
    // A star is stored as -1, in both first and last when it replaces the range; stars on both
    // sides are refused. The unit may be missing, and text after the length is ignored, unlike in
    // a plain number. Refused rows do not have their numbers compared.
    struct {
        const char* value;
        int result;
        int64_t first, last, length;
    } cases[] = {
        {"bytes 1000-4999/5000", 1, 1000, 4999, 5000},
        {"BYTES   0-0/1", 1, 0, 0, 1},
        {"1000-4999/5000", 1, 1000, 4999, 5000},
        {"bytes 1-2/3 trailing", 1, 1, 2, 3},
        {"bytes 4294967296-8589934591/8589934592", 1, 4294967296, 8589934591, 8589934592},
        {"bytes=1-2/3", 0, 0, 0, 0},
        {"bytes */5000", 1, -1, -1, 5000},
        {"bytes 1-2/*", 1, 1, 2, -1},
        {"bytes 4-9/* trailing", 1, 4, 9, -1},
        {"bytes */*", 0, 0, 0, 0},
        {"bytes */", 0, 0, 0, 0},
        {"bytes 1-2/", 0, 0, 0, 0},
        {"bytes 1-/3", 0, 0, 0, 0},
        {"bytes -2/3", 0, 0, 0, 0},
        {"bytes 1-2", 0, 0, 0, 0},
        {"bytes", 0, 0, 0, 0},
        {"bytes   ", 0, 0, 0, 0},
        {"bytes 99999999999999999999-1/2", 0, 0, 0, 0},
        {"bytes 1-2/99999999999999999999", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        content_range_value r;
        EXPECT_EQ(header_value_content_range(c.value, &r), c.result) << c.value;
        if (c.result) {
            EXPECT_EQ(r.first, c.first) << c.value;
            EXPECT_EQ(r.last, c.last) << c.value;
            EXPECT_EQ(r.length, c.length) << c.value;
        }
    }
}

TEST(HeaderValues, FlagsAndTexts) {
    int flag = -1;
    EXPECT_EQ(header_value_accept_ranges("none", &flag), 1);
    // 1 means the value was exactly "none", so the flag tells that ranges are not offered. The
    // match minds case: "None" sets it back to 0, and the handler still returns 1.
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(header_value_accept_ranges("None", &flag), 1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(header_value_accept_ranges("bytes", &flag), 1);
    EXPECT_EQ(flag, 0);

    flag = 0;
    EXPECT_EQ(header_value_keep_alive("keep-alive", &flag), 1);
    EXPECT_EQ(flag, 1);
    flag = 0;
    EXPECT_EQ(header_value_keep_alive("Keep-Alive, Upgrade", &flag), 1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(header_value_keep_alive("close", &flag), 1);
    EXPECT_EQ(flag, 0);

    flag = 0;
    EXPECT_EQ(header_value_seen("anything", &flag), 1);
    EXPECT_EQ(flag, 1);

    std::optional<std::string> text;
    // Everything from the semicolon on is cut, then the blanks before it, and the case stays as
    // sent. header_value_copy trims nothing.
    EXPECT_EQ(header_value_content_type("TEXT/HTML ; charset=utf-8", &text), 1);
    EXPECT_EQ(text, "TEXT/HTML");
    EXPECT_EQ(header_value_content_type("text/plain \t\v\f\r\n", &text), 1);
    EXPECT_EQ(text, "text/plain");
    EXPECT_EQ(header_value_content_type("", &text), 1);
    EXPECT_EQ(text, "");
    EXPECT_EQ(header_value_copy("  kept  ", &text), 1);
    EXPECT_EQ(text, "  kept  ");
}

} // namespace
