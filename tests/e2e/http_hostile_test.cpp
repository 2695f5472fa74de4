// Hostile servers against the built program: broken, lying, endless and
// silent answers, and bodies cut at random offsets over many tries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixture_http.h"
#include "process.h"
#include "test_ca.h"

using vrelt_test::http_fixture;
using vrelt_test::http_response;
using vrelt_test::http_script;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Every entry of `dir` and below, as paths relative to it.
std::vector<std::string> tree_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(std::filesystem::relative(e.path(), dir).string());
    return names;
}

struct hostile_case {
    const char* name;
    std::function<http_script(int port)> script;
    std::string path;
    int exit_status;
    std::string message; // in the standard error
};

TEST(HostileServer, NoCrashNoHangNoEscape) {
    const std::string many_cookies = [] {
        std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n";
        for (int i = 0; i < 100000; ++i)
            head += "Set-Cookie: c" + std::to_string(i) + "=v; path=/\r\n";
        return head + "\r\nok";
    }();
    std::vector<hostile_case> cases = {
        {"lying length",
         [](int) {
             return http_script().read_request().send(
                 "HTTP/1.0 200 OK\r\nContent-Length: 99\r\n\r\nab");
         },
         "/a", 1, "Connection closed at byte 2."},
        {"garbage head",
         [](int) { return http_script().read_request().send("\x01\x02garbage\r\n\r\n"); }, "/a", 1,
         "Malformed status line"},
        {"endless head",
         [](int) {
             return http_script().read_request().send("HTTP/1.0 200 OK\r\n" +
                                                      std::string(5 << 20, 'X'));
         },
         "/a", 1, "Read error (Message too long) in headers."},
        {"dripping head",
         [](int) {
             return http_script().read_request().send_chunked(
                 "HTTP/1.0 200 OK\r\nX-A: " + std::string(64, 'a'), 16, 300);
         },
         "/a", 1, "End of file while parsing headers."},
        {"stall past the time-out",
         [](int) {
             return http_script()
                 .read_request()
                 .send("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nab")
                 .pause(4000);
         },
         "/a", 1, "Read error at byte 2/9 (Connection timed out)."},
        {"accepts and never answers", [](int) { return http_script().hold(); }, "/a", 1,
         "Connection timed out"},
        {"many cookies", [&](int) { return http_script().respond(many_cookies); }, "/a", 0,
         "saved [2/2]"},
        {"redirection to file:",
         [](int) {
             return http_script().respond(
                 http_response(302, "Found", {"Location: file:///etc/passwd"}));
         },
         "/a", 1, "file:///etc/passwd: Unknown/unsupported protocol."},
        {"redirection with CR LF",
         [](int port) {
             return http_script().respond(http_response(
                 302, "Found",
                 {"Location: http://127.0.0.1:" + std::to_string(port) + "/x%0d%0aX-Evil:%201"}));
         },
         "/a", 1, ""},
        {"dot-dot path",
         [](int) { return http_script().respond(http_response(200, "OK", {}, "d")); },
         "/../../../up.txt", 0, "saved"},
        {"escaped dot-dot path",
         [](int) { return http_script().respond(http_response(200, "OK", {}, "d")); },
         "/%2e%2e/%2e%2e/up.txt", 0, "saved"},
        {"escaped slash",
         [](int) { return http_script().respond(http_response(200, "OK", {}, "d")); },
         "/a%2F..%2F..%2Fup.txt", 0, "saved"},
        {"control bytes",
         [](int) { return http_script().respond(http_response(200, "OK", {}, "d")); },
         "/a%01%1b%7f.txt", 0, "saved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scoped_temp_dir top;
        std::filesystem::create_directory(top.file("work"));
        http_fixture server;
        server.add(c.script(server.port()));
        const auto start = std::chrono::steady_clock::now();
        auto r = process_run(VRELTSSL_PATH,
                             test_ca_run_options(top.file("work"),
                                                 {"-t", "1", "-T", "1", "-x", server.url(c.path)}));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.term_signal, 0);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_LT(took, std::chrono::seconds(8));
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        for (const auto& name : tree_of(top.path()))
            EXPECT_EQ(name.rfind("work", 0), 0u) << name; // nothing beside the working directory
        for (const auto& name : tree_of(top.file("work")))
            for (char ch : name)
                EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 && ch != '\0') << name;
    }
}

// A 20 MB body cut at random offsets, the Range honoured: every download ends
// byte-exact, continued by the retries, with and without -c.
TEST(HostileServer, RandomCutsEndByteExact) {
    const unsigned seed = std::random_device{}();
    std::printf("fault injection seed: %u\n", seed);
    std::mt19937 rng(seed);
    std::string body(20 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(rng());
    for (bool with_continue : {false, true}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << (with_continue ? " -c" : ""));
        scoped_temp_dir dir;
        std::mt19937 cuts(seed + with_continue);
        http_fixture server;
        auto answer = [&](const std::string& req, bool cut_it) {
            size_t from = 0;
            if (auto p = req.find("Range: bytes="); p != std::string::npos)
                from = std::stoull(req.substr(p + 13));
            const size_t left = body.size() - from;
            const size_t cut =
                cut_it ? from + std::uniform_int_distribution<size_t>(0, left)(cuts) : body.size();
            std::string head = from ? "HTTP/1.0 206 Partial\r\nContent-Range: bytes " +
                                          std::to_string(from) + "-" +
                                          std::to_string(body.size() - 1) + "/" +
                                          std::to_string(body.size()) + "\r\n"
                                    : "HTTP/1.0 200 OK\r\n";
            head += "Content-Length: " + std::to_string(left) + "\r\n\r\n";
            return head + body.substr(from, cut - from);
        };
        // Five answers cut at random, then whole answers (the last script repeats).
        for (int i = 0; i < 5; ++i)
            server.add(
                http_script().reply([&](const std::string& req) { return answer(req, true); }));
        server.add(http_script().reply([&](const std::string& req) { return answer(req, false); }));
        std::vector<std::string> args = {"--waitretry=0", "-q", "-t", "20"};
        if (with_continue)
            args.push_back("-c");
        args.push_back(server.url("/big.bin"));
        auto r = process_run(VRELTSSL_PATH, test_ca_run_options(dir.path(), args));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        auto got = dir.read("big.bin");
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), body.size());
        EXPECT_TRUE(*got == body);
        EXPECT_GE(server.connection_count(), 2); // the cuts were met
    }
}

} // namespace
