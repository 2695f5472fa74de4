// The retrieval driver: the body copy over a socket pair, the small transfer helpers,
// and retrieve_url against fake protocol clients (redirections, proxies, counting,
// hidden passwords).
#include "retr.h"

#include "fixture_http.h"
#include "fixture_net.h"
#include "host.h"
#include "http.h"
#include "log.h"
#include "log_capture.h"
#include "main.h"
#include "options.h"
#include "run-state.h"
#include "process.h"
#include "rbuf.h"
#include "test_data.h"
#include "url.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

using vrelt_test::log_capture;
using vrelt_test::stream_text;
using vrelt_test::unique_fd;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

std::string pattern(std::size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i % 23);
    return s;
}

// A stream that refuses every byte, unbuffered so that fwrite sees it at once.
FILE* refusing_stream() {
    cookie_io_functions_t io{};
    io.write = [](void*, const char*, size_t) -> ssize_t { return 0; };
    FILE* f = fopencookie(nullptr, "w", io);
    if (f)
        setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// ---------------------------------------------------------------- body copy

struct body_case {
    const char* name;
    std::string buffered;  // already in the read buffer
    bool buffer_on_socket; // the buffer reads the data socket (not a control connection)
    std::string sent;      // what the peer wrote before the copy
    bool peer_closes;
    int64_t restval;
    int64_t expected;
    int use_expected;
    bool refuse_writes;
    int want_result;
    int64_t want_len;
    std::string want_file;
    std::string want_unread;      // still waiting on the socket afterwards
    int64_t want_buffer_left = 0; // still in the read buffer afterwards
};

void PrintTo(const body_case& c, std::ostream* os) {
    *os << c.name;
}

class BodyToFileTest : public ::testing::TestWithParam<body_case> {
  protected:
    void SetUp() override {
        opt.verbose = 1;
        opt.quiet = 0;
        opt.timeout = 2;
    }
    log_capture log;
};

TEST_P(BodyToFileTest, Copies) {
    const body_case& c = GetParam();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    unique_fd ours(sv[0]), peer(sv[1]);
    ASSERT_EQ(write(peer.get(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.peer_closes)
        peer.reset();

    read_buffer rb;
    read_buffer_init(rb, c.buffer_on_socket ? ours.get() : 12345);
    std::memcpy(rb.data.data(), c.buffered.data(), c.buffered.size());
    rb.left = static_cast<int64_t>(c.buffered.size());

    FILE* out = c.refuse_writes ? refusing_stream() : std::tmpfile();
    ASSERT_NE(out, nullptr);
    int64_t len = -1;
    int result = body_to_file(ours.get(), out, &len, c.restval, c.expected, &rb, c.use_expected);
    EXPECT_EQ(result, c.want_result);
    EXPECT_EQ(len, c.want_len);
    if (!c.refuse_writes) {
        EXPECT_EQ(stream_text(out), c.want_file);
    }
    std::fclose(out);
    EXPECT_EQ(rb.left, c.want_buffer_left);

    std::string unread(65536, '\0');
    ssize_t n = recv(ours.get(), unread.data(), unread.size(), MSG_DONTWAIT);
    unread.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(unread, c.want_unread);
}

const std::string body300 = pattern(300);
const std::string body10000 = pattern(10000, 'A');
const std::string body_full_1808 = pattern(static_cast<std::size_t>(body_read_size) + 1808, 'B');

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyToFileTest,
    ::testing::Values(
        // Keep-alive: the whole body is buffered; the next response stays on the socket.
        body_case{"BufferedBodyNeedsNoRead", body300, true, "NEXT", false, 0, 300, 1, false, 0, 300,
                  body300, "NEXT"},
        // Bytes after the body in the buffer belong to the next response.
        body_case{"DrainStopsAtExpectedLength", "hello worldJUNK", true, "", false, 0, 11, 1, false,
                  0, 11, "hello world", "", 4},
        body_case{"BufferedStartThenSocket", body300.substr(0, 100), true, body300.substr(100),
                  false, 0, 300, 1, false, 200, 300, body300, ""},
        // One read of 10000: it asks for no more than is missing.
        body_case{"StopsAtExpectedLength", "", true, body10000 + "EXTRA", false, 0, 10000, 1, false,
                  10000, 10000, body10000, "EXTRA"},
        // A full read, then 1808: the second read asks for no more than is missing.
        body_case{"StopsAtExpectedLengthAfterAFullRead", "", true, body_full_1808 + "EXTRA", false,
                  0, body_read_size + 1808, 1, false, 1808, body_read_size + 1808, body_full_1808,
                  "EXTRA"},
        body_case{"ReadsUntilCloseWithoutStop", "", true, body300, true, 0, 100, 0, false, 0, 300,
                  body300, ""},
        body_case{"RestartOffsetIsCounted", "", true, body300.substr(0, 100), true, 5000, 0, 0,
                  false, 0, 5100, body300.substr(0, 100), ""},
        body_case{"RestartOffsetAlreadyComplete", "", true, "NEXT", false, 300, 300, 1, false, 0,
                  300, "", "NEXT"},
        // An FTP control connection's buffer is not part of the data.
        body_case{"OtherConnectionsBufferIsLeftAlone", "226 Done\r\n", false, body300.substr(0, 50),
                  true, 0, 50, 0, false, 0, 50, body300.substr(0, 50), "", 10},
        body_case{"ShortWriteOfReadBytes", "", true, body300, true, 0, 300, 1, true, -2, 0, "", ""},
        body_case{"ShortWriteWhileDraining", "abc", true, "NEXT", false, 7, 10, 1, true, -2, 7, "",
                  "NEXT"}),
    [](const ::testing::TestParamInfo<body_case>& info) { return std::string(info.param.name); });

TEST(BodyToFileDisplay, StartsUpdatesAndFinishesTheDisplay) {
    opt.verbose = 1;
    opt.timeout = 2;
    log_capture log;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    unique_fd ours(sv[0]), peer(sv[1]);
    read_buffer rb;
    read_buffer_init(rb, ours.get());
    std::memcpy(rb.data.data(), body300.data(), 100);
    rb.left = 100;
    FILE* out = std::tmpfile();
    int64_t len = 0;
    EXPECT_EQ(body_to_file(ours.get(), out, &len, 2000, 2100, &rb, 1), 0);
    std::fclose(out);
    // The buffered chunk is shown without a rate; the restart offset is counted.
    EXPECT_EQ(log.take(), "\n [ skipping (  1.95K) ]"
                          "\r  2.05K (  1.95K) done at   n/a B/s (av:   n/a B/s), 00:00:00 100%"
                          "\n\n");
    opt.verbose = 0;
    rb.left = 100;
    out = std::tmpfile();
    EXPECT_EQ(body_to_file(ours.get(), out, &len, 0, 100, &rb, 1), 0);
    std::fclose(out);
    EXPECT_EQ(log.take(), "");
}

struct final_line_case {
    const char* name;
    int64_t expected;
    int use_expected;
    std::string line_end; // how the one line of the transfer ends
};

// A transfer far shorter than a fifth of a second gets no throttled update:
// its end is drawn once, with every byte (and 100% when the length was known).
TEST(BodyToFileDisplay, ShortTransferShowsItsFinalLineOnce) {
    opt.verbose = 1;
    opt.timeout = 2;
    const final_line_case cases[] = {
        {"length known, read to its end", 300, 1, ", 00:00:00 100%\n\n"},
        {"length known, read to the close", 300, 0, ", 00:00:00 100%\n\n"},
        {"length unknown", 0, 0, ", 00:00:00\n\n"},
    };
    for (const final_line_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        unique_fd ours(sv[0]), peer(sv[1]);
        ASSERT_EQ(write(peer.get(), body300.data(), 300), 300);
        peer.reset();
        read_buffer rb;
        read_buffer_init(rb, ours.get());
        FILE* out = std::tmpfile();
        int64_t len = 0;
        EXPECT_GE(body_to_file(ours.get(), out, &len, 0, c.expected, &rb, c.use_expected), 0);
        EXPECT_EQ(len, 300);
        EXPECT_EQ(stream_text(out), body300);
        std::fclose(out);
        const std::string text = log.take();
        const std::string head = "\n [ Starting transfer ]\r   300B  done at ";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_EQ(text.find('\r'), text.rfind('\r')) << text; // one line
        ASSERT_GE(text.size(), c.line_end.size()) << text;
        EXPECT_EQ(text.substr(text.size() - c.line_end.size()), c.line_end) << text;
        EXPECT_EQ(text.find("()"), std::string::npos) << text;
    }
    opt.verbose = 0;
}

TEST(BodyToFileErrors, ReadErrorGivesMinusOneWithErrnoKept) {
    opt.verbose = 1; // the display's closing lines must not disturb errno
    opt.timeout = 2;
    log_capture log;
    // Reading a directory fails at once with EISDIR.
    unique_fd dir(open("/", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir);
    read_buffer rb;
    read_buffer_init(rb, dir.get());
    FILE* out = std::tmpfile();
    int64_t len = -1;
    errno = 0;
    EXPECT_EQ(body_to_file(dir.get(), out, &len, 42, 0, &rb, 0), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(len, 42);
    std::fclose(out);
}

TEST(BodyToFileErrors, SilentPeerTimesOut) {
    opt.verbose = 0;
    opt.timeout = 1;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    unique_fd ours(sv[0]), peer(sv[1]);
    ASSERT_EQ(write(peer.get(), "abc", 3), 3);
    read_buffer rb;
    read_buffer_init(rb, ours.get());
    FILE* out = std::tmpfile();
    int64_t len = 0;
    EXPECT_EQ(body_to_file(ours.get(), out, &len, 0, 100, &rb, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(stream_text(out), "abc");
    std::fclose(out);
    opt.timeout = 900;
}

// ---------------------------------------------------------------- small helpers

TEST(RateText, UnitsAndForms) {
    const int64_t gib = int64_t{1} << 30;
    struct {
        int64_t bytes, ms;
        int pad;
        const char* text;
    } cases[] = {
        {0, 0, 0, "0.00 B/s"},
        {1023, 1000, 0, "1023.00 B/s"},
        {1024, 1000, 0, "1.00 KB/s"},
        {1048576, 1000, 0, "1.00 MB/s"},
        {1000, 0, 0, "976.56 KB/s"}, // 0 ms counts as 1 ms
        {gib, 1000, 0, "1.00 GB/s"},
        {5 * gib, 1000, 0, "5.00 GB/s"},
        {3 * gib, 3000, 0, "1.00 GB/s"}, // byte counts far over 2 GiB
        {std::numeric_limits<int64_t>::max(), 1, 0, "8589934592000.00 GB/s"},
        {1024, 1000, 1, "   1.00 KB/s"},
        {0, 0, 1, "   0.00 B/s"},
        {512, 1000, 1, " 512.00 B/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rate_text(c.bytes, c.ms, c.pad), c.text) << c.bytes << " in " << c.ms;
}

TEST(RetryMessage, SaysWhetherAnotherTryFollows) {
    opt.verbose = 1;
    log_capture log;
    retry_message(3, 3);
    retry_message(2, 3);
    retry_message(3, 0);
    EXPECT_EQ(log.text(), "Giving up.\n\nRetrying.\n\nRetrying.\n\n");
}

TEST(Quota, ExceededOnlyStrictlyAbove) {
    const int64_t gib = int64_t{1} << 30;
    struct {
        int64_t quota;
        uint64_t downloaded;
        int overflow;
        int exceeded;
    } cases[] = {
        {0, 1000000, 0, 0},           {1000, 1000, 0, 0},
        {1000, 1001, 0, 1},           {5 * gib, 5 * gib, 0, 0},
        {5 * gib, 5 * gib + 1, 0, 1}, {1000, std::numeric_limits<uint64_t>::max(), 1, 0},
    };
    for (const auto& c : cases) {
        opt.quota = c.quota;
        run.downloaded = c.downloaded;
        run.downloaded_overflow = c.overflow;
        EXPECT_EQ(quota_exceeded(), c.exceeded) << c.quota << " " << c.downloaded;
    }
    opt.quota = 0;
    run.downloaded = 0;
    run.downloaded_overflow = 0;
}

TEST(DownloadedAdd, SaturatesInsteadOfWrapping) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    run.downloaded = 0;
    run.downloaded_overflow = 0;
    downloaded_add(uint64_t{5} << 32); // more than 32 bits at once
    EXPECT_EQ(run.downloaded, uint64_t{5} << 32);
    run.downloaded = max - 10;
    downloaded_add(10);
    EXPECT_EQ(run.downloaded, max);
    EXPECT_EQ(run.downloaded_overflow, 0);
    run.downloaded = max - 10;
    downloaded_add(11);
    EXPECT_EQ(run.downloaded, max);
    EXPECT_EQ(run.downloaded_overflow, 1);
    downloaded_add(1);
    EXPECT_EQ(run.downloaded, max);
    run.downloaded = 0;
    run.downloaded_overflow = 0;
}

TEST(WaitBetweenRetrievals, Schedule) {
    std::vector<int> slept;
    retr_set_sleeper([&](int s) { slept.push_back(s); });
    opt.wait = 2;
    opt.waitretry = 10;
    // The very first try of the run never waits.
    wait_between_retrievals(1);
    EXPECT_TRUE(slept.empty());
    // A later first try waits `wait`; retries 1, 2, ... up to `waitretry`.
    for (int count = 1; count <= 12; ++count)
        wait_between_retrievals(count);
    EXPECT_EQ(slept, (std::vector<int>{2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10}));

    slept.clear();
    opt.waitretry = 0;
    for (int count = 1; count <= 3; ++count)
        wait_between_retrievals(count);
    EXPECT_EQ(slept, (std::vector<int>{2, 2, 2}));

    slept.clear();
    opt.wait = 0;
    for (int count = 1; count <= 3; ++count)
        wait_between_retrievals(count);
    EXPECT_TRUE(slept.empty());

    // The real sleep sleeps its full time although a signal interrupts it.
    retr_set_sleeper({});
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the sleep sees EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval tv{};
    tv.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &tv, nullptr);
    opt.wait = 1;
    auto start = std::chrono::steady_clock::now();
    wait_between_retrievals(1);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(990));
    sigaction(SIGALRM, &old, nullptr);
    opt.wait = 0;
}

// ---------------------------------------------------------------- the per-document toolkit

class ToolkitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = opt;
        saved_run_ = run;
        opt.verbose = 1;
        opt.quiet = 0;
        opt.outputdocument.reset();
        run.output_document_stream = nullptr;
        run.output_document_is_file = false;
        opt.noclobber = 0;
        opt.backups = 0;
        opt.backupconverted = 0;
        opt.debug = 0;
    }
    void TearDown() override {
        opt = saved_;
        run = saved_run_;
    }
    option_record saved_;
    run_state saved_run_;
    scoped_work_dir dir_;
    log_capture log;
};

struct saved_case {
    const char* name;
    int64_t expected;
    std::string_view label;
    std::string verbose_line;
    std::string terse_line;
};

TEST_F(ToolkitTest, SavedReportLines) {
    const saved_case cases[] = {
        {"length known", 5, "URL:", "T (R) - `f' saved [5/5]\n\n",
         "T URL:http://h/f [5/5] -> \"f\" [2]\n"},
        {"length unknown", -1, "URL:", "T (R) - `f' saved [5]\n\n",
         "T URL:http://h/f [5] -> \"f\" [2]\n"},
        {"past the length given", 4, "URL:", "T (R) - `f' saved [5/4]\n\n",
         "T URL:http://h/f [5/4] -> \"f\" [2]\n"},
        {"another label", -1, "URL: ", "T (R) - `f' saved [5]\n\n",
         "T URL: http://h/f [5] -> \"f\" [2]\n"},
    };
    for (const saved_case& c : cases) {
        SCOPED_TRACE(c.name);
        saved_report report{"T", "R", "f", "http://h/f", 5, c.expected, 2, c.label};
        opt.verbose = 1;
        report_saved(report);
        EXPECT_EQ(log.take(), c.verbose_line);
        opt.verbose = 0;
        report_saved(report);
        EXPECT_EQ(log.take(), c.terse_line);
    }
}

struct try_failed_case {
    int count, tries;
    bool verbose;
    bool another;
    std::string line; // what follows the time, empty: nothing at all
};

TEST_F(ToolkitTest, FailedTryRetriesOrGivesUpWithOneNonVerboseLine) {
    const try_failed_case cases[] = {
        {1, 2, false, true, ""},
        {2, 2, false, false, " URL:http://h/f: Connection closed at byte 5. Giving up.\n"},
        {7, 0, false, true, ""},
        {2, 2, true, false, ""},
    };
    for (const try_failed_case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " of " + std::to_string(c.tries));
        opt.verbose = c.verbose;
        EXPECT_EQ(try_failed(c.count, c.tries, "http://h/f", "Connection closed at byte 5"),
                  c.another);
        std::string text = log.take();
        if (c.verbose) {
            EXPECT_EQ(text, c.another ? "Retrying.\n\n" : "Giving up.\n\n");
        } else if (c.line.empty()) {
            EXPECT_EQ(text, "");
        } else {
            ASSERT_GT(text.size(), c.line.size());
            EXPECT_EQ(text.substr(text.size() - c.line.size()), c.line);
            EXPECT_EQ(text.find('\n'), text.size() - 1);
        }
    }
    opt.verbose = 0;
    EXPECT_FALSE(try_failed(1, 1, "ftp://h/f", "x", "URL: "));
    EXPECT_NE(log.take().find(" URL: ftp://h/f: x. Giving up.\n"), std::string::npos);
}

TEST_F(ToolkitTest, NoClobberSkipsOnlyExistingFilesWithTheOption) {
    dir_.write("there", "x");
    EXPECT_FALSE(no_clobber_skips("there", "File `%s' here.\n"));
    opt.noclobber = 1;
    EXPECT_FALSE(no_clobber_skips("missing", "File `%s' here.\n"));
    EXPECT_TRUE(no_clobber_skips("there", "File `%s' here.\n"));
    EXPECT_EQ(log.text(), "File `there' here.\n");
}

TEST_F(ToolkitTest, AnnounceMarksRetries) {
    announce_try("T", "http://h/", 1, "f");
    announce_try("T", "http://h/", 10, "f");
    opt.verbose = 0;
    announce_try("T", "http://h/", 2, "f");
    EXPECT_EQ(log.text(), "--T--  http://h/\n           => `f'\n"
                          "--T--  http://h/\n  (try:10) => `f'\n");
}

TEST_F(ToolkitTest, DestinationOfALocalFile) {
    document_destination d;
    ASSERT_EQ(d.open("a/b/f", 0), RC_OK);
    std::fputs("new", d.stream());
    EXPECT_TRUE(d.close());
    EXPECT_EQ(dir_.read("a/b/f"), "new");

    // Continued: appended, no backup; rewritten: the old copy rotated first.
    opt.backups = 1;
    ASSERT_EQ(d.open("a/b/f", 3), RC_OK);
    std::fputs("+more", d.stream());
    EXPECT_TRUE(d.close());
    EXPECT_EQ(dir_.read("a/b/f"), "new+more");
    EXPECT_FALSE(dir_.read("a/b/f.1"));
    ASSERT_EQ(d.open("a/b/f", 0), RC_OK);
    EXPECT_TRUE(d.close());
    EXPECT_EQ(dir_.read("a/b/f"), "");
    EXPECT_EQ(dir_.read("a/b/f.1"), "new+more");
    EXPECT_TRUE(d.close()); // a second close does nothing
}

// An update writes beside the saved copy, which the new copy replaces only
// when committed, and only while a regular file stands at the name; whatever
// the ending, nothing else is left in the directory.
TEST_F(ToolkitTest, UpdateReplacesTheSavedCopyOnlyWhenCommitted) {
    enum class meanwhile { nothing, link, directory };
    struct update_case {
        const char* name;
        bool commit;
        meanwhile put;
        bool backups;
        std::optional<std::string> after; // f's content; none: what was put there stays
        int error;                        // of a commit that fails
        std::vector<std::string> names;   // in the directory after
    } const cases[] = {
        {"committed", true, meanwhile::nothing, false, "new", 0, {"f"}},
        {"committed with backups", true, meanwhile::nothing, true, "new", 0, {"f", "f.1"}},
        {"never committed", false, meanwhile::nothing, false, "old", 0, {"f"}},
        {"a link put at the name", true, meanwhile::link, false, std::nullopt, ELOOP, {"f"}},
        {"a directory put at the name",
         true,
         meanwhile::directory,
         false,
         std::nullopt,
         EISDIR,
         {"f"}},
    };
    opt.timestamping = 1;
    for (const update_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.file("d"));
        ASSERT_EQ(mkdir("d", 0700), 0);
        dir_.write("d/f", "old");
        ASSERT_EQ(chmod("d/f", 0640), 0);
        opt.backups = c.backups;
        {
            document_destination d;
            ASSERT_EQ(d.open("d/f", 0), RC_OK);
            EXPECT_TRUE(d.replacing());
            std::fputs("new", d.stream());
            EXPECT_TRUE(d.close());
            EXPECT_EQ(dir_.read("d/f"), "old");
            const std::vector<std::string> writing = vrelt_test::directory_names("d");
            ASSERT_EQ(writing.size(), 2u);
            EXPECT_TRUE(writing[0].starts_with(".vrelt-update-")) << writing[0];
            if (c.put != meanwhile::nothing) {
                ASSERT_EQ(unlink("d/f"), 0);
                ASSERT_EQ(
                    c.put == meanwhile::link ? symlink("elsewhere", "d/f") : mkdir("d/f", 0700), 0);
            }
            if (c.commit) {
                EXPECT_EQ(d.commit(), c.error == 0);
                EXPECT_EQ(d.os_error(), c.error);
                EXPECT_FALSE(d.replacing());
            }
        }
        EXPECT_EQ(vrelt_test::directory_names("d"), c.names);
        struct stat st;
        ASSERT_EQ(lstat("d/f", &st), 0);
        if (c.after) {
            EXPECT_EQ(dir_.read("d/f"), *c.after);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        } else {
            EXPECT_EQ(c.put == meanwhile::link ? S_ISLNK(st.st_mode) : S_ISDIR(st.st_mode), true);
        }
        if (c.backups) {
            EXPECT_EQ(dir_.read("d/f.1"), "old");
        }
    }
}

// Only an update of a file that is there, from its start, replaces it; every
// other document is written in place, and commit has nothing to do.
TEST_F(ToolkitTest, OtherDocumentsAreWrittenInPlace) {
    struct in_place_case {
        const char* name;
        bool timestamping;
        int64_t offset;
        bool exists;
        std::string after;
    } const cases[] = {
        {"without time-stamping", false, 0, true, "new"},
        {"continued", true, 3, true, "oldnew"},
        {"a new file", true, 0, false, "new"},
    };
    for (const in_place_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove("f");
        if (c.exists)
            dir_.write("f", "old");
        opt.timestamping = c.timestamping;
        document_destination d;
        ASSERT_EQ(d.open("f", c.offset), RC_OK);
        EXPECT_FALSE(d.replacing());
        std::fputs("new", d.stream());
        EXPECT_TRUE(d.commit());
        EXPECT_EQ(dir_.read("f"), c.after);
        EXPECT_EQ(vrelt_test::directory_names("."), std::vector<std::string>{"f"});
    }
}

TEST_F(ToolkitTest, DestinationThatCannotBeOpened) {
    ASSERT_EQ(mkdir("taken", 0700), 0);
    document_destination d;
    EXPECT_EQ(d.open("taken", 0), RC_FILE_OPEN_ERROR);
    EXPECT_EQ(d.os_error(), EISDIR);
    EXPECT_EQ(d.stream(), nullptr);
    EXPECT_EQ(log.text(), "taken: Is a directory\n");
}

// A document below a name that is a file (a page saved earlier, answered
// again as a directory by a path-info server) fails to open; the file stays,
// and no backup is rotated for the document.
TEST_F(ToolkitTest, DestinationBelowAFileFailsAndKeepsTheFile) {
    ASSERT_EQ(mkdir("h", 0700), 0);
    dir_.write("h/pi.html", "page");
    opt.backups = 1;
    document_destination d;
    EXPECT_EQ(d.open("h/pi.html/index.html", 0), RC_FILE_OPEN_ERROR);
    EXPECT_EQ(d.os_error(), ENOTDIR);
    EXPECT_EQ(d.stream(), nullptr);
    EXPECT_EQ(dir_.read("h/pi.html"), "page");
    EXPECT_FALSE(dir_.read("h/pi.html.1"));
    EXPECT_EQ(log.text(), "h/pi.html: Not a directory\n");
}

TEST_F(ToolkitTest, WriteFailureNamesTheDocument) {
    write_failure_report("h/pi.html/index.html", ENOTDIR);
    opt.verbose = 0;
    write_failure_report("out", ENOSPC);
    EXPECT_EQ(log.text(), "\nCannot write to `h/pi.html/index.html' (Not a directory).\n"
                          "Cannot write to `out' (No space left on device).\n");
}

// The output document holds "left over" and then this run's first try; a
// second try from scratch goes back to where the run's output began, never
// before it; after the first finished retrieval every document is appended.
TEST_F(ToolkitTest, OutputDocumentRewoundToWhereTheRunsOutputBegan) {
    const struct {
        const char* name;
        std::optional<int64_t> start;
        const char* expected;
    } cases[] = {
        {"the run opened it", 0, "againtwo"},
        {"a shared output that held a heading", 9, "left overagaintwo"},
        {"a stream that cannot seek", std::nullopt, "left overfirstagaintwo"},
    };
    const int count = retrieval_count;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FILE* doc = std::fopen("doc", "w+b");
        ASSERT_NE(doc, nullptr);
        std::fputs("left over", doc);
        run.output_document_stream = doc;
        run.output_document_start = c.start;
        retrieval_count = 0;
        for (const char* attempt : {"first", "again"}) {
            document_destination d;
            ASSERT_EQ(d.open("ignored", 0), RC_OK);
            EXPECT_EQ(d.stream(), doc);
            std::fputs(attempt, d.stream());
            EXPECT_TRUE(d.close());
        }
        retrieval_count = 1;
        {
            document_destination d;
            ASSERT_EQ(d.open("ignored", 0), RC_OK);
            std::fputs("two", d.stream());
            EXPECT_TRUE(d.close());
        }
        EXPECT_EQ(stream_text(doc), c.expected);
        std::fclose(doc);
    }
    retrieval_count = count;
    EXPECT_FALSE(dir_.read("ignored"));
}

TEST_F(ToolkitTest, TimeStampComparison) {
    struct {
        time_t remote, local;
        int bits;
        bool newer;
    } const cases[] = {
        {100, 99, 64, true}, {99, 99, 64, false}, {98, 99, 64, false},
        {-1, 99, 64, true},  {-1, 99, 32, true},  {0x100000063, 99, 32, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(timestamp_newer(c.remote, c.local, c.bits), c.newer)
            << c.remote << " " << c.local << " " << c.bits;
}

// Time-stamping compares with the backup that conversion made of the page
// (with backups of converted pages on), where it is, else with the page.
TEST_F(ToolkitTest, TimeStampLocalCopy) {
    EXPECT_FALSE(timestamp_local_copy("f", backup_lookup::as_named));
    dir_.write("f", "abc");
    dir_.write("f.orig", "ab");
    dir_.write("p.html", "converted");
    dir_.write("p.orig", "p");
    dir_.write("p.html.orig", "not ours");
    dir_.write("q.html", "converted");
    struct copy_case {
        const char* file;
        backup_lookup backup;
        bool backups_on;
        const char* looked_at;
        int64_t size;
    } const cases[] = {
        {"f", backup_lookup::as_named, false, "f", 3},
        {"f", backup_lookup::as_named, true, "f.orig", 2},
        {"f", backup_lookup::none, true, "f", 3},
        {"p.html", backup_lookup::html_added, true, "p.orig", 1},
        {"p.html", backup_lookup::as_named, true, "p.html.orig", 8},
        {"p.html", backup_lookup::html_added, false, "p.html", 9},
        {"q.html", backup_lookup::html_added, true, "q.html", 9}, // no backup yet
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.looked_at);
        opt.backupconverted = c.backups_on;
        std::optional<local_copy> copy = timestamp_local_copy(c.file, c.backup);
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->name, c.looked_at);
        EXPECT_EQ(copy->size, c.size);
    }
}

TEST_F(ToolkitTest, DownloadRecordCountsAndNotes) {
    const int files = run.downloaded_files;
    const uint64_t bytes = run.downloaded;
    download_record(DOWNLOADED_HTML_EXTENSION, "toolkit-noted.html", 7);
    EXPECT_EQ(run.downloaded_files, files + 1);
    EXPECT_EQ(run.downloaded, bytes + 7);
    EXPECT_EQ(downloaded_file_note(DOWNLOADED_LOOKUP, "toolkit-noted.html"),
              DOWNLOADED_HTML_EXTENSION);
}

TEST_F(ToolkitTest, DeleteAfterRemovesOnlyWhatThisRunSavedAndReports) {
    dir_.write("f", "x");
    dir_.write("users-own", "x");
    downloaded_file_note(DOWNLOADED_NORMALLY, "f");
    opt.debug = 1;
    delete_after_remove("users-own", "here");
    EXPECT_EQ(dir_.read("users-own"), "x");
    delete_after_remove("f", "here");
    EXPECT_FALSE(dir_.read("f"));
    opt.debug = 0;
    delete_after_remove("f", "here");
    EXPECT_EQ(log.text(), "Removing file due to --delete-after in here():\n"
                          "Removing f.\n"
                          "Removing f.\n"
                          "unlink: No such file or directory\n");
}

// ---------------------------------------------------------------- retrieval of one URL

struct scripted {
    status_code result = RC_RETRIEVAL_OK;
    std::string location;
    std::optional<std::string> local;
    int flags = DOC_RETRIEVED;
};

scripted redirect(std::string location) {
    scripted s;
    s.result = RC_NEW_LOCATION;
    s.location = std::move(location);
    return s;
}

scripted done(std::optional<std::string> local, int flags = DOC_RETRIEVED,
              status_code result = RC_RETRIEVAL_OK) {
    scripted s;
    s.result = result;
    s.local = std::move(local);
    s.flags = flags;
    return s;
}

struct request_seen {
    std::string connected; // the record connected to
    std::string document;  // the record of the document
    std::optional<std::string> referer;
    bool recursive;    // what the request said of recursion
    bool on_user_site; // what it said of the login settings
};

class RetrieveUrlTest : public ::testing::Test {
  protected:
    // No proxies, no recursion, no referer: what the tests here set themselves.
    static void clear_settings() {
        opt.httpproxy.reset();
        opt.httpsproxy.reset();
        opt.ftpproxy.reset();
        opt.noproxy.clear();
        opt.recursive = 0;
        opt.referer.reset();
    }
    void SetUp() override {
        for (const char* var : {"http_proxy", "https_proxy", "ftp_proxy", "no_proxy"})
            unsetenv(var);
        opt.verbose = 1;
        opt.quiet = 0;
        opt.useproxy = 1;
        clear_settings();
        protocol_clients& c = retrieve_url_clients();
        c.http = [this](const retrieval_request& r) { return serve(http_script, http_seen, r); };
        c.ftp = [this](const retrieval_request& r) { return serve(ftp_script, ftp_seen, r); };
        c.registrar = [this](const std::string& url, const std::string& file, int flags) {
            registered.push_back(url + " " + file + ((flags & DOC_HTML) ? " html" : ""));
        };
        count_before = retrieval_count;
    }
    void TearDown() override {
        retrieve_url_clients_reset();
        clear_settings();
        run.user_sites.clear();
    }

    retrieval_result serve(std::map<std::string, scripted>& script, std::vector<request_seen>& seen,
                           const retrieval_request& request) {
        const url_record& u = *request.url;
        const url_record& doc = u.proxied ? *u.proxied : u;
        seen.push_back({u.url, doc.url, request.referer, request.recursive, request.on_user_site});
        retrieval_result result;
        auto it = script.find(doc.url);
        if (it == script.end()) {
            ADD_FAILURE() << "unexpected request for " << doc.url;
            result.status = RC_UNEXPECTED_RESPONSE;
            return result;
        }
        result.status = it->second.result;
        result.url = it->second.location;
        result.local_file = it->second.local;
        result.flags = it->second.flags;
        return result;
    }

    status_code retrieve(std::string_view url, std::string_view ref = {}) {
        retrieval_result result = retrieve_url(url, ref);
        file = result.local_file.value_or("");
        final_url = result.url;
        flags = result.flags;
        return result.status;
    }

    int counted() const { return retrieval_count - count_before; }

    std::vector<std::string> documents(const std::vector<request_seen>& seen) const {
        std::vector<std::string> out;
        for (const request_seen& r : seen)
            out.push_back(r.document);
        return out;
    }

    log_capture log;
    std::map<std::string, scripted> http_script, ftp_script;
    std::vector<request_seen> http_seen, ftp_seen;
    std::vector<std::string> registered; // "url file [html]" for link conversion
    std::string file, final_url;
    int flags = 0;
    int count_before = 0;
};

TEST_F(RetrieveUrlTest, DirectRetrievalHandsBackTheTextAsGiven) {
    http_script["http://example.com/x"] = done("example.com/x", DOC_RETRIEVED | DOC_HTML);
    EXPECT_EQ(retrieve("example.com/x"), RC_RETRIEVAL_OK);
    EXPECT_EQ(file, "example.com/x");
    EXPECT_EQ(final_url, "example.com/x");
    EXPECT_EQ(flags, DOC_RETRIEVED | DOC_HTML);
    EXPECT_EQ(counted(), 1);
    ASSERT_EQ(http_seen.size(), 1u);
    EXPECT_EQ(http_seen[0].connected, "http://example.com/x");
}

TEST_F(RetrieveUrlTest, NullOutputsAreAllowed) {
    http_script["http://example.com/robots.txt"] = done("robots.txt");
    EXPECT_EQ(retrieve_url("http://example.com/robots.txt").status, RC_RETRIEVAL_OK);
    EXPECT_EQ(counted(), 1);
}

TEST_F(RetrieveUrlTest, RetrievedDocumentsAreRegisteredUnderTheirCanonicalText) {
    opt.ftpproxy = "proxy.example:8080";
    http_script["http://example.com/page"] = done("page", DOC_RETRIEVED | DOC_HTML);
    http_script["http://example.com/a"] = redirect("/b");
    http_script["http://example.com/b"] = done("b");
    http_script["http://example.com/failed"] = done("failed", 0, RC_TRIES_EXHAUSTED);
    http_script["http://example.com/nofile"] = done(std::nullopt);
    http_script["ftp://example.com/f.txt"] = done("f.txt");
    struct {
        const char* given;
        std::vector<std::string> registered;
    } cases[] = {
        {"example.com:80/page", {"http://example.com/page page html"}},
        // Under every URL of the chain, so a link to either is converted.
        {"example.com/a", {"http://example.com/a b", "http://example.com/b b"}},
        {"example.com/failed", {}},
        {"example.com/nofile", {}},
        // Through a proxy: the document's text, never the proxy's.
        {"ftp://example.com/f.txt", {"ftp://example.com/f.txt f.txt"}},
    };
    for (const auto& c : cases) {
        registered.clear();
        retrieve(c.given);
        EXPECT_EQ(registered, c.registered) << c.given;
    }
    // Ends without a document register nothing.
    http_script["http://example.com/cycle"] = redirect("/cycle");
    registered.clear();
    EXPECT_EQ(retrieve("http://example.com/cycle"), RC_UNEXPECTED_RESPONSE);
    EXPECT_TRUE(registered.empty());
}

TEST_F(RetrieveUrlTest, RelativeLocationsAreMergedWithTheCanonicalText) {
    struct {
        const char* given;
        const char* location;
        const char* reached;
    } cases[] = {
        {"example.com/x", "/y", "http://example.com/y"},
        {"example.com/dir/x", "z.html", "http://example.com/dir/z.html"},
        {"HTTP://example.com:80//a/./b/x", "../c", "http://example.com/a/c"},
        {"http://example.com/d/x?q=a/b", "y", "http://example.com/d/y"},
        {"http://example.com/x", "https://secure.example.com/", "https://secure.example.com/"},
    };
    for (const auto& c : cases) {
        http_script.clear();
        http_seen.clear();
        url_record first;
        ASSERT_EQ(parseurl(c.given, first, false), URLOK);
        http_script[first.url] = redirect(c.location);
        http_script[c.reached] = done("local");
        EXPECT_EQ(retrieve(c.given), RC_RETRIEVAL_OK) << c.given;
        EXPECT_EQ(final_url, c.reached) << c.given;
        EXPECT_EQ(documents(http_seen), (std::vector<std::string>{first.url, c.reached}));
    }
}

// A location that begins with a scheme is no path on the server, fetched or
// not: one that is not fetched ends the chain with its message, unrequested.
TEST_F(RetrieveUrlTest, LocationsInOtherSchemesAreNotRequested) {
    struct {
        const char* location;
        const char* reached; // none: the chain ends at the location
    } cases[] = {
        {"tel:+1-555-0100", nullptr},
        {"about:blank", nullptr},
        {"localhost:8080/x", nullptr},
        {"./x:y.html", "http://example.com/d/x%3Ay.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        http_script.clear();
        http_seen.clear();
        http_script["http://example.com/d/x"] = redirect(c.location);
        std::vector<std::string> requested = {"http://example.com/d/x"};
        if (c.reached) {
            http_script[c.reached] = done("local");
            requested.push_back(c.reached);
        }
        EXPECT_EQ(retrieve("http://example.com/d/x"),
                  c.reached ? RC_RETRIEVAL_OK : RC_NEW_LOCATION);
        EXPECT_EQ(documents(http_seen), requested);
        EXPECT_EQ(log.take(),
                  c.reached ? "" : std::string(c.location) + ": Unknown/unsupported protocol.\n");
    }
}

TEST_F(RetrieveUrlTest, RedirectionCycles) {
    struct {
        const char* name;
        std::map<std::string, scripted> script;
        const char* given;
        const char* reported;
        std::size_t requests;
    } cases[] = {
        {"self after canonicalisation",
         {{"http://example.com/a", redirect("http://example.com:80/a")}},
         "example.com/a",
         "http://example.com/a",
         1},
        {"A to B to A",
         {{"http://example.com/a", redirect("/b")}, {"http://example.com/b", redirect("/a")}},
         "http://example.com/a",
         "http://example.com/a",
         2},
        {"A to B to C to B",
         {{"http://example.com/a", redirect("/b")},
          {"http://example.com/b", redirect("/c")},
          {"http://example.com/c", redirect("/b")}},
         "http://example.com/a",
         "http://example.com/b",
         3},
    };
    for (auto& c : cases) {
        http_script = c.script;
        http_seen.clear();
        int before = retrieval_count;
        log.take();
        EXPECT_EQ(retrieve(c.given), RC_UNEXPECTED_RESPONSE) << c.name;
        EXPECT_EQ(log.take(), std::string(c.reported) + ": Redirection cycle detected.\n")
            << c.name;
        EXPECT_EQ(http_seen.size(), c.requests) << c.name;
        EXPECT_EQ(file, "") << c.name;
        EXPECT_EQ(final_url, "") << c.name;
        EXPECT_EQ(retrieval_count, before) << c.name;
    }
}

TEST_F(RetrieveUrlTest, RedirectionsStopAfterTwentyHops) {
    for (int i = 0; i <= 25; ++i)
        http_script["http://example.com/r" + std::to_string(i)] =
            redirect("/r" + std::to_string(i + 1));
    // Twenty redirections are followed to their end.
    http_script["http://example.com/r20"] = done("r20");
    EXPECT_EQ(retrieve("http://example.com/r0"), RC_RETRIEVAL_OK);
    EXPECT_EQ(final_url, "http://example.com/r20");
    EXPECT_EQ(http_seen.size(), 21u);
    EXPECT_EQ(counted(), 1);

    // The twenty-first is refused.
    http_script["http://example.com/r20"] = redirect("/r21");
    http_seen.clear();
    log.take();
    EXPECT_EQ(retrieve("http://example.com/r0"), RC_UNEXPECTED_RESPONSE);
    EXPECT_EQ(log.take(), "http://example.com/r21: Too many redirections.\n");
    EXPECT_EQ(http_seen.size(), 21u);
    EXPECT_EQ(final_url, "");
    EXPECT_EQ(counted(), 1);
}

TEST_F(RetrieveUrlTest, ProxyGivenAsHostAndPortIsHttp) {
    opt.httpproxy = "proxy.example:3128";
    http_script["http://example.com/x"] = redirect("/y");
    http_script["http://example.com/y"] = done("y");
    EXPECT_EQ(retrieve("http://example.com/x"), RC_RETRIEVAL_OK);
    ASSERT_EQ(http_seen.size(), 2u);
    for (const request_seen& r : http_seen)
        EXPECT_EQ(r.connected, "http://proxy.example:3128/");
    // The location is resolved against the document, never the proxy.
    EXPECT_EQ(documents(http_seen),
              (std::vector<std::string>{"http://example.com/x", "http://example.com/y"}));
    EXPECT_EQ(final_url, "http://example.com/y");
    EXPECT_EQ(file, "y");
}

TEST_F(RetrieveUrlTest, CycleThroughAProxyStartsWithTheDocument) {
    opt.httpproxy = "http://proxy.example:3128/";
    http_script["http://example.com/x"] = redirect("http://example.com/x");
    EXPECT_EQ(retrieve("http://example.com/x"), RC_UNEXPECTED_RESPONSE);
    EXPECT_EQ(log.text(), "http://example.com/x: Redirection cycle detected.\n");
    EXPECT_EQ(http_seen.size(), 1u);
}

TEST_F(RetrieveUrlTest, ProxiesThatAreNotHttpAreRefused) {
    struct {
        const char* proxy;
        const char* message;
    } cases[] = {
        {"https://proxy.example/", "Proxy https://proxy.example/: Must be HTTP.\n"},
        {"ftp://proxy.example/", "Proxy ftp://proxy.example/: Must be HTTP.\n"},
        {"mailto:proxy", "Proxy mailto:proxy: Must be HTTP.\n"},
        {"http://user:secret@proxy.example:x/",
         "Proxy http://user:<password>@proxy.example:x/: Invalid port specification.\n"},
        {"http://:3128/", "Proxy http://:3128/: Invalid host name.\n"},
    };
    for (const auto& c : cases) {
        opt.httpproxy = c.proxy;
        EXPECT_EQ(retrieve("http://example.com/x"), RC_PROXY_ERROR) << c.proxy;
        EXPECT_EQ(log.take(), c.message);
        EXPECT_EQ(file, "");
        EXPECT_EQ(final_url, "");
    }
    EXPECT_TRUE(http_seen.empty());
    EXPECT_EQ(counted(), 0);
}

TEST_F(RetrieveUrlTest, ProxyFromTheEnvironmentAndTheNoProxyList) {
    setenv("http_proxy", "proxy.example:8080", 1);
    http_script["http://example.com/x"] = done("x");
    http_script["http://inside.example.org/x"] = done("x");
    opt.noproxy = {"example.org"};
    EXPECT_EQ(retrieve("http://example.com/x"), RC_RETRIEVAL_OK);
    EXPECT_EQ(retrieve("http://inside.example.org/x"), RC_RETRIEVAL_OK);
    ASSERT_EQ(http_seen.size(), 2u);
    EXPECT_EQ(http_seen[0].connected, "http://proxy.example:8080/");
    EXPECT_EQ(http_seen[1].connected, "http://inside.example.org/x");
    opt.useproxy = 0;
    EXPECT_EQ(retrieve("http://example.com/x"), RC_RETRIEVAL_OK);
    EXPECT_EQ(http_seen.back().connected, "http://example.com/x");
    unsetenv("http_proxy");
}

TEST_F(RetrieveUrlTest, FtpThroughAnHttpProxyGoesToTheHttpClient) {
    opt.ftpproxy = "proxy.example:8080";
    http_script["ftp://example.com/pub/f.txt"] = done("f.txt");
    EXPECT_EQ(retrieve("ftp://example.com/pub/f.txt"), RC_RETRIEVAL_OK);
    ASSERT_EQ(http_seen.size(), 1u);
    EXPECT_EQ(http_seen[0].connected, "http://proxy.example:8080/");
    EXPECT_TRUE(ftp_seen.empty());
}

TEST_F(RetrieveUrlTest, FtpReachedByRedirectionRunsWithoutRecursion) {
    opt.recursive = 1;
    http_script["http://example.com/x"] = redirect("ftp://example.com/pub/INDEX.HTM");
    ftp_script["ftp://example.com/pub/INDEX.HTM"] = done("INDEX.HTM", DOC_RETRIEVED);
    EXPECT_EQ(retrieve("http://example.com/x"), RC_RETRIEVAL_OK);
    ASSERT_EQ(ftp_seen.size(), 1u);
    EXPECT_FALSE(ftp_seen[0].recursive);
    EXPECT_EQ(opt.recursive, 1);
    EXPECT_EQ(flags, DOC_RETRIEVED | DOC_HTML);
    EXPECT_EQ(final_url, "ftp://example.com/pub/INDEX.HTM");

    // The same URL given directly keeps recursion and is not taken for HTML.
    ftp_seen.clear();
    EXPECT_EQ(retrieve("ftp://example.com/pub/INDEX.HTM"), RC_RETRIEVAL_OK);
    ASSERT_EQ(ftp_seen.size(), 1u);
    EXPECT_TRUE(ftp_seen[0].recursive);
    EXPECT_EQ(flags, DOC_RETRIEVED);

    // Only html and htm suffixes of the local name count.
    ftp_script["ftp://example.com/pub/INDEX.HTM"].local = "index.html.gz";
    EXPECT_EQ(retrieve("http://example.com/x"), RC_RETRIEVAL_OK);
    EXPECT_EQ(flags, DOC_RETRIEVED);
}

TEST_F(RetrieveUrlTest, CountingRules) {
    http_script["http://example.com/fails"] = done("fails", 0, RC_TRIES_EXHAUSTED);
    EXPECT_EQ(retrieve("http://example.com/fails"), RC_TRIES_EXHAUSTED);
    EXPECT_EQ(counted(), 1);
    EXPECT_EQ(file, "fails");
    EXPECT_EQ(final_url, "http://example.com/fails");

    EXPECT_EQ(retrieve("http://example.com:bad/"), URLBADPORT);
    EXPECT_EQ(retrieve("mailto:someone"), URLUNKNOWN);
    EXPECT_EQ(retrieve("http:///x"), URLBADHOST);
    EXPECT_EQ(counted(), 1);
    EXPECT_EQ(file, "");
    EXPECT_EQ(final_url, "");

    // A location that does not parse strictly ends the call uncounted.
    http_script["http://example.com/bad"] = redirect("http://:80/");
    EXPECT_EQ(retrieve("http://example.com/bad"), RC_NEW_LOCATION);
    EXPECT_EQ(counted(), 1);
    EXPECT_EQ(final_url, "");
    EXPECT_EQ(log.text(), "http://example.com:bad/: Invalid port specification.\n"
                          "mailto:someone: Unknown/unsupported protocol.\n"
                          "http:///x: Invalid host name.\n"
                          "http://:80/: Invalid host name.\n");
}

TEST_F(RetrieveUrlTest, PasswordsAreHiddenInEveryMessage) {
    http_script["http://example.com/loc"] = redirect("http://u:secret@:80/x");
    http_script["http://example.com/cycle"] = redirect("http://u:secret@example.com/c2");
    http_script["http://u:secret@example.com/c2"] = redirect("http://u:secret@example.com/c2");
    for (int i = 0; i <= 21; ++i)
        http_script["http://u:secret@example.com/r" + std::to_string(i)] =
            redirect("r" + std::to_string(i + 1));

    EXPECT_EQ(retrieve("http://user:secret@example.com:bad/"), URLBADPORT);
    EXPECT_EQ(retrieve("http://user:se:cr@et@example.com:x/"), URLBADPORT);
    EXPECT_EQ(retrieve("http://example.com/loc"), RC_NEW_LOCATION);
    EXPECT_EQ(retrieve("http://example.com/cycle"), RC_UNEXPECTED_RESPONSE);
    EXPECT_EQ(retrieve("http://u:secret@example.com/r0"), RC_UNEXPECTED_RESPONSE);
    std::string text = log.text();
    EXPECT_EQ(text, "http://user:<password>@example.com:bad/: Invalid port specification.\n"
                    "http://user:<password>@example.com:x/: Invalid port specification.\n"
                    "http://u:<password>@:80/x: Invalid host name.\n"
                    "http://u:<password>@example.com/c2: Redirection cycle detected.\n"
                    "http://u:<password>@example.com/r21: Too many redirections.\n");
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(RetrieveUrlTest, EveryUrlOfAChainGetsTheSameReferer) {
    http_script["http://example.com/a"] = redirect("/b");
    http_script["http://example.com/b"] = done("b");
    EXPECT_EQ(retrieve("http://example.com/a", "http://ref.example/page"), RC_RETRIEVAL_OK);
    opt.referer = "http://option.example/";
    EXPECT_EQ(retrieve("http://example.com/a"), RC_RETRIEVAL_OK);
    opt.referer.reset();
    EXPECT_EQ(retrieve("http://example.com/b"), RC_RETRIEVAL_OK);
    ASSERT_EQ(http_seen.size(), 5u);
    EXPECT_EQ(http_seen[0].referer, "http://ref.example/page");
    EXPECT_EQ(http_seen[1].referer, "http://ref.example/page");
    EXPECT_EQ(http_seen[2].referer, "http://option.example/");
    EXPECT_EQ(http_seen[3].referer, "http://option.example/");
    EXPECT_EQ(http_seen[4].referer, std::nullopt);
}

// A redirection to a document the caller has ends the chain there: nothing more
// is requested or registered, and the call counts as finished. The URL asked
// for is requested even when the caller has it.
TEST_F(RetrieveUrlTest, ARedirectionToAKnownDocumentEndsTheChainUnrequested) {
    http_script["http://example.com/r1"] = redirect("/r2");
    http_script["http://example.com/r2"] = redirect("http://example.com/final.html");
    std::vector<std::string> asked;
    auto known = [&asked](const std::string& url) {
        asked.push_back(url);
        return url == "http://example.com/final.html" || url == "http://example.com/r1";
    };
    retrieval_result got = retrieve_url("http://example.com/r1", {}, true, known);
    EXPECT_EQ(got.status, RC_RETRIEVAL_OK);
    EXPECT_EQ(got.url, "http://example.com/final.html");
    EXPECT_EQ(got.local_file, std::nullopt);
    EXPECT_EQ(got.flags, 0);
    EXPECT_EQ(documents(http_seen),
              (std::vector<std::string>{"http://example.com/r1", "http://example.com/r2"}));
    EXPECT_EQ(asked,
              (std::vector<std::string>{"http://example.com/r2", "http://example.com/final.html"}));
    EXPECT_TRUE(registered.empty());
    EXPECT_EQ(counted(), 1);
}

struct user_site_case {
    const char* url;
    std::optional<std::string> location; // where its server redirects, if anywhere
    std::vector<bool> on_user_site;      // what the client is told, hop by hop
};

// The login settings belong to the sites (scheme, host in any case, port) of
// the URLs the user gave, however a document there is reached, and to no
// other site: not to one that a user's URL redirects to.
TEST_F(RetrieveUrlTest, LoginSettingsApplyOnTheSitesTheUserGave) {
    user_url_note("HTTP://Example.COM/start");
    user_url_note("ftp://files.example/pub/");
    user_url_note("http://bad.example:port/"); // does not parse: notes nothing
    const user_site_case cases[] = {
        {"http://example.com/other", std::nullopt, {true}},
        {"http://example.com:80/x", std::nullopt, {true}},
        {"http://example.com:8080/x", std::nullopt, {false}},
        {"https://example.com/x", std::nullopt, {false}},
        {"http://www.example.com/x", std::nullopt, {false}},
        {"http://bad.example/x", std::nullopt, {false}},
        {"ftp://files.example/pub/f", std::nullopt, {true}},
        {"ftp://files.example:2121/f", std::nullopt, {false}},
        {"http://example.com/away", "http://other.example/y", {true, false}},
        {"http://other.example/in", "http://example.com/w", {false, true}},
    };
    for (const user_site_case& c : cases) {
        SCOPED_TRACE(c.url);
        http_seen.clear();
        ftp_seen.clear();
        url_record u;
        ASSERT_EQ(parseurl(c.url, u, false), URLOK);
        auto& script = u.proto == url_scheme::ftp ? ftp_script : http_script;
        if (c.location) {
            script[u.url] = redirect(*c.location);
            http_script[*c.location] = done("y");
        } else {
            script[u.url] = done("x");
        }
        EXPECT_EQ(retrieve(c.url), RC_RETRIEVAL_OK);
        std::vector<bool> told;
        for (const request_seen& r : u.proto == url_scheme::ftp ? ftp_seen : http_seen)
            told.push_back(r.on_user_site);
        EXPECT_EQ(told, c.on_user_site);
    }
    // Through a proxy the document's site counts, not the proxy's.
    opt.httpproxy = "http://example.com:3128/";
    http_seen.clear();
    EXPECT_EQ(retrieve("http://example.com/other"), RC_RETRIEVAL_OK);
    ASSERT_EQ(http_seen.size(), 1u);
    EXPECT_TRUE(http_seen[0].on_user_site);
}

// ---------------------------------------------------------------- chains with the real HTTP client

class RetrieveUrlChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = opt;
        for (const char* var : {"http_proxy", "https_proxy", "ftp_proxy", "no_proxy"})
            unsetenv(var);
        options_set_defaults();
        opt.tries = 1;
        opt.timeout = 10;
        opt.netrc = 0;
        opt.cookies = 0;
        opt.httpkeepalive = 0;
        host_caches_init();
        persistent_close();
        retrieve_url_clients_install(program_protocol_clients());
    }
    void TearDown() override {
        persistent_close();
        opt = saved_;
        run.user_sites.clear();
    }
    option_record saved_;
    scoped_work_dir dir_;
    log_capture log;
};

// Every call starts a chain of its own: a URL given after a chain that ended without
// being counted (here in a cycle) at that very URL is its own chain's origin.
TEST_F(RetrieveUrlChainTest, EveryCallStartsANewChain) {
    using vrelt_test::http_fixture;
    using vrelt_test::http_response;
    using vrelt_test::http_script;
    http_fixture origin, other;
    const std::string loop = other.url("/loop");
    origin.add(http_script().respond(http_response(302, "Found", {"Location: " + loop})));
    other.add(http_script().respond(http_response(302, "Found", {"Location: /loop"})));
    other.add(http_script().respond(http_response(200, "OK", {}, "done")));
    opt.header = "Authorization: Bearer t0ken\r\n";
    // Both are the caller's URLs, so that only the chain decides.
    user_url_note(origin.url("/start"));
    user_url_note(loop);

    EXPECT_EQ(retrieve_url(origin.url("/start")).status, RC_UNEXPECTED_RESPONSE);
    retrieval_result reached = retrieve_url(loop);
    EXPECT_EQ(reached.status, RC_RETRIEVAL_OK);
    EXPECT_EQ(reached.local_file, "loop");

    auto o = origin.requests();
    auto r = other.requests();
    ASSERT_EQ(o.size(), 1u);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(o[0].header("Authorization"), "Bearer t0ken");
    // Reached by redirection from another origin: no credentials.
    EXPECT_FALSE(r[0].header("Authorization"));
    // Named by the caller: the origin of its chain.
    EXPECT_EQ(r[1].header("Authorization"), "Bearer t0ken");
}

// ---------------------------------------------------------------- retrieval of an input file

class RetrieveFromFileTest : public RetrieveUrlTest {
  protected:
    void SetUp() override {
        RetrieveUrlTest::SetUp();
        char tmpl[] = "/tmp/retr_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        opt.quota = 0;
        run.downloaded = 0;
        opt.deleteafter = 0;
        opt.base.reset();
    }
    void TearDown() override {
        RetrieveUrlTest::TearDown();
        opt.quota = 0;
        run.downloaded = 0;
        opt.deleteafter = 0;
        opt.base.reset();
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string write_file(const std::string& name, const std::string& content) {
        std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return path;
    }
    std::string dir;
};

TEST_F(RetrieveFromFileTest, EveryUrlIsTakenWhateverTheOutcome) {
    std::string list = write_file("urls", "  http://example.com/1  \r\n\r\n"
                                          "http://example.com/2\nhttp://example.com/3");
    http_script["http://example.com/1"] = done("1");
    http_script["http://example.com/2"] = done("2", 0, RC_TRIES_EXHAUSTED);
    http_script["http://example.com/3"] = done("3", 0, RC_TRIES_EXHAUSTED);
    int count = -1;
    EXPECT_EQ(retrieve_from_file(list, false, &count), RC_TRIES_EXHAUSTED);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(documents(http_seen),
              (std::vector<std::string>{"http://example.com/1", "http://example.com/2",
                                        "http://example.com/3"}));
    http_script["http://example.com/3"] = done("3");
    EXPECT_EQ(retrieve_from_file(list, false, &count), RC_RETRIEVAL_OK);
    EXPECT_EQ(count, 3);
}

TEST_F(RetrieveFromFileTest, QuotaStopsBeforeTheNextUrl) {
    std::string list = write_file("urls", "http://example.com/1\nhttp://example.com/2\n");
    opt.quota = 100;
    retrieve_url_clients().http = [this](const retrieval_request& r) {
        http_seen.push_back({r.url->url, r.url->url, r.referer, r.recursive, r.on_user_site});
        downloaded_add(150);
        retrieval_result result;
        result.flags = DOC_RETRIEVED;
        return result;
    };
    int count = -1;
    EXPECT_EQ(retrieve_from_file(list, false, &count), RC_QUOTA_EXCEEDED);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(http_seen.size(), 1u);
}

TEST_F(RetrieveFromFileTest, EmptyFileYieldsNothingAndUnreadableFileFails) {
    struct input_case {
        const char* name;
        std::string file;
        bool html;
        status_code result;
        std::string log;
    };
    const std::string missing = dir + "/missing";
    const input_case cases[] = {
        {"empty list", write_file("empty", " \n\n"), false, RC_RETRIEVAL_OK, ""},
        {"html without links", write_file("empty.html", "<p>none</p>"), true, RC_RETRIEVAL_OK, ""},
        {"missing list", missing, false, RC_FILE_OPEN_ERROR,
         missing + ": No such file or directory\n"},
        {"missing html", missing, true, RC_FILE_OPEN_ERROR,
         missing + ": No such file or directory\n"},
        {"a directory", dir, false, RC_FILE_OPEN_ERROR, dir + ": Is a directory\n"},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.name);
        int count = -1;
        EXPECT_EQ(retrieve_from_file(c.file, c.html, &count), c.result);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(log.take(), c.log);
    }
    EXPECT_TRUE(http_seen.empty());
}

TEST_F(RetrieveFromFileTest, DeleteAfterRemovesOnlyFilesThisRunSaved) {
    opt.deleteafter = 1;
    std::string saved = write_file("ok.bin", "data");
    downloaded_file_note(DOWNLOADED_NORMALLY, saved);
    // A partial file of a failed download, and a file of the user's that a
    // failed retrieval (or no-clobber) only named: neither was saved.
    std::string partial = write_file("partial.bin", "da");
    std::string users = write_file("users.bin", "mine");
    std::string list = write_file("urls", "http://example.com/ok\nhttp://example.com/partial\n"
                                          "http://example.com/users\nhttp://example.com/none\n");
    http_script["http://example.com/ok"] = done(saved);
    http_script["http://example.com/partial"] = done(partial, 0, RC_TRIES_EXHAUSTED);
    http_script["http://example.com/users"] = done(users);
    http_script["http://example.com/none"] = done(dir + "/never-written", 0, RC_TRIES_EXHAUSTED);
    int count = -1;
    EXPECT_EQ(retrieve_from_file(list, false, &count), RC_TRIES_EXHAUSTED);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(access(saved.c_str(), F_OK), -1);
    EXPECT_EQ(access(partial.c_str(), F_OK), 0);
    EXPECT_EQ(access(users.c_str(), F_OK), 0);
    EXPECT_EQ(log.text(), "Removing " + saved + ".\n");
}

TEST_F(RetrieveFromFileTest, DeleteAfterLeavesAloneWhatTheOutputDocumentDidNotWrite) {
    // With an output document the bodies went into its stream; a file of the
    // URL's local name was never written by this run.
    opt.deleteafter = 1;
    FILE* document = std::tmpfile();
    ASSERT_NE(document, nullptr);
    run.output_document_stream = document;
    std::string precious = write_file("kept.txt", "precious");
    std::string list = write_file("urls", "http://example.com/kept.txt\n");
    http_script["http://example.com/kept.txt"] = done(precious);
    int count = -1;
    EXPECT_EQ(retrieve_from_file(list, false, &count), RC_RETRIEVAL_OK);
    run.output_document_stream = nullptr;
    std::fclose(document);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(access(precious.c_str(), F_OK), 0);
    EXPECT_EQ(log.text(), "");
}

TEST_F(RetrieveFromFileTest, NonHtmlDocumentIsNotRecursedInto) {
    opt.recursive = 1;
    std::string list = write_file("urls", "http://example.com/file.bin\n");
    http_script["http://example.com/file.bin"] = done("file.bin");
    int count = -1;
    EXPECT_EQ(retrieve_from_file(list, false, &count), RC_RETRIEVAL_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(log.text(), "");
}

// An HTML input file's links in schemes that nothing is retrieved by are
// part of the page, not URLs to fetch: passed over, whether a prefix names
// the scheme or not, they decide nothing of the result.
TEST_F(RetrieveFromFileTest, HtmlInputPassesOverLinksInOtherSchemes) {
    std::string page = write_file("page.html", "<img src=\"data:image/gif;base64,R0lGODlh\">"
                                               "<a href=\"tel:+1-555-0100\">t</a>"
                                               "<a href=\"localhost:8080/x\">l</a>"
                                               "<a href=\"http://example.com/abs\">a</a>"
                                               "<a href=\"mailto:me@example.com\">m</a>"
                                               "<a href=\"JavaScript:go()\">j</a>"
                                               "<a href=\"news:comp.lang.c\">n</a>"
                                               "<a href=\"web+app:x\">w</a>");
    http_script["http://example.com/abs"] = done("abs");
    int count = -1;
    EXPECT_EQ(retrieve_from_file(page, true, &count), RC_RETRIEVAL_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(documents(http_seen), std::vector<std::string>{"http://example.com/abs"});
    EXPECT_TRUE(ftp_seen.empty());
    EXPECT_EQ(log.text(), "");
}

TEST_F(RetrieveFromFileTest, HtmlInputGivesItsLinksResolvedAgainstTheBaseOption) {
    std::string page = write_file("page.html", "<html><body>"
                                               "<a href=\"http://example.com/abs\">a</a>"
                                               "<a href=\"rel.html\">b</a>"
                                               "</body></html>");
    http_script["http://example.com/abs"] = done("abs");
    http_script["http://example.com/dir/rel.html"] = done("rel.html");
    int count = -1;
    EXPECT_EQ(retrieve_from_file(page, true, &count), RC_RETRIEVAL_OK);
    EXPECT_EQ(count, 1);
    opt.base = "http://example.com/dir/";
    EXPECT_EQ(retrieve_from_file(page, true, &count), RC_RETRIEVAL_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(documents(http_seen),
              (std::vector<std::string>{"http://example.com/abs", "http://example.com/abs",
                                        "http://example.com/dir/rel.html"}));
}

} // namespace
