// Cookies as a user meets them: a cookie that one response sets goes back with
// the next request to the same host and to no other, also through a proxy,
// and --save-cookies and --load-cookies carry cookies from one run to the
// next. Every server is on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture_http.h"
#include "name_occupant.h"
#include "process.h"
#include "test_data.h"

namespace {

using vrelt_test::http_fixture;
using vrelt_test::http_response;
using vrelt_test::http_script;

class Cookies : public ::testing::Test {
  protected:
    process_result run(std::vector<std::string> args,
                       const std::map<std::string, std::string>& env = {}) const {
        return process_run(VRELTSSL_PATH, dir_.options(std::move(args), env));
    }

    static std::string page(std::initializer_list<std::string_view> headers = {}) {
        return http_response(200, "OK", headers, "body\n");
    }

    program_sandbox dir_;
};

TEST_F(Cookies, SetCookieGoesBackToTheSameHostOnly) {
    http_fixture server;
    server.add(http_script().respond(page(
        {"Set-Cookie: sid=abc; path=/", "Set-Cookie: deep=1; path=/a/b", "Set-Cookie: here=1"})));
    server.add(http_script().respond(page()));
    server.add(http_script().respond(page()));
    server.add(http_script().respond(page()));
    auto r = run({"-q", server.url("/a/b/first"), server.url("/a/second"), server.url("/a/b/third"),
                  server.url("/a/other", "localhost")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    // Without a Path attribute a cookie covers only the path it came with.
    EXPECT_EQ(requests[1].header("Cookie"), "sid=abc");
    // The longer path goes first.
    EXPECT_EQ(requests[2].header("Cookie"), "deep=1; sid=abc");
    // Another host name for the same server gets nothing.
    EXPECT_EQ(requests[3].header("Cookie"), std::nullopt);
}

TEST_F(Cookies, CookiesOffNeitherStoresNorSends) {
    http_fixture server;
    server.add(http_script().respond(page({"Set-Cookie: sid=abc"})));
    server.add(http_script().respond(page()));
    auto r = run({"-q", "--cookies=off", server.url("/first"), server.url("/second")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Cookie"), std::nullopt);
}

TEST_F(Cookies, ThroughAProxyTheDocumentHostDecides) {
    http_fixture proxy;
    proxy.add(http_script().respond(page({"Set-Cookie: sid=doc2; path=/"})));
    proxy.add(http_script().respond(page()));
    proxy.add(http_script().respond(page()));
    auto r =
        run({"-q", "http://127.0.0.2/first", "http://127.0.0.2/second", "http://127.0.0.3/third"},
            {{"http_proxy", proxy.url("/")}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].request_line(), "GET http://127.0.0.2/first HTTP/1.0");
    EXPECT_EQ(requests[1].header("Cookie"), "sid=doc2");
    EXPECT_EQ(requests[2].header("Cookie"), std::nullopt);
}

TEST_F(Cookies, SaveAndLoadAcrossTwoRuns) {
    std::string file = dir_.file("cookies.txt");
    {
        http_fixture server;
        server.add(http_script().respond(
            page({"Set-Cookie: keep=1 2; max-age=3600; path=/", "Set-Cookie: session=x; path=/",
                  "Set-Cookie: bad=\"a\r\n .evil:80 TRUE / FALSE "
                  "9999999999 sid forged\"; max-age=3600"})));
        auto r = run({"-q", "--save-cookies=" + file, server.url("/set")});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        auto text = dir_.read("cookies.txt");
        ASSERT_TRUE(text) << r.err;
        EXPECT_EQ(text->rfind("# HTTP cookie file.\n", 0), 0u);
        std::string key = "127.0.0.1:" + std::to_string(server.port()) + "\tFALSE\t/\tFALSE\t";
        EXPECT_NE(text->find(key), std::string::npos) << *text;
        EXPECT_NE(text->find("\tkeep\t1 2\n"), std::string::npos) << *text;
        EXPECT_EQ(text->find("session"), std::string::npos);
        EXPECT_EQ(text->find("evil"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The second run needs the same port: load the file while this server
        // still listens.
        server.add(http_script().respond(page()));
        server.add(http_script().respond(page()));
        auto second = run({"-q", "--load-cookies=" + file, server.url("/one"), server.url("/two")});
        ASSERT_EQ(second.exit_status, 0) << second.err;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[1].header("Cookie"), "keep=1 2");
        EXPECT_EQ(requests[2].header("Cookie"), "keep=1 2");
    }
    // Nothing left behind beside the file.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cookies.txt", "etc", "home", "work"}));
}

TEST_F(Cookies, LoadAndSaveTheSameFile) {
    http_fixture server;
    std::string file = dir_.file("jar.txt");
    dir_.write("jar.txt", "# old\n127.0.0.1:" + std::to_string(server.port()) +
                              "\tFALSE\t/\tFALSE\t9999999999\told\tv\n");
    server.add(http_script().respond(page({"Set-Cookie: new=w; max-age=3600"})));
    auto r = run({"-q", "--load-cookies=" + file, "--save-cookies=" + file, server.url("/x")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Cookie"), "old=v");
    auto text = dir_.read("jar.txt");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\told\tv\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("\tnew\tw\n"), std::string::npos) << *text;
    EXPECT_EQ(text->find("# old"), std::string::npos);
}

// Reads a FIFO to its end in a thread of its own, as the user's reader of
// the cookie file would.
class fifo_reader {
  public:
    explicit fifo_reader(std::string path)
        : path_(std::move(path)), thread_([this] { read_all(); }) {}
    // Everything read; a reader that no writer ever met is let go first.
    std::string finish() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        thread_.join();
        return text_;
    }

  private:
    void read_all() {
        int fd = ::open(path_.c_str(), O_RDONLY);
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text_.append(buffer, static_cast<size_t>(n));
        if (fd >= 0)
            ::close(fd);
    }
    std::string path_;
    std::string text_;
    std::thread thread_;
};

// --save-cookies writes where the user points: through a symbolic link to
// its target (replaced as a regular file is, the link kept), into a FIFO or a
// device where it stands; a rename replaces only a regular file. A file that
// cannot be written ends the run with status 1 and leaves the old jar whole.
TEST_F(Cookies, SavedWhereTheUserPointsAndNothingElseReplaced) {
    namespace fs = std::filesystem;
    const std::string jar = dir_.file("jar.txt");
    const std::string elsewhere = dir_.file("home") + "/real.txt";
    struct save_case {
        const char* name;
        std::function<void()> place; // what stands at jar.txt before the run
        std::optional<long long> file_size_limit;
        int status;
        std::string message; // a line of the standard error; "" for none expected
        std::function<void(const std::string& err)> check;
    };
    auto saved = [](const std::optional<std::string>& text) {
        return text && text->starts_with("# HTTP cookie file.\n") &&
               text->find("\tkeep\t1\n") != std::string::npos;
    };
    std::optional<fifo_reader> reader;
    const save_case cases[] = {
        {"symbolic link to a jar elsewhere",
         [&] {
             dir_.write("home/real.txt", "old jar\n");
             fs::create_symlink(elsewhere, jar);
         },
         std::nullopt, 0, "",
         [&](const std::string&) {
             EXPECT_TRUE(saved(vrelt_test::read_file(elsewhere)));
             EXPECT_TRUE(
                 vrelt_test::occupant_kept(vrelt_test::occupant::symbolic_link, jar, elsewhere));
         }},
        {"dangling symbolic link", [&] { fs::create_symlink("home/real.txt", jar); }, std::nullopt,
         0, "",
         [&](const std::string&) {
             EXPECT_TRUE(saved(vrelt_test::read_file(elsewhere)));
             EXPECT_TRUE(vrelt_test::occupant_kept(vrelt_test::occupant::symbolic_link, jar,
                                                   "home/real.txt"));
         }},
        {"FIFO",
         [&] {
             ASSERT_TRUE(vrelt_test::occupant_make(vrelt_test::occupant::fifo, jar));
             reader.emplace(jar);
         },
         std::nullopt, 0, "",
         [&](const std::string&) {
             EXPECT_TRUE(saved(reader->finish()));
             EXPECT_TRUE(vrelt_test::occupant_kept(vrelt_test::occupant::fifo, jar));
         }},
        {"device node",
         [&] { ASSERT_TRUE(vrelt_test::occupant_make(vrelt_test::occupant::device, jar)); },
         std::nullopt, 0, "",
         [&](const std::string&) {
             EXPECT_TRUE(vrelt_test::occupant_kept(vrelt_test::occupant::device, jar));
         }},
        {"device node of a full disk",
         [&] { ASSERT_EQ(mknod(jar.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0); }, std::nullopt, 1,
         "Error writing to `" + jar + "': No space left on device\n",
         [&](const std::string&) {
             struct stat st {};
             ASSERT_EQ(lstat(jar.c_str(), &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
         }},
        {"regular file past the file size limit", [&] { dir_.write("jar.txt", "old jar\n"); }, 40,
         1, "Error writing to `" + jar + "': File too large\n",
         [&](const std::string&) { EXPECT_EQ(dir_.read("jar.txt"), "old jar\n"); }},
    };
    for (const save_case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(jar);
        fs::remove(elsewhere);
        c.place();
        http_fixture server;
        server.add(http_script().respond(page({"Set-Cookie: keep=1; max-age=3600; path=/"})));
        process_options options = dir_.options({"-nv", "--save-cookies=" + jar, server.url("/x")});
        options.file_size_limit = c.file_size_limit;
        auto r = process_run(VRELTSSL_PATH, options);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        c.check(r.err);
        // No temporary file is left beside the jar or its target.
        for (const std::string& dir : {dir_.path(), dir_.file("home")})
            for (const auto& e : fs::directory_iterator(dir))
                EXPECT_EQ(e.path().filename().string().find(".txt."), std::string::npos)
                    << e.path();
        reader.reset();
    }
}

// A cookie file that cannot be written where the user named it ends the
// run with status 1, the document saved all the same.
TEST_F(Cookies, UnwritableCookieFileEndsWithStatusOne) {
    const std::string regular = dir_.file("plain");
    dir_.write("plain", "a file");
    for (const std::string& file : {dir_.file("missing/jar.txt"), regular + "/jar.txt"}) {
        SCOPED_TRACE(file);
        http_fixture server;
        server.add(http_script().respond(page({"Set-Cookie: keep=1; max-age=3600; path=/"})));
        auto r = run({"-nv", "--save-cookies=" + file, server.url("/x")});
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("Cannot open cookies file `" + file + "': "), std::string::npos)
            << r.err;
        EXPECT_EQ(dir_.read("work/x"), "body\n");
        std::filesystem::remove(dir_.file("work/x"));
    }
    EXPECT_EQ(dir_.read("plain"), "a file");
}

// A cookie file that cannot be read is reported with the reason, and the run
// goes on without its cookies.
TEST_F(Cookies, UnreadableLoadFileIsReportedAndTheRunGoesOn) {
    std::filesystem::create_directory(dir_.file("jars"));
    const std::pair<std::string, std::string> cases[] = {
        {dir_.file("none.txt"),
         "Cannot open cookies file `" + dir_.file("none.txt") + "': No such file or directory\n"},
        {dir_.file("jars"),
         "Cannot read cookies file `" + dir_.file("jars") + "': Is a directory\n"},
    };
    for (const auto& [file, message] : cases) {
        SCOPED_TRACE(file);
        http_fixture server;
        server.add(http_script().respond(page()));
        auto r = run({"-nv", "-O", "/dev/null", "--load-cookies=" + file, server.url("/x")});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

} // namespace
