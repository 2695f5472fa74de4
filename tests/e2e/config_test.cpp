// Startup files as the programs read them: the system file under ETC, the
// user's file under HOME or named by VRELTRC, their order and their errors.
// No test reaches beyond 127.0.0.1.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixture_http.h"
#include "process.h"

namespace {

class StartupFiles : public ::testing::Test {
  protected:
    process_result run(std::vector<std::string> args,
                       const std::map<std::string, std::string>& env = {}) const {
        return process_run(VRELTSSL_PATH, dir_.options(std::move(args), env));
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/";
    }

    const std::string missing =
        "vreltssl: missing URL\nUsage: vreltssl [OPTION]... [URL]...\n\nTry `vreltssl --help' "
        "for more options.\n";
    const std::string verbose_and_quiet =
        "Can't be verbose and quiet at the same time.\nUsage: vreltssl [OPTION]... [URL]...\n";

    program_sandbox dir_;
};

TEST_F(StartupFiles, UserFileInHome) {
    dir_.write("home/.vreltrc", "# settings\nverbose = on\nquiet = on\n");
    auto r = run({url()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, verbose_and_quiet);
    EXPECT_EQ(r.err, "");
}

TEST_F(StartupFiles, CommandLineOverridesTheFiles) {
    dir_.write("home/.vreltrc", "quiet = on\n");
    EXPECT_EQ(run({"-v", url()}).out, verbose_and_quiet);
    EXPECT_EQ(run({"-e", "quiet=off", "-v"}).out, missing);
}

TEST_F(StartupFiles, SystemFileFirstThenUserFile) {
    dir_.write("etc/.vreltrc", "quiet = on\n");
    EXPECT_EQ(run({"-v", url()}).out, verbose_and_quiet);
    dir_.write("home/.vreltrc", "quiet = off\n");
    EXPECT_EQ(run({"-v"}).out, missing);
}

TEST_F(StartupFiles, VreltrcNamesTheUserFile) {
    dir_.write("home/.vreltrc", "quiet = on\n");
    dir_.write("mine", "quiet = off\n");
    auto r = run({"-v"}, {{"VRELTRC", dir_.file("mine")}});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, missing);
    // Empty counts as unset: the home file is read.
    EXPECT_EQ(run({"-v", url()}, {{"VRELTRC", ""}}).out, verbose_and_quiet);
}

// The file VRELTRC names is to be read: one missing or unreadable (a
// directory) ends the program with status 1 before anything is fetched.
TEST_F(StartupFiles, VreltrcFileThatCannotBeReadEndsTheProgram) {
    std::filesystem::create_directory(dir_.file("rcdir"));
    const std::pair<std::string, std::string> cases[] = {
        {dir_.file("nope"), "vreltssl: " + dir_.file("nope") + ": No such file or directory.\n"},
        {dir_.file("rcdir"),
         "vreltssl: Cannot read " + dir_.file("rcdir") + " (Is a directory).\n"},
    };
    for (const auto& [file, message] : cases) {
        SCOPED_TRACE(file);
        vrelt_test::http_fixture server;
        auto r = run({"-O", "/dev/null", server.url("/x")}, {{"VRELTRC", file}});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(StartupFiles, ErrorsNameTheFileAndLineAndTheRunGoesOn) {
    dir_.write("home/.vreltrc", "tries = 3\n"
                                "tries 5\n"
                                "nosuchkey = 1\n"
                                "quota = 5kb\n"
                                "robots = perhaps\n"
                                "quiet = on\n");
    auto r = run({"-v", url()});
    const std::string rc = dir_.file("home") + "/.vreltrc";
    EXPECT_EQ(r.err, "vreltssl: Error in " + rc + " at line 2.\n" + "vreltssl: Error in " + rc +
                         " at line 3.\n" + "quota: Invalid specification `5kb'\n" +
                         "vreltssl: Error in " + rc + " at line 4.\n" +
                         "vreltssl: robots: Please specify on or off.\n" + "vreltssl: Error in " +
                         rc + " at line 5.\n");
    // The last line still counted.
    EXPECT_EQ(r.out, verbose_and_quiet);
}

TEST_F(StartupFiles, SameFileAsTheSystemFileIsReadOnce) {
    dir_.write("etc/.vreltrc", "quiet = on\n");
    auto r = run({"-q"}, {{"VRELTRC", dir_.file("etc") + "/.vreltrc"}});
    EXPECT_EQ(r.err, "vreltssl: Warning: Both system and user vreltrc point to `" +
                         dir_.file("etc") + "/.vreltrc'.\n");
    EXPECT_EQ(r.out, missing);
}

TEST_F(StartupFiles, UnreadableSystemFileIsReportedAndSkipped) {
    std::filesystem::create_directories(dir_.file("etc/.vreltrc"));
    auto r = run({});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("vreltssl: Cannot read " + dir_.file("etc") + "/.vreltrc ("),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, missing);
}

TEST_F(StartupFiles, TildeInAFileNameMeansHome) {
    dir_.write("home/.vreltrc", "logfile = ~/run.log\ndebug = on\ntries = 1\n");
    auto r = run({url()});
    EXPECT_EQ(r.exit_status, 1);
    auto log = dir_.read("home/run.log");
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->rfind("DEBUG output created by Vrelt 1.7.1-pre1 on os2_emx.\n", 0), 0u);
}

TEST_F(StartupFiles, InputFileNamedInAStartupFile) {
    dir_.write("home/list", "\n");
    dir_.write("home/.vreltrc", "input = ~/list\n");
    auto r = run({});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "No URLs found in " + dir_.file("home") + "/list.\n");
}

TEST_F(StartupFiles, NetrcGivesThePasswordOfTheUrlsUser) {
    vrelt_test::http_fixture server;
    server.add(vrelt_test::http_script().respond(vrelt_test::http_response(200, "OK", {}, "x")));
    dir_.write("home/.netrc", "machine 127.0.0.1 login alice password s3cret\n");
    std::string u = server.url("/f");
    u.insert(u.find("//") + 2, "alice@");
    auto r = run({"-q", u});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // alice:s3cret in Base64.
    EXPECT_EQ(requests[0].header("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(StartupFiles, NetrcOffInAStartupFile) {
    vrelt_test::http_fixture server;
    server.add(vrelt_test::http_script().respond(vrelt_test::http_response(200, "OK", {}, "x")));
    dir_.write("home/.netrc", "machine 127.0.0.1 login alice password s3cret\n");
    dir_.write("home/.vreltrc", "netrc = off\n");
    std::string u = server.url("/f");
    u.insert(u.find("//") + 2, "alice@");
    auto r = run({"-q", u});
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].header("Authorization"), "Basic YWxpY2U6czNjcmV0");
}

} // namespace
