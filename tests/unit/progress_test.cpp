// The rate and time-left display: golden texts from scripted (bytes, ticks) updates,
// the task-list titles it sends, and the hh:mm:ss helpers.
#include "progress.h"

#include "log.h"
#include "log_capture.h"
#include "options.h"
#include "run-state.h"
#include "os2/title.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// One update: bytes newly received and the time they took. Ticks are hundredths of a second, as
// 999 bytes in 100 ticks show 999.00B/s.
struct step {
    int64_t bytes;
    int64_t ticks;
};

class ProgressTest : public ::testing::Test {
  protected:
    void SetUp() override {
        opt.verbose = 1;
        opt.quiet = 0;
        title_set_backend(
            task_list_backend{[](long) {
                                  return std::optional(task_list_entry{1, "start"});
                              },
                              [this](const std::string& title) { titles.push_back(title); }});
        title_update(TITLE_INIT);
        // The display takes the "[big.iso]" of its titles from the last part of this URL.
        title_update(TITLE_URL, "http://example.com/pub/big.iso");
        // Drops anything sent while setting up, so that tests see just the titles of the transfer.
        titles.clear();
    }
    // The back end holds a pointer to this fixture and must be replaced before the object goes
    // away.
    void TearDown() override { title_set_backend({}); }

    // Runs a whole transfer and returns everything it printed.
    std::string run(int64_t restart, int64_t expected, const std::vector<step>& steps) {
        // Start and updates return 1 and finish returns 0. The text returned at the end is
        // everything captured so far, including output from before this call.
        EXPECT_EQ(progress_show(restart, expected, PROGRESS_START, 0), 1);
        for (const step& s : steps) {
            EXPECT_EQ(progress_show(s.bytes, expected, PROGRESS_UPDATE, s.ticks), 1);
            // An update must leave the log flushing again, or the line would not appear on the
            // screen in time.
            EXPECT_FALSE(log_no_flush());
        }
        EXPECT_EQ(progress_show(0, expected, PROGRESS_FINISH, 0), 0);
        return log.text();
    }

    vrelt_test::log_capture log;
    std::vector<std::string> titles;
};

TEST_F(ProgressTest, BufferedBytesThenTimedBytesWithKnownLength) {
    // No time has passed for the first chunk, so its rates are "n/a". Its bytes still count in the
    // average: 5904 bytes in half a second are 11.53K/s, but all 10000 in that time are 19.53K/s.
    // 50 ticks are too few for a title.
    std::string out = run(0, 10000, {{4096, 0}, {5904, 50}});
    EXPECT_EQ(out, "\n [ Starting transfer ]"
                   "\r  4.00K  done at   n/a B/s (av:   n/a B/s), 00:00:00  40%"
                   "\r  9.77K  done at  11.53K/s (av:  19.53K/s), 00:00:00 100%"
                   "\n\n");
    EXPECT_TRUE(titles.empty());
}

TEST_F(ProgressTest, ContinuedDownloadShowsTheSkippedPartAndCountsIt) {
    // The position includes the skipped part, so 5100 of 5100 bytes is 100%. The rate does not:
    // 100 new bytes in a tenth of a second are 1000 B/s, shown as 0.98K/s.
    std::string out = run(5000, 5100, {{100, 10}});
    EXPECT_EQ(out, "\n [ skipping (  4.88K) ]"
                   "\r  4.98K (  4.88K) done at   0.98K/s (av:   0.98K/s), 00:00:00 100%"
                   "\n\n");
}

TEST_F(ProgressTest, RatesAroundTheThousandBoundary) {
    // Units change at 1000 although a K is 1024 bytes, which is why 1000 B/s appears as 0.98K/s.
    // This keeps the number within its column.
    std::string out = run(0, 0, {{999, 100}, {1001, 100}});
    EXPECT_EQ(out, "\n [ Starting transfer ]"
                   "\r   999B  done at 999.00B/s (av: 999.00B/s), 00:00:01"
                   "\r  1.95K  done at   0.98K/s (av:   0.98K/s), 00:00:02"
                   "\n\n");
}

TEST_F(ProgressTest, UnknownLengthShowsSizeInTitleAtMostEvery200Ticks) {
    // The last step receives 500 bytes in a single tick: the current rate leaps to 48.83K/s, while
    // the average is 2500 bytes over 451 ticks, or 554.32B/s.
    std::string out = run(0, 0, {{500, 100}, {500, 150}, {500, 100}, {500, 100}, {500, 1}});
    EXPECT_EQ(out, "\n [ Starting transfer ]"
                   "\r   500B  done at 500.00B/s (av: 500.00B/s), 00:00:01"
                   "\r  0.98K  done at 333.33B/s (av: 400.00B/s), 00:00:02"
                   "\r  1.46K  done at 500.00B/s (av: 428.57B/s), 00:00:03"
                   "\r  1.95K  done at 500.00B/s (av: 444.44B/s), 00:00:04"
                   "\r  2.44K  done at  48.83K/s (av: 554.32B/s), 00:00:04"
                   "\n\n");
    // 250 ticks: a title; then 100 + 100 = 200 is not above 200; the next tick is.
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0], "VRelt:   0.98K at 400.00B/s of [big.iso]");
    EXPECT_EQ(titles[1], "VRelt:   2.44K at 554.32B/s of [big.iso]");
}

TEST_F(ProgressTest, FileOverTwoGibibytes) {
    const int64_t gib = int64_t{1} << 30;
    // One GiB remains at 20.48M/s, which makes 50 seconds. The finished line has no time left to
    // show, so blanks cover the eleven characters of " (00:00:50)" that the carriage return leaves
    // standing.
    std::string out = run(0, 3 * gib, {{2 * gib, 10000}, {gib, 5000}});
    EXPECT_EQ(out, "\n [ Starting transfer ]"
                   "\r2048.00M  done at  20.48M/s (av:  20.48M/s), 00:01:40 (00:00:50)  66%"
                   "\r3072.00M  done at  20.48M/s (av:  20.48M/s), 00:02:30 100%           "
                   "\n\n");
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0], "VRelt:  66% (eta: 00:00:50) at  20.48M/s of [big.iso]");
    EXPECT_EQ(titles[1], "VRelt: 100% (eta: ) at  20.48M/s of [big.iso]");
}

TEST_F(ProgressTest, NoEstimateBeforeTimeHasPassedAndShorterLinesBlankOutLongerOnes) {
    // A buffered first chunk of a long transfer: no time left from it.
    std::string out = run(0, 100000000, {{8192, 0}, {1000000, 100}, {98991808, 100}});
    // Once time has passed, the buffered bytes do count: 98991808 bytes remain at 1008192 per
    // second, a little over 98 seconds, shown as 00:01:38.
    EXPECT_EQ(out, "\n [ Starting transfer ]"
                   "\r  8.00K  done at   n/a B/s (av:   n/a B/s), 00:00:00   0%"
                   "\r  0.96M  done at   0.95M/s (av:   0.96M/s), 00:00:01 (00:01:38)   1%"
                   "\r 95.37M  done at  94.41M/s (av:  47.68M/s), 00:00:02 100%           "
                   "\n\n");
}

TEST_F(ProgressTest, ContinuationFarBeyondFourGibibytes) {
    // Offsets, lengths and 100 x position all far beyond 32 bits.
    const int64_t gib = int64_t{1} << 30;
    // Position 6 GiB of 10 gives 60%, and the 4 GiB left at 1 GiB per second take 4 seconds.
    std::string out = run(5 * gib, 10 * gib, {{gib, 100}});
    EXPECT_EQ(out, "\n [ skipping (5120.00M) ]"
                   "\r6144.00M (5120.00M) done at 1024.00M/s (av: 1024.00M/s), 00:00:01 "
                   "(00:00:04)  60%"
                   "\n\n");
}

TEST_F(ProgressTest, ServerSendingMoreThanAnnouncedGoesPast100Percent) {
    // 2000 bytes too many at 10 B/s make a remaining time of -200 seconds, which must be printed
    // without failing.
    std::string out = run(0, 1000, {{3000, 30000}});
    EXPECT_EQ(out, "\n [ Starting transfer ]"
                   "\r  2.93K  done at  10.00B/s (av:  10.00B/s), 00:05:00 (00:-3:-20) 300%"
                   "\n\n");
}

TEST_F(ProgressTest, StartResetsAnUnfinishedTransfer) {
    // These 5000 bytes must not show up in the next transfer, which begins again at 100B. Its text
    // does include the unfinished line, as the capture keeps everything.
    progress_show(0, 0, PROGRESS_START, 0);
    progress_show(5000, 0, PROGRESS_UPDATE, 100);
    // No finish (a write error); the next transfer starts afresh.
    std::string out = run(0, 0, {{100, 100}});
    EXPECT_EQ(out, "\n [ Starting transfer ]"
                   "\r  4.88K  done at   4.88K/s (av:   4.88K/s), 00:00:01"
                   "\n [ Starting transfer ]"
                   "\r   100B  done at 100.00B/s (av: 100.00B/s), 00:00:01"
                   "\n\n");
}

TEST(ProgressTexts, HoursMinutesSeconds) {
    struct {
        double seconds;
        const char* hms;
        const char* eta;
    } cases[] = {
        {0, "00:00:00", ""},
        {0.4, "00:00:00", "00:00:00"},
        {59.9, "00:00:59", "00:00:59"},
        {3661, "01:01:01", "01:01:01"},
        {360000, "100:00:00", "100:00:00"},
        {-200, "00:-3:-20", "00:-3:-20"},
    };
    // Fractions are cut off, not rounded, and hours may take more than two digits. The time left
    // is empty for exactly 0 but not for 0.4. For -200 each part carries the sign: -3 minutes and
    // -20 seconds.
    for (const auto& c : cases) {
        EXPECT_EQ(hms_text(c.seconds), c.hms) << c.seconds;
        EXPECT_EQ(eta_text(c.seconds), c.eta) << c.seconds;
    }
}

} // namespace
