// The HTTP road against answers that cut, lie or point elsewhere: what ends a
// try, what is written, and where.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixture_http.h"
#include "name_occupant.h"
#include "process.h"
#include "test_ca.h"

using vrelt_test::http_fixture;
using vrelt_test::http_response;
using vrelt_test::http_script;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class HttpHardening : public ::testing::Test {
  protected:
    process_result run(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--waitretry=0"};
        all.insert(all.end(), args.begin(), args.end());
        return process_run(VRELTSSL_PATH, test_ca_run_options(work_.path(), all));
    }
    scoped_temp_dir work_;
};

// A head without its empty line is no answer: the retry gets the document and
// the bytes on disk are never truncated by the cut answer.
TEST_F(HttpHardening, CutOffHeadFailsTheTry) {
    const char* cut[] = {"HTTP/1.0 200 OK\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n",
                         "HTTP/1.0 200 OK\r\nContent-Le"};
    for (const char* answer : cut) {
        SCOPED_TRACE(answer);
        work_.write("x.txt", "old contents");
        http_fixture server;
        server.add(http_script().read_request().send(answer).close());
        auto r = run({"-t", "1", server.url("/x.txt")});
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "End of file while parsing headers.\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "saved")) << r.err;
        EXPECT_EQ(work_.read("x.txt"), "old contents");

        http_fixture again;
        again.add(http_script().read_request().send(answer).close());
        again.add(http_script().respond(http_response(200, "OK", {}, "hello")));
        std::remove(work_.file("x.txt").c_str());
        r = run({"-t", "2", again.url("/x.txt")});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(work_.read("x.txt"), "hello");
    }
}

// Continuing after a broken try: the range answers that continue the file,
// and those that must fail the try (and are retried) instead of corrupting it.
TEST_F(HttpHardening, RangeAndUnsatisfiableAnswersOnARetry) {
    const std::string body = "0123456789";
    struct range_case {
        const char* name;
        std::string second; // the answer to "Range: bytes=4-"
        bool completes;     // the second answer finishes the file
        std::vector<std::string> args;
    } cases[] = {
        {"206 with a total",
         http_response(206, "Partial", {"Content-Range: bytes 4-9/10"}, "456789"),
         true,
         {}},
        {"206 with an unknown total",
         http_response(206, "Partial", {"Content-Range: bytes 4-9/*"}, "456789"),
         true,
         {}},
        {"206 with an unknown total and no length",
         "HTTP/1.0 206 Partial\r\nContent-Range: bytes 4-9/*\r\n\r\n456789",
         true,
         {}},
        {"206 that does not say which part it holds",
         http_response(206, "Partial", {}, "456789"),
         false,
         {}},
        {"206 at another offset",
         http_response(206, "Partial", {"Content-Range: bytes 3-9/*"}, "3456789"),
         false,
         {}},
        {"416 without a total", http_response(416, "Range Not Satisfiable", {}, "no"), false, {}},
        {"416 with a larger total",
         http_response(416, "Range Not Satisfiable", {"Content-Range: bytes */10"}, "no"),
         false,
         {}},
        {"416 with no total under -c",
         http_response(416, "Range Not Satisfiable", {}, "no"),
         false,
         {"-c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(work_.file("f").c_str());
        http_fixture server;
        server.add(http_script()
                       .read_request()
                       .send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n" + body.substr(0, 4))
                       .close());
        server.add(http_script().reply([&](const std::string& req) {
            return contains(req, "Range: bytes=4-\r\n") ? c.second
                                                        : http_response(500, "Expected a range");
        }));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-t", "2", server.url("/f")});
        auto r = run(args);
        if (c.completes) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(work_.read("f"), body);
        } else {
            EXPECT_EQ(r.exit_status, 1) << r.err;
            EXPECT_EQ(work_.read("f"), body.substr(0, 4)); // never reported complete nor rewritten
            EXPECT_FALSE(contains(r.err, "already fully retrieved")) << r.err;
            EXPECT_FALSE(contains(r.err, "saved")) << r.err;
        }
    }
}

// A 416 proves a file complete only by its total, or, with no total, for a
// file the continue option found on disk; a smaller total shows the file
// longer than the document, which is refused as well.
TEST_F(HttpHardening, UnsatisfiableRangeThatProvesTheFileComplete) {
    struct proven_case {
        const char* name;
        std::string answer;
        bool complete;
        bool longer;
    } cases[] = {
        {"total equal", http_response(416, "RNS", {"Content-Range: bytes */4"}, "no"), true, false},
        {"total smaller", http_response(416, "RNS", {"Content-Range: bytes */3"}, "no"), false,
         true},
        {"no total", http_response(416, "RNS", {}, "no"), true, false},
        {"total larger", http_response(416, "RNS", {"Content-Range: bytes */5"}, "no"), false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        work_.write("g", "abcd");
        http_fixture server;
        server.add(http_script().respond(c.answer));
        auto r = run({"-c", "-t", "1", server.url("/g")});
        EXPECT_EQ(r.exit_status, c.complete ? 0 : 1) << r.err;
        EXPECT_EQ(contains(r.err, "The file is already fully retrieved"), c.complete) << r.err;
        EXPECT_EQ(contains(r.err, "g: The local file is longer than the remote file; "
                                  "refusing to continue.\n"),
                  c.longer)
            << r.err;
        EXPECT_EQ(work_.read("g"), "abcd");
    }
}

// The html suffix goes through the same rules as the name it replaces.
TEST_F(HttpHardening, HtmlSuffixUnderNoClobberNumberingAndTimeStamping) {
    const std::string lm = "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT";
    const time_t remote = 784111777;
    struct suffix_case {
        const char* name;
        std::vector<std::string> args;
        time_t local_time; // of the existing page.php.html
        const char* file;  // where the new page must be (or "" for nowhere)
        size_t requests;
        const char* message;
    } cases[] = {
        {"no-clobber",
         {"-nc"},
         remote,
         "",
         1,
         "File `page.php.html' already there, will not retrieve."},
        {"numbering", {}, remote, "page.php.html.1", 1, "saved"},
        {"time-stamping, current", {"-N"}, remote, "", 2, "not retrieving"},
        {"time-stamping, outdated", {"-N"}, remote - 1, "page.php.html", 3, "Remote file is newer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir dir;
        dir.write("page.php.html", "local edits");
        struct timespec times[2] = {{c.local_time, 0}, {c.local_time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file("page.php.html").c_str(), times, 0), 0);
        http_fixture server;
        server.add(http_script().reply([&](const std::string&) {
            return http_response(200, "OK", {"Content-Type: text/html", lm}, "local edits");
        }));
        std::vector<std::string> args = {"--waitretry=0", "-E"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(server.url("/page.php"));
        auto r = process_run(VRELTSSL_PATH, test_ca_run_options(dir.path(), args));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_EQ(server.requests().size(), c.requests);
        if (*c.file) {
            EXPECT_TRUE(dir.read(c.file)) << c.file;
        }
        struct stat st {};
        ASSERT_EQ(stat(dir.file("page.php.html").c_str(), &st), 0);
        if (std::string(c.file) != "page.php.html")
            EXPECT_EQ(st.st_mtime, c.local_time); // untouched
        else
            EXPECT_EQ(st.st_mtime, remote);
        EXPECT_FALSE(dir.read("page.php"));
    }
}

// A symbolic link planted at a name from a URL is never written through,
// whatever the options; the user's own -O name is followed.
TEST_F(HttpHardening, PlantedLinkIsNeverWrittenThrough) {
    const std::vector<std::vector<std::string>> option_sets = {{}, {"-c"}, {"-N"}, {"-nc"}};
    for (const auto& options : option_sets) {
        for (bool dangling : {false, true}) {
            SCOPED_TRACE(testing::Message() << options.size() << (dangling ? " dangling" : ""));
            scoped_temp_dir outside;
            scoped_temp_dir dir;
            const std::string target = outside.file("victim");
            if (!dangling)
                outside.write("victim", "precious");
            ASSERT_EQ(symlink(target.c_str(), dir.file("index.html").c_str()), 0);
            http_fixture server;
            server.add(http_script().reply([](const std::string&) {
                return http_response(200, "OK", {"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT"},
                                     "evil bytes");
            }));
            std::vector<std::string> args = {"--waitretry=0", "-t", "1"};
            args.insert(args.end(), options.begin(), options.end());
            args.push_back(server.url("/"));
            auto r = process_run(VRELTSSL_PATH, test_ca_run_options(dir.path(), args));
            // Plain runs number around the link; with -c the open refuses it.
            if (options.empty()) {
                EXPECT_EQ(dir.read("index.html.1"), "evil bytes");
            }
            if (options == std::vector<std::string>{"-c"}) {
                EXPECT_EQ(r.exit_status, 1) << r.err;
                EXPECT_TRUE(contains(r.err, "index.html: a symbolic link, never written through\n"))
                    << r.err;
                EXPECT_FALSE(contains(r.err, "Too many levels of symbolic links")) << r.err;
            }
            EXPECT_EQ(outside.read("victim"),
                      dangling ? std::nullopt : std::optional<std::string>("precious"));
            struct stat st {};
            ASSERT_EQ(lstat(dir.file("index.html").c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode)); // not replaced either
        }
    }
    scoped_temp_dir outside;
    outside.write("mine", "");
    ASSERT_EQ(symlink(outside.file("mine").c_str(), work_.file("out").c_str()), 0);
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "wanted")));
    auto r = run({"-O", "out", server.url("/")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(outside.read("mine"), "wanted");
}

// --backups moves only regular files, and only into a name that holds
// nothing or the oldest copy: a user's directory, FIFO, device or link among
// the numbered names stays, reported, and the file itself is then not
// rewritten, so that no copy is lost.
TEST_F(HttpHardening, BackupsRotateAroundNothingButRegularFiles) {
    const std::string outside = work_.file("outside");
    for (vrelt_test::occupant kind : vrelt_test::every_occupant) {
        for (const char* backups : {"1", "2"}) {
            SCOPED_TRACE(std::string(vrelt_test::occupant_name(kind)) + ", --backups=" + backups);
            scoped_temp_dir dir;
            dir.write("x.txt", "old copy");
            ASSERT_TRUE(vrelt_test::occupant_make(kind, dir.file("x.txt.1"), outside));
            http_fixture server;
            server.add(http_script().respond(http_response(200, "OK", {}, "new copy")));
            auto r = process_run(
                VRELTSSL_PATH, test_ca_run_options(dir.path(), {"-nv", "-x", "-nH",
                                                                std::string("--backups=") + backups,
                                                                server.url("/x.txt")}));
            EXPECT_EQ(r.exit_status, 1) << r.err;
            const std::string reason = kind == vrelt_test::occupant::symbolic_link
                                           ? "a symbolic link\n"
                                           : "not a regular file\n";
            EXPECT_TRUE(
                contains(r.err, std::string(backups) == "1"
                                    ? "Cannot rotate x.txt to x.txt.1: x.txt.1: " + reason
                                    : "Cannot rotate x.txt.1 to x.txt.2: x.txt.1: " + reason))
                << r.err;
            EXPECT_EQ(dir.read("x.txt"), "old copy");
            EXPECT_TRUE(vrelt_test::occupant_kept(kind, dir.file("x.txt.1"), outside));
            EXPECT_FALSE(
                std::filesystem::exists(std::filesystem::symlink_status(dir.file("x.txt.2"))));
        }
    }
}

TEST_F(HttpHardening, LocationShownWithoutItsPassword) {
    http_fixture server;
    server.add(http_script().respond(http_response(
        302, "Found",
        {"Location: http://joe:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/next"})));
    server.add(http_script().respond(http_response(200, "OK", {}, "x")));
    auto r = run({"-t", "1", server.url("/")});
    EXPECT_TRUE(contains(r.err, "Location: http://joe:<password>@127.0.0.1:")) << r.err;
    EXPECT_FALSE(contains(r.err, "s3cret")) << r.err;

    http_fixture page;
    page.add(http_script().respond(http_response(200, "OK", {"Content-Type: text/html"}, "<p>")));
    std::string url = "http://joe:s3cret@127.0.0.1:" + std::to_string(page.port()) + "/p.html";
    r = run({"-r", url});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "s3cret")) << r.err;
}

TEST_F(HttpHardening, ReadErrorLineEndsWithABlank) {
    http_fixture server;
    server.add(http_script().read_request().send("HTTP/1.0 200 OK\r\n\r\nabc").pause(3000));
    auto r = run({"-t", "1", "-T", "1", server.url("/r")});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Read error at byte 3 (Connection timed out). Giving up."))
        << r.err;
}

} // namespace
