// The task-list title: the texts handed to the platform, checked through a fake
// backend, and the default backend that has no entry.
#include "os2/title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class TitleTest : public ::testing::Test {
  protected:
    void SetUp() override { install(task_list_entry{1, "Starting title"}); }
    void TearDown() override { title_set_backend({}); }

    void install(std::optional<task_list_entry> entry) {
        changes.clear();
        title_set_backend(
            task_list_backend{[entry](long) { return entry; },
                              [this](const std::string& title) { changes.push_back(title); }});
    }

    std::vector<std::string> changes;
};

TEST_F(TitleTest, UrlTitleShowsTheFirst51Characters) {
    title_update(TITLE_INIT);
    std::string url = "http://example.com/" + std::string(61, 'a'); // 80 characters
    title_update(TITLE_URL, url);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0], "VRelt [" + url.substr(0, 51) + "]");
    EXPECT_EQ(changes[0].size(), 59u);
}

TEST_F(TitleTest, ProgressTitleCarriesTheBaseNameOfTheWholeUrl) {
    title_update(TITLE_INIT);
    // The base name comes from the whole URL, not from its first 51 characters.
    std::string url = "http://example.com/" + std::string(40, 'd') + "/file.tar.gz";
    title_update(TITLE_URL, url);
    title_update(TITLE_PROGRESS, " 42% (eta: 00:01:00) at");
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1], "VRelt:  42% (eta: 00:01:00) at [file.tar.gz]");
}

TEST_F(TitleTest, UrlWithoutSlashIsItsOwnBaseName) {
    title_update(TITLE_INIT);
    title_update(TITLE_URL, "example.com");
    title_update(TITLE_PROGRESS, "p");
    EXPECT_EQ(changes.back(), "VRelt: p [example.com]");
}

TEST_F(TitleTest, UrlEndingInSlashGivesEmptyBrackets) {
    title_update(TITLE_INIT);
    title_update(TITLE_URL, "http://example.com/dir/");
    title_update(TITLE_PROGRESS, "  1.00K at 100.00B/s of");
    EXPECT_EQ(changes.back(), "VRelt:   1.00K at 100.00B/s of []");
}

TEST_F(TitleTest, LongProgressTitleIsCutTo63Characters) {
    title_update(TITLE_INIT);
    title_update(TITLE_URL, "http://example.com/" + std::string(50, 'n'));
    title_update(TITLE_PROGRESS, std::string(30, 'p'));
    std::string full = "VRelt: " + std::string(30, 'p') + " [" + std::string(50, 'n') + "]";
    EXPECT_EQ(changes.back(), full.substr(0, 63));
}

TEST_F(TitleTest, EmptyTextsChangeNothing) {
    title_update(TITLE_INIT);
    title_update(TITLE_URL, "http://example.com/a.html");
    title_update(TITLE_URL, "");
    title_update(TITLE_PROGRESS, "");
    ASSERT_EQ(changes.size(), 1u);
    title_update(TITLE_PROGRESS, "x");
    EXPECT_EQ(changes.back(), "VRelt: x [a.html]");
}

TEST_F(TitleTest, RestoreHappensOnce) {
    title_update(TITLE_INIT);
    title_update(TITLE_URL, "http://example.com/a.html");
    title_update(TITLE_RESTORE);
    title_update(TITLE_RESTORE);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1], "Starting title");
    // The base name went with the restore.
    title_update(TITLE_PROGRESS, "x");
    EXPECT_EQ(changes.back(), "VRelt: x []");
}

TEST_F(TitleTest, NothingHappensBeforeInit) {
    title_update(TITLE_URL, "http://example.com/a");
    title_update(TITLE_PROGRESS, "x");
    title_update(TITLE_RESTORE);
    EXPECT_TRUE(changes.empty());
}

TEST_F(TitleTest, NoEntryOrInvisibleEntryMakesEveryModeANoOp) {
    for (std::optional<task_list_entry> entry :
         {std::optional<task_list_entry>{}, std::optional(task_list_entry{0, "hidden"})}) {
        install(entry);
        title_update(TITLE_INIT);
        title_update(TITLE_URL, "http://example.com/a");
        title_update(TITLE_PROGRESS, "x");
        title_update(TITLE_RESTORE);
        EXPECT_TRUE(changes.empty());
    }
}

TEST(TitleDefaultBackend, WritesNothingToTheConsole) {
    // No terminal-title sequences: they would end up in log files.
    title_set_backend({});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    title_update(TITLE_INIT);
    title_update(TITLE_URL, "http://example.com/a");
    title_update(TITLE_PROGRESS, "x");
    title_update(TITLE_RESTORE);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
