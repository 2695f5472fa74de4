// The dot display: golden texts from scripted (bytes, milliseconds) updates with the
// display's clock in the test's hands, and how each call reaches the log.
#include "dot-progress.h"

#include "dot-progress-internal.h"
#include "log.h"
#include "log_capture.h"
#include "options.h"
#include "progress.h"
#include "rbuf.h"
#include "retr.h"
#include "test_data.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct step {
    int64_t bytes;
    int64_t ms; // the clock, milliseconds since the start, during this update
    int drew;   // the result expected
};

struct geometry {
    int64_t bytes;
    int spacing;
    int in_line;
};
constexpr geometry default_style{1024, 10, 50};

struct dot_case {
    const char* name;
    geometry style;
    int64_t restart;
    int64_t expected; // 0: no length
    std::vector<step> steps;
    int64_t finish_ms;
    std::string golden;
    bool suffix_only = false; // golden is only the end of the text
};

void PrintTo(const dot_case& c, std::ostream* os) {
    *os << c.name;
}

std::string blanks(size_t n) {
    return std::string(n, ' ');
}

const std::string default_line = " .......... .......... .......... .......... ..........";
const std::string mega_line = " ........ ........ ........ ........ ........ ........";
constexpr int64_t gib = int64_t{1} << 30;

const std::vector<dot_case>& cases() {
    static const std::vector<dot_case> all = {
        {"DefaultsOneLine",
         default_style,
         0,
         102400,
         {{51200, 1000, 1}},
         1000,
         "\n    0K" + default_line + " 50% @  50.00 KB/s" + "\n   50K" + blanks(55) +
             " 50% @   0.00 B/s\n\n"},
        {"RestartSkipsWholeLinesAndDrawsTheRestWithCommas",
         default_style,
         120000,
         200000,
         {{33600, 1200, 1}},
         1200,
         // 2 lines skipped; 17600 bytes of the third line are 17 commas and 192
         // pending. The first line's rate counts only the 33600 new bytes.
         "\n          [ skipping 100K ]\n  100K ,,,,,,,,,, ,,,,,,,... .......... .......... "
         ".......... 76% @  27.34 KB/s\n  150K" +
             blanks(55) + " 76% @   0.00 B/s\n\n"},
        {"BytesBelowADotStayPending",
         default_style,
         0,
         0,
         {{1000, 10, 0}, {1000, 20, 1}, {500, 30, 1}},
         1000,
         // 2 dots and 452 pending bytes: 2500 bytes in the line's rate.
         "\n    0K .." + blanks(52) + " @   2.44 KB/s\n\n"},
        {"NoLengthNoPercentage",
         default_style,
         0,
         0,
         {{51200, 500, 1}, {100, 600, 0}},
         600,
         "\n    0K" + default_line + " @ 100.00 KB/s\n   50K" + blanks(55) + " @1000.00 B/s\n\n"},
        {"FinishAtALineEndAndHundredAfterTheLastDot",
         default_style,
         0,
         102400,
         {{51200, 400, 1}, {51200, 800, 1}},
         800,
         "\n    0K" + default_line + " 50% @ 125.00 KB/s\n   50K" + default_line +
             "100% @ 125.00 KB/s\n  100K" + blanks(55) + "100% @   0.00 B/s\n\n"},
        {"BinaryStyle",
         {8192, 16, 48},
         0,
         2 * 393216,
         {{393216, 1000, 1}},
         1000,
         "\n    0K ................ ................ ................ 50% @ 384.00 KB/s\n  "
         "384K" +
             blanks(51) + " 50% @   0.00 B/s\n\n"},
        {"MegaStyle",
         {65536, 8, 48},
         0,
         2 * 3145728,
         {{3145728, 1000, 1}},
         1000,
         "\n    0K" + mega_line + " 50% @   3.00 MB/s\n 3072K" + blanks(54) +
             " 50% @   0.00 B/s\n\n"},
        {"GigaStyle",
         {1048576, 8, 32},
         0,
         2 * 33554432,
         {{33554432, 1000, 1}},
         1000,
         "\n    0K ........ ........ ........ ........ 50% @  32.00 MB/s\n32768K" + blanks(36) +
             " 50% @   0.00 B/s\n\n"},
        {"MicroStyle",
         {128, 8, 48},
         0,
         2 * 6144,
         {{6144, 1000, 1}},
         1000,
         "\n    0K ........ ........ ........ ........ ........ ........ 50% @   6.00 "
         "KB/s\n    6K" +
             blanks(54) + " 50% @   0.00 B/s\n\n"},
        {"ThreeGibibytesInTheMegaStyle",
         {65536, 8, 48},
         0,
         3 * gib,
         {{gib, 1000, 1}, {gib, 2000, 1}, {gib, 3000, 1}},
         3000,
         // 1024 lines of 3 MiB; the last one completes within the same update as the
         // one before it, so its time counts as 1 ms.
         "\n3142656K" + mega_line + "100% @   2.93 GB/s\n3145728K" + blanks(54) +
             "100% @   0.00 B/s\n\n",
         true},
        {"GeometryBelowOneCountsAsOne",
         {0, 0, 0},
         0,
         0,
         {{3, 10, 1}},
         10,
         "\n    0K . @ 100.00 B/s\n    0K . @1000.00 B/s\n    0K . @1000.00 B/s\n    0K"
         "   @   0.00 B/s\n\n"},
        {"DotBytesNearTheLimitDrawsNothingAndDoesNotOverflow",
         {std::numeric_limits<int64_t>::max(), 10, 50},
         4096,
         8192,
         {{4096, 100, 0}},
         100,
         "\n    0K" + blanks(55) + "100% @  40.00 KB/s\n\n"},
    };
    return all;
}

class DotDisplay : public ::testing::TestWithParam<dot_case> {
  protected:
    void SetUp() override {
        options_set_defaults();
        options_settable().verbose = 1;
        dot_progress_set_clock([this] { return now_ms; });
    }
    void TearDown() override { dot_progress_set_clock({}); }

    void geometry_set(const geometry& g) {
        options_settable().dotbytes = g.bytes;
        options_settable().dotspacing = g.spacing;
        options_settable().dotsinline = g.in_line;
    }

    int64_t now_ms = 0;
    vrelt_test::log_capture log;
};

TEST_P(DotDisplay, GoldenText) {
    const dot_case& c = GetParam();
    geometry_set(c.style);
    now_ms = 0;
    dot_progress_show(c.restart, c.expected, PROGRESS_START);
    EXPECT_FALSE(log_no_flush());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        now_ms = c.steps[i].ms;
        EXPECT_EQ(dot_progress_show(c.steps[i].bytes, c.expected, PROGRESS_UPDATE), c.steps[i].drew)
            << "step " << i;
        EXPECT_FALSE(log_no_flush()) << "step " << i;
    }
    now_ms = c.finish_ms;
    EXPECT_EQ(dot_progress_show(0, c.expected, PROGRESS_FINISH), 0);
    std::string text = log.text();
    if (c.suffix_only) {
        ASSERT_GE(text.size(), c.golden.size());
        EXPECT_EQ(text.substr(text.size() - c.golden.size()), c.golden);
    } else {
        EXPECT_EQ(text, c.golden);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DotDisplay, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DotDisplayStart, ReturnsOneOnlyWhenItDrewCommas) {
    vrelt_test::log_capture log;
    options_set_defaults();
    options_settable().verbose = 1;
    EXPECT_EQ(dot_progress_show(0, 0, PROGRESS_START), 0);
    EXPECT_EQ(dot_progress_show(1023, 0, PROGRESS_START), 0);
    EXPECT_EQ(dot_progress_show(1024, 0, PROGRESS_START), 1);
    EXPECT_EQ(dot_progress_show(51200, 0, PROGRESS_START), 0); // a whole line: skipped
    EXPECT_EQ(log.text(), "\n    0K\n    0K\n    0K ,\n          [ skipping 50K ]\n   50K");
}

TEST(DotDisplayStart, AnUnfinishedTransferIsForgotten) {
    vrelt_test::log_capture log;
    options_set_defaults();
    options_settable().verbose = 1;
    dot_progress_show(0, 0, PROGRESS_START);
    dot_progress_show(3000, 0, PROGRESS_UPDATE); // 2 dots, 952 pending, no finish
    log.take();
    dot_progress_show(0, 0, PROGRESS_START);
    dot_progress_show(1000, 0, PROGRESS_UPDATE);
    dot_progress_set_clock([] { return int64_t{1000}; });
    dot_progress_show(0, 0, PROGRESS_FINISH);
    dot_progress_set_clock({});
    EXPECT_EQ(log.take(), "\n    0K" + blanks(55) + " @1000.00 B/s\n\n");
}

// A log stream that counts the writes reaching it: unbuffered, every log call is
// one write.
struct counted_stream {
    std::vector<std::string> writes;

    FILE* open() {
        cookie_io_functions_t io{};
        io.write = [](void* self, const char* data, size_t size) -> ssize_t {
            static_cast<counted_stream*>(self)->writes.emplace_back(data, size);
            return static_cast<ssize_t>(size);
        };
        FILE* f = fopencookie(this, "w", io);
        std::setvbuf(f, nullptr, _IONBF, 0);
        return f;
    }
};

TEST(DotDisplayLog, OneChunkIsOneTextEvenWithADotPerByte) {
    options_set_defaults();
    options_settable().verbose = 1;
    options_settable().dotbytes = 1;
    counted_stream counter;
    log_open_stream(counter.open(), false);
    dot_progress_show(0, 8192, PROGRESS_START);
    counter.writes.clear();
    EXPECT_EQ(dot_progress_show(8192, 8192, PROGRESS_UPDATE), 1);
    ASSERT_EQ(counter.writes.size(), 1u);
    const std::string& text = counter.writes[0];
    // 163 lines (each rate has one '.') and 42 dots of the next.
    EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 8192 + 163);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 163);
    EXPECT_EQ(text.substr(0, default_line.size() + 4), default_line + "  0%");
    const std::string tail = "\n    7K .......... .......... .......... .......... ..";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    log_close();
}

TEST(DotDisplayLog, PercentagePrint) {
    vrelt_test::log_capture log;
    options_set_defaults();
    options_settable().verbose = 1;
    percentage_print(5, 10);
    percentage_print(10, 10);
    percentage_print(std::numeric_limits<int64_t>::max(), 3 * gib);
    percentage_print(7, 0);
    EXPECT_EQ(log.text(), " 50%100%286331153066%");
}

// ---------------------------------------------------------------- the body copy

struct copy_case {
    const char* name;
    int64_t restart;
    size_t buffered; // of the body, already in the read buffer
    size_t body;     // bytes of this transfer
    bool length_known;
};

// The display text of a transfer shown in chunks of `chunk` bytes, as a copy
// reading that much at a time would show it.
std::string shown_in_chunks(const copy_case& c, int64_t expected, size_t chunk) {
    vrelt_test::log_capture log;
    dot_progress_show(c.restart, expected, PROGRESS_START);
    size_t done = 0;
    if (c.buffered > 0) {
        dot_progress_show(static_cast<int64_t>(c.buffered), expected, PROGRESS_UPDATE);
        done = c.buffered;
    }
    for (; done < c.body; done += chunk)
        dot_progress_show(static_cast<int64_t>(std::min(chunk, c.body - done)), expected,
                          PROGRESS_UPDATE);
    dot_progress_show(0, expected, PROGRESS_FINISH);
    return log.text();
}

// The copy reads up to body_read_size at a time and leaves the file to its
// stream buffer: the dot lines are still the bytes that 8 KiB chunks draw, and
// the file is whole.
TEST(DotBodyCopy, DrawsTheLinesOfSmallChunksAndWritesTheWholeBody) {
    options_set_defaults();
    options_settable().verbose = 1;
    options_settable().timeout = 5;
    dot_progress_set_clock([] { return int64_t{500}; });
    const copy_case cases[] = {
        {"whole body with a length", 0, 0, 700000, true},
        {"continued, part of it in the read buffer", 60000, 3000, 500000, true},
        {"no length", 0, 0, 333333, false},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = vrelt_test::random_bytes(c.body, 7);
        const int64_t expected = c.length_known ? c.restart + static_cast<int64_t>(c.body) : 0;
        const std::string golden = shown_in_chunks(c, expected, 8192);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread peer([&] {
            const char* at = body.data() + c.buffered;
            size_t left = body.size() - c.buffered;
            while (left > 0) {
                ssize_t n = write(sv[1], at, left);
                if (n <= 0)
                    break;
                at += n;
                left -= static_cast<size_t>(n);
            }
            close(sv[1]);
        });
        read_buffer rb;
        read_buffer_init(rb, sv[0]);
        std::copy_n(body.data(), c.buffered, rb.data.data());
        rb.left = static_cast<int64_t>(c.buffered);
        FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        int64_t len = 0;
        vrelt_test::log_capture log;
        const int result = body_to_file(sv[0], out, &len, c.restart, expected, &rb, 0);
        peer.join();
        close(sv[0]);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(len, c.restart + static_cast<int64_t>(c.body));
        EXPECT_EQ(log.text(), golden);
        EXPECT_EQ(vrelt_test::stream_text(out), body);
        std::fclose(out);
    }
    dot_progress_set_clock({});
}

} // namespace
