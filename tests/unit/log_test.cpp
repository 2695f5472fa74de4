/*
 * Checks which messages the log prints, what its history keeps, and how output moves to a file
 * when a redirection is requested. The Log fixture opens the log on a memory stream with the
 * history on or off; tests write through log_text or log_format and compare the stream, a history
 * dump or a file. A redirection request is only noted, and the next log call carries it out: it
 * creates the file, writes the kept history there and continues in it. The options and the open
 * log belong to the whole process, so the fixture resets both around each test.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "options.h"
#include "run-state.h"
#include "process.h"
#include "test_data.h"

namespace fs = std::filesystem;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

using vrelt_test::read_file;

// The log goes into a memory stream; `output()` is what it received so far.
class Log : public ::testing::Test {
  protected:
    void SetUp() override {
        options_set_defaults();
        opt.verbose = 1;
        // Prefixes the log's own error messages, such as the "vrelt: vrelt-log: No such file or
        // directory" expected further down.
        exec_name = "vrelt";
        open_memory(false);
    }
    void TearDown() override {
        // The log has to give up the stream before the buffer is freed, because an open memory
        // stream still writes into it. Tests that closed the log themselves also end here, so
        // log_close must accept a call with no log open.
        log_close();
        std::free(buffer);
        buffer = nullptr;
        options_set_defaults();
    }
    // Starts a fresh log on an empty stream; tests call it again to turn the history on or to
    // separate cases. Options stay as the test set them. A failed ASSERT in here returns from this
    // helper, not from the calling test.
    void open_memory(bool history) {
        log_close();
        std::free(buffer);
        buffer = nullptr;
        size = 0;
        stream = open_memstream(&buffer, &size);
        ASSERT_NE(stream, nullptr);
        log_open_stream(stream, history);
    }
    std::string output() {
        // open_memstream brings buffer and size up to date on fflush or fclose, so without this
        // flush the string could miss the latest text.
        std::fflush(stream);
        return std::string(buffer, size);
    }
    // For a stream that the log let go of (after a redirection): closes it
    // and gives what it received.
    std::string detach() {
        // The close completes buffer and size. The memory itself stays allocated and is freed
        // later by TearDown or open_memory.
        std::fclose(stream);
        stream = nullptr;
        return std::string(buffer, size);
    }
    // What a history dump adds to the stream.
    std::string dump() {
        size_t before = output().size();
        log_history_dump();
        return output().substr(before);
    }
    FILE* stream = nullptr;
    char* buffer = nullptr;
    size_t size = 0;
};

// Level 0 depends on verbose being non-zero and ignores quiet, level 1 on quiet being off, level 2
// on both being 0, and level 3 prints in each case. With verbose 1 and quiet 1, for instance,
// levels 1 and 2 drop out and "03" remains.
TEST_F(Log, LevelsFollowVerboseAndQuiet) {
    struct {
        int verbose, quiet;
        const char* printed; // levels 0..3 that print, as digits
    } cases[] = {
        {-1, 0, "013"}, {1, 0, "013"}, {0, 0, "123"}, {0, 1, "3"}, {1, 1, "03"}, {-1, 1, "03"},
    };
    for (auto& c : cases) {
        open_memory(false);
        opt.verbose = c.verbose;
        opt.quiet = c.quiet;
        for (int level = 0; level <= 3; ++level) {
            log_format(static_cast<log_level>(level), "%d", level);
        }
        EXPECT_EQ(output(), c.printed) << "verbose " << c.verbose << " quiet " << c.quiet;
        open_memory(false);
        for (int level = 0; level <= 3; ++level) {
            log_text(static_cast<log_level>(level), std::to_string(level));
        }
        EXPECT_EQ(output(), c.printed) << "log_text, verbose " << c.verbose;
    }
}

TEST_F(Log, DebugNeedsTheDebugOption) {
    // Quiet is on throughout to show that debug messages depend on the debug option alone.
    opt.quiet = 1;
    log_debug("hidden %d\n", 1);
    EXPECT_EQ(output(), "");
    opt.debug = 1;
    log_debug("shown %d\n", 2);
    EXPECT_EQ(output(), "shown 2\n");
}

TEST_F(Log, FormatsMessagesOfAnyLengthWithTheHistoryOn) {
    open_memory(true);
    const std::string long_text(5000, 'q');
    log_format(LEVEL_ALWAYS, "short %s\n", "x");
    // The number after the 5000 characters shows that the later arguments are still read correctly
    // when the text is far longer than a small buffer.
    log_format(LEVEL_ALWAYS, "%s|%d\n", long_text.c_str(), 7);
    std::string exact(127, 'e'); // one short of the stack buffer with its NUL
    // Has no line feed, so the "z" that follows joins the same history line. The history then
    // holds three lines, and the dump must equal the whole output.
    log_format(LEVEL_ALWAYS, "%s", exact.c_str());
    log_format(LEVEL_ALWAYS, "%s\n", "z");
    const std::string expected = "short x\n" + long_text + "|7\n" + exact + "z\n";
    EXPECT_EQ(output(), expected);
    EXPECT_EQ(dump(), expected);
}

TEST_F(Log, HistoryJoinsPiecesIntoLines) {
    open_memory(true);
    log_text(LEVEL_ALWAYS, "a");
    log_text(LEVEL_ALWAYS, "b");
    log_text(LEVEL_ALWAYS, "c\n");
    // Lines are cut at line feeds, not at call boundaries: this one call completes two lines and
    // leaves "thr" open. The empty text after it must neither close that line nor start another,
    // and the dump adds no line feed of its own.
    log_text(LEVEL_ALWAYS, "one\ntwo\nthr");
    log_text(LEVEL_ALWAYS, "");
    EXPECT_EQ(dump(), "abc\none\ntwo\nthr");
}

TEST_F(Log, HistoryKeepsTheLast24LinesOldestFirst) {
    open_memory(true);
    std::string expected;
    for (int i = 1; i <= 25; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        log_text(LEVEL_ALWAYS, line);
        if (i > 1) {
            expected += line;
        }
    }
    EXPECT_EQ(dump(), expected);
    // An open line is written last, after the 23 complete lines before it.
    log_text(LEVEL_ALWAYS, "open");
    std::string with_open = expected.substr(expected.find('\n') + 1) + "open";
    EXPECT_EQ(dump(), with_open);
}

// The lengths sit on both sides of 80 characters, reached in one piece or in several. The 70 + 10
// + 1 case passes the limit with nothing but its line feed, and the last one has to grow again
// after it is already too long. However a line is stored, the dump must give it back unchanged.
TEST_F(Log, HistoryLinesAroundTheInlineLimit) {
    struct {
        std::vector<std::string> pieces;
    } cases[] = {
        {{std::string(80, 'a') + "\n"}},                       // 81 with its line feed
        {{std::string(79, 'b') + "\n"}},                       // exactly 80
        {{std::string(70, 'c'), std::string(20, 'd') + "\n"}}, // grows out of the slot
        {{std::string(70, 'e'), std::string(10, 'f'), "\n"}},  // reaches exactly 81
        {{std::string(200, 'g'), std::string(300, 'h'), "\n"}},
    };
    for (auto& c : cases) {
        open_memory(true);
        std::string expected;
        for (auto& p : c.pieces) {
            log_text(LEVEL_ALWAYS, p);
            expected += p;
        }
        // A further short line shows that the long one was properly ended and that its neighbour
        // is not disturbed.
        log_text(LEVEL_ALWAYS, "next\n");
        EXPECT_EQ(dump(), expected + "next\n");
    }
}

TEST_F(Log, ProgressStyleUpdatesAccumulateInOneLine) {
    open_memory(true);
    std::string expected;
    // A carriage return does not end a history line, so all 20000 updates of 14 or 15 characters
    // build one line of about 298000. Copying the whole line for each piece would add up to
    // gigabytes.
    for (int i = 0; i < 20000; ++i) {
        std::string piece = "\r" + std::to_string(i % 100) + "% [====>   ]";
        log_text(LEVEL_ALWAYS, piece);
        expected += piece;
    }
    log_text(LEVEL_ALWAYS, "\n");
    expected += "\n";
    EXPECT_EQ(dump(), expected);
}

// Without this, a redirection of the second log would write lines of the first into its file.
TEST_F(Log, CloseEmptiesTheHistory) {
    open_memory(true);
    log_text(LEVEL_ALWAYS, "old\n");
    open_memory(true); // closes the previous log
    EXPECT_EQ(dump(), "");
    log_text(LEVEL_ALWAYS, "new\n");
    EXPECT_EQ(dump(), "new\n");
}

class LogFile : public Log {
  protected:
    // Declared before dir, which is initialised from it. The tests use bare names such as
    // "vrelt-log", so they rely on this directory being the current one.
    scoped_work_dir work_;
    const std::string dir = work_.path();
};

TEST_F(LogFile, NoFlushDefersWritesUntilLogFlush) {
    detach();
    FILE* f = std::fopen("buffered", "wb");
    ASSERT_NE(f, nullptr);
    // Static because the stream keeps using the array until it is closed. It is far larger than
    // the test's text, so stdio has no reason of its own to write early.
    static char vbuf[65536];
    setvbuf(f, vbuf, _IOFBF, sizeof vbuf);
    log_open_stream(f, false);
    run.no_flush = 1;
    log_text(LEVEL_ALWAYS, "held ");
    log_format(LEVEL_ALWAYS, "%s", "back\n");
    // Both calls have returned, yet nothing has reached the file; with the flag cleared below,
    // "now" arrives without a log_flush.
    EXPECT_EQ(fs::file_size("buffered"), 0u);
    log_flush();
    EXPECT_EQ(read_file("buffered"), "held back\n");
    run.no_flush = 0;
    log_text(LEVEL_ALWAYS, "now\n");
    EXPECT_EQ(read_file("buffered"), "held back\nnow\n");
    log_close();
}

TEST_F(LogFile, OpenTruncatesOrAppends) {
    std::ofstream("log") << "before\n";
    detach();
    // The second argument selects appending; with false, the two lines already in the file are
    // lost.
    log_open(std::string("log"), true);
    log_text(LEVEL_ALWAYS, "appended\n");
    log_close();
    EXPECT_EQ(read_file("log"), "before\nappended\n");
    log_open(std::string("log"), false);
    log_text(LEVEL_ALWAYS, "fresh\n");
    log_close();
    EXPECT_EQ(read_file("log"), "fresh\n");
}

TEST_F(LogFile, OpenFailureEndsTheProgram) {
    // EXPECT_EXIT runs the call in a child process, so the exit with status 1 does not end the
    // test program. The log file's directory is not created on demand.
    EXPECT_EXIT(log_open(std::string("missing-dir/log"), false), ::testing::ExitedWithCode(1),
                "missing-dir/log: No such file or directory");
}

TEST_F(LogFile, SignalRequestRedirectsAtTheNextLogCall) {
    open_memory(true);
    log_text(LEVEL_ALWAYS, "kept 1\n");
    log_text(LEVEL_ALWAYS, "kept 2\npartial");
    // The occupied name forces the switch to "vrelt-log.1", and the check at the end shows that
    // this file was left alone.
    std::ofstream("vrelt-log") << "someone else's\n";
    ::testing::internal::CaptureStderr();
    log_redirect_request(SIGUSR1);
    EXPECT_FALSE(fs::exists("vrelt-log.1")); // nothing happens inside the handler
    // This call first performs the switch and then writes. The history, including the open
    // "partial", goes to the new file ahead of the text, so the line continues there while the old
    // stream stops at "partial".
    log_text(LEVEL_ALWAYS, " done\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "SIGUSR1 received, redirecting output to `vrelt-log.1'.\n");
    log_close();
    EXPECT_EQ(read_file("vrelt-log.1"), "kept 1\nkept 2\npartial done\n");
    EXPECT_EQ(read_file("vrelt-log"), "someone else's\n");
    EXPECT_EQ(detach(), "kept 1\nkept 2\npartial");
}

TEST_F(LogFile, RedirectionHappensOnceAndOnlyWithTheHistory) {
    // History off (output not to a terminal): nothing changes.
    log_redirect_request(SIGHUP);
    log_text(LEVEL_ALWAYS, "stays\n");
    EXPECT_EQ(output(), "stays\n");
    EXPECT_FALSE(fs::exists("vrelt-log"));

    open_memory(true);
    ::testing::internal::CaptureStderr();
    log_redirect_request(SIGHUP);
    log_text(LEVEL_ALWAYS, "into file\n");
    // The log has already moved, so this second request must change nothing: one notice, one file,
    // and both lines in it.
    log_redirect_request(SIGHUP);
    log_text(LEVEL_ALWAYS, "still into file\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "SIGHUP received, redirecting output to `vrelt-log'.\n");
    // The request came before the first message, so the old stream received nothing at all.
    EXPECT_EQ(detach(), "");
    log_close();
    EXPECT_EQ(read_file("vrelt-log"), "into file\nstill into file\n");
    EXPECT_FALSE(fs::exists("vrelt-log.1"));
}

TEST_F(LogFile, RedirectionDoesNotFollowAPlantedLink) {
    std::ofstream("precious") << "keep\n";
    // The link counts as an existing name, so the log must go on to "vrelt-log.1". Opening
    // "vrelt-log" for writing would have emptied "precious" through the link.
    fs::create_symlink("precious", "vrelt-log");
    open_memory(true);
    log_text(LEVEL_ALWAYS, "x\n");
    ::testing::internal::CaptureStderr();
    // The argument is the format of the notice, with the chosen file name filled in. A bare "%s"
    // therefore leaves exactly that name on stderr.
    log_redirect("%s");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vrelt-log.1");
    EXPECT_EQ(detach(), "x\n");
    log_close();
    EXPECT_EQ(read_file("precious"), "keep\n");
    EXPECT_EQ(read_file("vrelt-log.1"), "x\n");
}

TEST_F(LogFile, FailedRedirectionSilencesTheLog) {
    open_memory(true);
    log_text(LEVEL_ALWAYS, "before\n");
    // A working directory that no longer exists: the file cannot be created.
    fs::create_directory("gone");
    // Enter first, then remove: Linux lets an empty directory be removed while it is the current
    // one, and creating a file in it then fails with ENOENT.
    ASSERT_EQ(chdir("gone"), 0);
    ASSERT_EQ(rmdir((dir + "/gone").c_str()), 0);
    ::testing::internal::CaptureStderr();
    log_redirect_request(SIGUSR1);
    log_text(LEVEL_ALWAYS, "dropped\n");
    log_format(LEVEL_ALWAYS, "%s\n", "dropped too");
    // After the failure the log has no stream, so flushing and both ways of writing must do
    // nothing. The second request prints no further message either.
    log_flush();
    log_redirect_request(SIGUSR1);
    log_text(LEVEL_ALWAYS, "dropped again\n");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vrelt: vrelt-log: No such file or directory\n"
                   "SIGUSR1 received, redirecting output to `vrelt-log'.\n");
    EXPECT_EQ(detach(), "before\n");
    // Returns to a directory that exists before the fixture is taken down.
    ASSERT_EQ(chdir(dir.c_str()), 0);
}

// A stream whose writes behave like a signal arriving in the middle of a log
// call: the first write asks for a redirection.
struct interrupted_stream {
    std::string received;
    bool requested = false;
};

// Runs inside the log's own write, at a moment when the stream cannot be exchanged. It reports the
// full size as written, since a smaller count would look like a write error to stdio.
ssize_t interrupted_write(void* cookie, const char* data, size_t size) {
    auto* s = static_cast<interrupted_stream*>(cookie);
    s->received.append(data, size);
    if (!s->requested) {
        s->requested = true;
        log_redirect_request(SIGHUP);
    }
    return static_cast<ssize_t>(size);
}

TEST_F(LogFile, RequestDuringALogCallWaitsForTheNextCall) {
    for (bool formatted : {false, true}) {
        SCOPED_TRACE(formatted ? "log_format" : "log_text");
        log_close();
        std::error_code ec;
        // Removes the file of the first pass; otherwise the second would be redirected to
        // "vrelt-log.1" and the checks on "vrelt-log" would fail.
        fs::remove("vrelt-log", ec);
        interrupted_stream target;
        cookie_io_functions_t io = {};
        io.write = interrupted_write;
        FILE* f = fopencookie(&target, "w", io);
        ASSERT_NE(f, nullptr);
        // Unbuffered, so that the callback runs during the log call itself and not at some later
        // flush.
        setvbuf(f, nullptr, _IONBF, 0);
        log_open_stream(f, true);
        ::testing::internal::CaptureStderr();
        if (formatted) {
            log_format(LEVEL_ALWAYS, "%s %d\n", "whole message", 1);
        } else {
            log_text(LEVEL_ALWAYS, "whole message 1\n");
        }
        EXPECT_TRUE(target.requested);
        EXPECT_FALSE(fs::exists("vrelt-log")); // not switched inside the call
        log_text(LEVEL_ALWAYS, "next\n");
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(target.received, "whole message 1\n");
        log_close();
        // Although the request arrived in the middle of the first message, the history holds it
        // whole, and the file begins with it.
        EXPECT_EQ(read_file("vrelt-log"), "whole message 1\nnext\n");
        // The log let go of this stream when it switched, so the test closes it, while target
        // still exists.
        std::fclose(f);
    }
}

// C linkage suits the handler type of sigaction. The handler does nothing but note the request,
// which keeps file work out of signal context.
extern "C" void on_redirect_signal(int sig) {
    log_redirect_request(sig);
}

TEST_F(LogFile, RealSignalThroughAHandler) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_redirect_signal;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    open_memory(true);
    log_text(LEVEL_ALWAYS, "context\n");
    ::testing::internal::CaptureStderr();
    // The handler has finished by the time raise returns, so the request is already waiting when
    // the next message is logged.
    raise(SIGUSR1);
    log_text(LEVEL_ALWAYS, "after\n");
    ::testing::internal::GetCapturedStderr();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(detach(), "context\n");
    log_close();
    EXPECT_EQ(read_file("vrelt-log"), "context\nafter\n");
}

} // namespace
