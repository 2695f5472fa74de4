// HTTP downloads through the built programs against the loopback server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixture_http.h"
#include "process.h"
#include "test_ca.h"
#include "test_data.h"

using vrelt_test::http_fixture;
using vrelt_test::http_response;
using vrelt_test::http_script;
using vrelt_test::test_cert_kind;

namespace {

class HttpProgram : public ::testing::Test {
  protected:
    process_result run(const char* program, const std::vector<std::string>& args) {
        return process_run(program, test_ca_run_options(work_.path(), args));
    }
    scoped_temp_dir work_;
};

TEST_F(HttpProgram, DownloadsIntoAFileInEveryBuild) {
    const std::string body(70000, 'z');
    for (const char* program : {VRELTSSL_PATH, VRELTDOT_PATH, VRELT_PATH}) {
        SCOPED_TRACE(program);
        http_fixture server;
        server.add(
            http_script().respond(http_response(200, "OK", {"Content-Type: text/plain"}, body)));
        auto r = run(program, {server.url("/dir/file.txt")});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(work_.read("file.txt"), body);
        EXPECT_NE(r.err.find("Length: 70,000 [text/plain]"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("`file.txt' saved [70000/70000]"), std::string::npos) << r.err;
        std::remove(work_.file("file.txt").c_str());
    }
}

TEST_F(HttpProgram, ErrorStatusEndsWithStatusOne) {
    http_fixture server;
    server.add(http_script().respond(http_response(404, "Not Found", {}, "gone")));
    auto r = run(VRELTSSL_PATH, {"-nv", server.url("/missing")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(server.url("/missing") + ":\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" ERROR 404: Not Found.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(work_.read("missing"));
}

TEST_F(HttpProgram, OutputDocumentOnStandardOutput) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "one\n")));
    server.add(http_script().respond(http_response(200, "OK", {}, "two\n")));
    auto r = run(VRELTSSL_PATH, {"-q", "-O", "-", server.url("/a"), server.url("/b")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "one\ntwo\n");
}

TEST_F(HttpProgram, HttpsAndItsAbsenceFromThePlainBuild) {
    http_fixture server({.tls = true});
    server.add(http_script().respond(http_response(200, "OK", {}, "secure")));
    auto r = run(VRELTSSL_PATH, {server.url("/s")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(work_.read("s"), "secure");
    r = run(VRELT_PATH, {server.url("/t")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("Unknown/unsupported protocol"), std::string::npos) << r.err;
}

struct trust_case {
    const char* name;
    std::map<std::string, std::string> env; // SSL_CERT_FILE and SSL_CERT_DIR
    test_cert_kind cert;
    bool accepted;
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The trust store is loaded only when the first https connection of the run
// needs it, here after an http download; it still trusts what SSL_CERT_FILE
// and SSL_CERT_DIR name, and nothing else.
TEST_F(HttpProgram, HttpsAfterHttpTrustsWhatTheEnvironmentNames) {
    const std::string missing = work_.file("no-such-bundle.pem");
    // The system's bundle is read when it is there; the rows without it still run.
    const std::string system_bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::vector<trust_case> cases = {
        {"file: the test CA",
         {{"SSL_CERT_FILE", vrelt_test::test_ca_pem_file()}},
         test_cert_kind::good,
         true},
        {"file: the test CA, server of another CA",
         {{"SSL_CERT_FILE", vrelt_test::test_ca_pem_file()}},
         test_cert_kind::unknown_ca,
         false},
        {"directory: the test CA",
         {{"SSL_CERT_FILE", missing}, {"SSL_CERT_DIR", vrelt_test::test_ca_hashed_dir()}},
         test_cert_kind::good,
         true},
        {"directory: the test CA, server of another CA",
         {{"SSL_CERT_FILE", missing}, {"SSL_CERT_DIR", vrelt_test::test_ca_hashed_dir()}},
         test_cert_kind::unknown_ca,
         false},
    };
    if (const std::string bundle = vrelt_test::read_file(system_bundle); !bundle.empty()) {
        work_.write("bundle-and-ca.pem",
                    bundle + vrelt_test::read_file(vrelt_test::test_ca_pem_file()));
        work_.write("bundle.pem", bundle);
        cases.push_back({"file: the system bundle and the test CA",
                         {{"SSL_CERT_FILE", work_.file("bundle-and-ca.pem")}},
                         test_cert_kind::good,
                         true});
        cases.push_back({"file: the system bundle alone",
                         {{"SSL_CERT_FILE", work_.file("bundle.pem")}},
                         test_cert_kind::good,
                         false});
    }
    for (const trust_case& c : cases) {
        SCOPED_TRACE(c.name);
        http_fixture plain;
        plain.add(http_script().respond(http_response(200, "OK", {}, "plain")));
        http_fixture secure({.tls = true, .cert = c.cert});
        secure.add(http_script().respond(http_response(200, "OK", {}, "secure")));
        process_options options =
            test_ca_run_options(work_.path(), {plain.url("/p"), secure.url("/s")});
        options.env_unset.erase(
            std::remove(options.env_unset.begin(), options.env_unset.end(), "SSL_CERT_DIR"),
            options.env_unset.end());
        if (!c.env.count("SSL_CERT_DIR"))
            options.env_unset.push_back("SSL_CERT_DIR");
        for (const auto& [name, value] : c.env)
            options.env_set[name] = value;
        auto r = process_run(VRELTSSL_PATH, options);
        EXPECT_EQ(work_.read("p"), "plain");
        EXPECT_EQ(r.exit_status, c.accepted ? 0 : 1) << r.err;
        EXPECT_EQ(work_.read("s"),
                  c.accepted ? std::optional<std::string>("secure") : std::nullopt);
        EXPECT_EQ(r.err.find("Certificate of 127.0.0.1 not accepted: ") != std::string::npos,
                  !c.accepted)
            << r.err;
        std::remove(work_.file("p").c_str());
        std::remove(work_.file("s").c_str());
    }
}

struct ssl_setup_case {
    const char* name;
    std::vector<std::string> args; // before the URLs
    std::map<std::string, std::string> env;
    std::string report; // printed once per https download that makes the context
    size_t reports;     // how often, for two https downloads
    bool https_saved;
};

// An http download never makes the SSL context, so a set-up that cannot work
// leaves it alone; the https downloads report it: a context that could not be
// made at every try, an unloadable client certificate once.
TEST_F(HttpProgram, OnlyHttpsDownloadsSetUpSsl) {
    const std::string missing_cert = work_.file("no-such-cert.pem");
    work_.write("broken.cnf", "openssl_conf = conf\n[conf]\nproviders = providers\n"
                              "[providers]\nabsent = absent_provider\n"
                              "[absent_provider]\nactivate = 1\n");
    const ssl_setup_case cases[] = {
        {"no context can be made",
         {},
         {{"OPENSSL_CONF", work_.file("broken.cnf")}},
         "Failed to set up an SSL context\n",
         2,
         false},
        {"the client certificate does not load",
         {"--sslcertfile=" + missing_cert},
         {},
         "Failed to load certificates from " + missing_cert +
             "\nTrying without the specified certificate\n",
         1,
         true},
    };
    for (const ssl_setup_case& c : cases) {
        SCOPED_TRACE(c.name);
        http_fixture plain;
        plain.add(http_script().respond(http_response(200, "OK", {}, "plain")));
        http_fixture secure({.tls = true});
        for (int i = 0; i < 2; ++i)
            secure.add(http_script().respond(http_response(200, "OK", {}, "secure")));
        std::vector<std::string> args = c.args;
        for (const std::string& url : {plain.url("/p"), secure.url("/s1"), secure.url("/s2")})
            args.push_back(url);
        process_options options = test_ca_run_options(work_.path(), args);
        for (const auto& [name, value] : c.env)
            options.env_set[name] = value;
        auto r = process_run(VRELTSSL_PATH, options);
        EXPECT_EQ(work_.read("p"), "plain");
        const std::string plain_part = r.err.substr(0, r.err.find(secure.url("/s1")));
        EXPECT_NE(plain_part.find("`p' saved"), std::string::npos) << r.err;
        EXPECT_EQ(plain_part.find("SSL"), std::string::npos) << r.err;
        EXPECT_EQ(plain_part.find("certificate"), std::string::npos) << r.err;
        EXPECT_EQ(count_of(r.err, c.report), c.reports) << r.err;
        EXPECT_EQ(r.exit_status, c.https_saved ? 0 : 1) << r.err;
        EXPECT_EQ(work_.read("s2").has_value(), c.https_saved);
        std::remove(work_.file("p").c_str());
        std::remove(work_.file("s1").c_str());
        std::remove(work_.file("s2").c_str());
    }
}

TEST_F(HttpProgram, DebugOutputHidesPasswords) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "x")));
    std::string url = "http://joe:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/p";
    auto r = run(VRELTSSL_PATH, {"-d", url});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Authorization: <password>\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("am9lOnMzY3JldA"), std::string::npos) << r.err; // base64 of joe:s3cret
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Basic am9lOnMzY3JldA==");
}

TEST_F(HttpProgram, RetriesCompleteABrokenBody) {
    std::string body;
    for (int i = 0; i < 20000; ++i)
        body += std::to_string(i) + ",";
    http_fixture server;
    server.add(http_script()
                   .read_request()
                   .send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body.substr(0, 12345))
                   .close());
    server.add(http_script().reply([&](const std::string& req) {
        if (req.find("Range: bytes=12345-\r\n") == std::string::npos)
            return http_response(500, "Expected a range");
        return http_response(206, "Partial Content",
                             {"Content-Range: bytes 12345-" + std::to_string(body.size() - 1) +
                              "/" + std::to_string(body.size())},
                             body.substr(12345));
    }));
    auto r = run(VRELTSSL_PATH, {"--waitretry=0", server.url("/list.txt")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(work_.read("list.txt"), body);
    EXPECT_NE(r.err.find("Connection closed at byte 12345. Retrying."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(try: 2)"), std::string::npos) << r.err;
}

struct give_up_case {
    const char* mode;
    bool line_shown;
};

// A URL given up after its last try is named, with its last failure, in the
// non-verbose mode too (whose per-try messages are verbose-only); the
// password in it is hidden.
TEST_F(HttpProgram, GivenUpUrlIsNamedWithItsLastFailure) {
    const give_up_case cases[] = {{"-nv", true}, {"-v", false}, {"-q", false}};
    for (const give_up_case& c : cases) {
        SCOPED_TRACE(c.mode);
        http_fixture server;
        server.add(http_script()
                       .read_request()
                       .send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabcde")
                       .close());
        const std::string port = std::to_string(server.port());
        auto r = run(VRELTSSL_PATH, {c.mode, "-t", "2", "--waitretry=0",
                                     "http://joe:s3cret@127.0.0.1:" + port + "/cut.txt"});
        EXPECT_EQ(r.exit_status, 1) << r.err;
        const std::string line = " URL:http://joe:<password>@127.0.0.1:" + port +
                                 "/cut.txt: Connection closed at byte 5. Giving up.\n";
        EXPECT_EQ(r.err.find(line) != std::string::npos, c.line_shown) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        if (c.line_shown) { // once, after the last try
            EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
        }
    }
}

struct write_failure_case {
    const char* name;
    std::vector<std::string> args; // before the URL
    std::optional<long long> file_size_limit;
    std::string written; // the name the message gives
    std::string error;
};

// A write that fails (a full device, a file past its size limit) ends the try
// as a write error naming where the body went, whether or not the display
// flushes the file after each update.
TEST_F(HttpProgram, FailedWritesEndAsWriteErrorsInEveryMode) {
    const std::string body(20000, 'w');
    const write_failure_case cases[] = {
        {"output document on a full device",
         {"-O", "/dev/full"},
         std::nullopt,
         "/dev/full",
         "No space left on device"},
        {"file past its size limit", {}, 10000, "big.txt", "File too large"},
        {"output document past its size limit",
         {"-O", "out.txt"},
         10000,
         "out.txt",
         "File too large"},
    };
    for (const write_failure_case& c : cases) {
        for (const char* mode : {"", "-nv", "-q"}) {
            for (const char* program : {VRELTSSL_PATH, VRELTDOT_PATH}) {
                SCOPED_TRACE(std::string(c.name) + " " + mode + " " + program);
                http_fixture server;
                server.add(http_script().respond(http_response(200, "OK", {}, body)));
                std::vector<std::string> args = c.args;
                if (*mode)
                    args.push_back(mode);
                args.push_back(server.url("/big.txt"));
                process_options options = test_ca_run_options(work_.path(), args);
                options.file_size_limit = c.file_size_limit;
                options.ignored_signals = {SIGXFSZ};
                auto r = process_run(program, options);
                EXPECT_EQ(r.exit_status, 1) << r.err;
                const std::string message =
                    "Cannot write to `" + c.written + "' (" + c.error + ").\n";
                if (std::string(mode) == "-q")
                    EXPECT_EQ(r.err, "");
                else
                    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("saved"), std::string::npos) << r.err;
                std::remove(work_.file("big.txt").c_str());
                std::remove(work_.file("out.txt").c_str());
            }
        }
    }
}

// A file size limit, started with SIGXFSZ at its default action (which would
// end the program): a write past the limit fails as any write does, with
// status 1, and the part written stays.
TEST_F(HttpProgram, WritePastTheFileSizeLimitFailsAndKeepsThePartWritten) {
    const std::string body = vrelt_test::random_bytes(20000, 3);
    const long long limit = 10000;
    for (const char* output : {"big.txt", "out.txt"}) {
        for (const char* program : {VRELTSSL_PATH, VRELTDOT_PATH}) {
            SCOPED_TRACE(std::string(output) + " " + program);
            http_fixture server;
            server.add(http_script().respond(http_response(200, "OK", {}, body)));
            std::vector<std::string> args = {"-nv", server.url("/big.txt")};
            if (std::string(output) == "out.txt")
                args.insert(args.begin(), {"-O", output});
            process_options options = test_ca_run_options(work_.path(), args);
            options.file_size_limit = limit;
            auto r = process_run(program, options);
            EXPECT_EQ(r.term_signal, 0);
            EXPECT_EQ(r.exit_status, 1) << r.err;
            EXPECT_NE(
                r.err.find("Cannot write to `" + std::string(output) + "' (File too large).\n"),
                std::string::npos)
                << r.err;
            EXPECT_EQ(work_.read(output), body.substr(0, limit));
            std::remove(work_.file(output).c_str());
        }
    }
}

// What burst_then_stall sends before it stalls: fewer bytes than the body
// copy writes at once.
constexpr size_t stall_burst = 250000;

// A server that sends the first stall_burst bytes of a 500,000-byte `body` and
// then stalls, and answers a continued request with the rest.
void burst_then_stall(http_fixture& server, const std::string& body) {
    server.add(
        http_script()
            .read_request()
            .send("HTTP/1.0 200 OK\r\nContent-Length: 500000\r\n\r\n" + body.substr(0, stall_burst))
            .hold());
    server.add(http_script().respond(http_response(206, "Partial Content",
                                                   {"Content-Range: bytes 250000-499999/500000"},
                                                   body.substr(stall_burst))));
}

// The run's options against burst_then_stall: `signal_number` once the body
// copy has started (the time counts from the program's start; the burst is
// read long before then).
process_options signalled_download(const std::string& dir, std::vector<std::string> args,
                                   int signal_number) {
    process_options o = test_ca_run_options(dir, std::move(args));
    o.signal_number = signal_number;
    o.signal_on_output = "Length: 500,000";
    o.signal_after = std::chrono::milliseconds(700);
    return o;
}

// A download ended by a termination signal while the server stalls after a
// burst keeps every byte that arrived, so that a continued download asks for
// the rest only.
TEST_F(HttpProgram, SignalledDownloadKeepsWhatArrivedAndContinuesFromThere) {
    const std::string body = vrelt_test::random_bytes(500000, 11);
    const struct {
        const char* program;
        int signal_number;
        bool to_standard_output; // -O -: the message must not end the document
    } cases[] = {{VRELTSSL_PATH, SIGTERM, false},
                 {VRELTDOT_PATH, SIGINT, false},
                 {VRELTSSL_PATH, SIGTERM, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + (c.to_standard_output ? " -O -" : ""));
        http_fixture server;
        burst_then_stall(server, body);
        std::vector<std::string> args = {server.url("/big.bin")};
        if (c.to_standard_output)
            args.insert(args.begin(), {"-O", "-"});
        auto r = process_run(c.program, signalled_download(work_.path(), args, c.signal_number));
        ASSERT_TRUE(r.signal_sent) << r.err;
        EXPECT_EQ(r.exit_status, 3) << r.err;
        if (c.to_standard_output) {
            EXPECT_TRUE(r.out == body.substr(0, stall_burst)) << r.out.size();
            EXPECT_TRUE(r.err.ends_with("\nTerminated by signal.\n")) << r.err;
            continue;
        }
        EXPECT_EQ(r.out, "\nTerminated by signal.\n");
        EXPECT_TRUE(work_.read("big.bin") == body.substr(0, stall_burst))
            << work_.read("big.bin").value_or("").size();

        r = run(c.program, {"-c", server.url("/big.bin")});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.requests().back().header("Range"), "bytes=250000-");
        EXPECT_TRUE(work_.read("big.bin") == body);
        std::remove(work_.file("big.bin").c_str());
    }
}

// A shell that runs the program into a file of its own: `script` is run by
// /bin/sh with $0 the program and $1, $2 the URLs, in the work directory.
process_options shell_options(const std::string& dir, const std::string& script,
                              const std::vector<std::string>& urls) {
    std::vector<std::string> args = {"-c", script, VRELTSSL_PATH};
    args.insert(args.end(), urls.begin(), urls.end());
    return test_ca_run_options(dir, args);
}

// The standard output a shell redirected into a file may hold what came
// before the run: every document goes after it.
TEST_F(HttpProgram, SharedStandardOutputKeepsWhatCameBefore) {
    const struct {
        const char* script;
        const char* expected;
    } cases[] = {
        {R"(for u in "$1" "$2"; do "$0" -q -O - "$u"; done > out)", "one\ntwo\n"},
        {R"({ echo heading; "$0" -q -O - "$1"; } > out)", "heading\none\n"},
        {R"({ echo heading; "$0" -q -O - "$1" "$2"; } > out)", "heading\none\ntwo\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        http_fixture server;
        server.add(http_script().respond(http_response(200, "OK", {}, "one\n")));
        server.add(http_script().respond(http_response(200, "OK", {}, "two\n")));
        auto r = process_run(
            "/bin/sh", shell_options(work_.path(), c.script, {server.url("/a"), server.url("/b")}));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(work_.read("out"), c.expected);
    }
}

// A server that cuts its first answer and ignores Range in the second: the
// retry starts from scratch, where this run's output began, and keeps what
// the file held before the run.
TEST_F(HttpProgram, RetryFromScratchGoesBackToWhereTheRunsOutputBegan) {
    const std::string body = vrelt_test::random_bytes(30000, 5);
    const struct {
        const char* script;
        std::string before; // what the file holds before the document
    } cases[] = {
        {R"("$0" -q --waitretry=0 -O out "$1")", ""},
        {R"({ echo heading; "$0" -q --waitretry=0 -O - "$1"; } > out)", "heading\n"},
        {R"(echo earlier > out; "$0" -q --waitretry=0 -O - "$1" >> out)", "earlier\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        http_fixture server;
        server.add(
            http_script()
                .read_request()
                .send("HTTP/1.0 200 OK\r\nContent-Length: 30000\r\n\r\n" + body.substr(0, 12000))
                .close());
        server.add(http_script().respond(http_response(200, "OK", {}, body)));
        auto r =
            process_run("/bin/sh", shell_options(work_.path(), c.script, {server.url("/doc")}));
        EXPECT_EQ(r.exit_status, 0) << r.err;
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(server.requests()[1].header("Range"), "bytes=12000-");
        EXPECT_TRUE(work_.read("out") == c.before + body) << work_.read("out").value_or("").size();
    }
}

// A standard stream that the program was started without is not taken by the
// connection: the server gets the request alone. A document meant for a
// closed standard output fails to be written; lines meant for a closed
// standard error are dropped.
TEST_F(HttpProgram, ClosedStandardStreamsAreNeverTheConnection) {
    const struct {
        const char* script;
        int status;
        std::string out, err;
    } cases[] = {
        {R"("$0" -O - "$1" >&-)", 1, "", "Cannot write to `-' (Bad file descriptor).\n"},
        {R"("$0" -nv -O - "$1" 2>&-)", 0, "doc\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        http_fixture server;
        server.add(http_script().respond(http_response(200, "OK", {}, "doc\n")));
        auto r =
            process_run("/bin/sh", shell_options(work_.path(), c.script, {server.url("/doc")}));
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.find(c.err) != std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("saved"), std::string::npos) << r.err;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.received(), std::vector<std::string>{server.requests()[0].text});
    }
}

// The termination handler never waits on a reader that stopped: with the
// document and the messages on one full pipe, SIGTERM still ends the run.
TEST_F(HttpProgram, TerminationSignalEndsARunOnAPipeNobodyReads) {
    http_fixture server;
    server.add(
        http_script()
            .read_request()
            .send("HTTP/1.0 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(100000, 'p'))
            .hold());
    process_options o = test_ca_run_options(work_.path(), {"-q", "-O", "-", server.url("/big")});
    o.stdout_unread = true;
    o.stderr_to_stdout = true;
    o.signal_number = SIGTERM;
    // Nothing of the run can be read: the signal comes once the handlers are
    // surely installed, even on a loaded machine.
    o.signal_after = std::chrono::milliseconds(1000);
    // It ends at once; the limit leaves room for a loaded machine.
    o.time_limit = std::chrono::milliseconds(5000);
    auto r = process_run(VRELTSSL_PATH, o);
    ASSERT_TRUE(r.signal_sent);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(server.requests().size(), 1u);
}

// SIGINT and then SIGTERM a fraction of a millisecond later (a supervisor's
// stop after a Ctrl-C), while the termination line cannot be written (its
// reader stopped, which kept the first handler there when the second signal
// came): the bytes that arrived are written once. On a loaded machine the
// first handler may not have begun within the gap; the last case sends the
// second signal once it has written the file, which until then is empty
// (without a display the copy holds the whole burst).
TEST_F(HttpProgram, TwoTerminationSignalsWriteWhatArrivedOnce) {
    const std::string body = vrelt_test::random_bytes(500000, 13);
    for (const char* program : {VRELTSSL_PATH, VRELTDOT_PATH}) {
        for (int gap_us : {100, 300, -1}) {
            SCOPED_TRACE(std::string(program) + " " + std::to_string(gap_us) + " us");
            http_fixture server;
            burst_then_stall(server, body);
            process_options o =
                signalled_download(work_.path(), {"-nv", "-d", server.url("/big.bin")}, SIGINT);
            o.signal_on_output = "Content-Length: 500000";
            // Time for the burst to be read, which the check below needs to
            // see bytes written twice.
            o.signal_after = std::chrono::milliseconds(1500);
            o.second_signal = SIGTERM;
            if (gap_us < 0)
                o.second_signal_on_file = work_.file("big.bin");
            else
                o.second_signal_gap = std::chrono::microseconds(gap_us);
            o.stdout_unread = true;
            o.time_limit = std::chrono::milliseconds(10000);
            auto r = process_run(program, o);
            ASSERT_TRUE(r.signal_sent) << r.err;
            EXPECT_FALSE(r.timed_out);
            EXPECT_EQ(r.exit_status, 3) << r.err;
            // Bytes written twice are no prefix of the body. On a loaded
            // machine the signal can come before the whole burst was read
            // (even before the body began), so the file is what had arrived
            // by then: at most the burst.
            const std::string saved = work_.read("big.bin").value_or("");
            EXPECT_TRUE(saved.size() <= stall_burst && body.compare(0, saved.size(), saved) == 0)
                << saved.size();
            std::remove(work_.file("big.bin").c_str());
        }
    }
}

// How a time-stamping update of an existing file ends.
enum class update_end { whole, file_size_limit, signal };

// A time-stamping update never destroys the saved copy: the new one takes
// its place only when whole (with the old one's permission bits and the
// server's time), and a write that fails or a termination signal in the
// middle leaves the old copy as it was and nothing else beside it.
TEST_F(HttpProgram, UpdateKeepsTheSavedCopyUntilTheNewOneIsWhole) {
    const std::string old_copy = vrelt_test::random_bytes(5000, 21);
    const std::string body = vrelt_test::random_bytes(20000, 22);
    const std::string modified = "Last-Modified: Mon, 01 Jan 2001 00:00:00 GMT";
    const time_t remote_time = 978307200, local_time = 946684800;
    const struct {
        const char* name;
        update_end end;
        const char* program;
        std::vector<std::string> args;
    } cases[] = {
        {"whole", update_end::whole, VRELTSSL_PATH, {"-N"}},
        {"past the file size limit", update_end::file_size_limit, VRELTSSL_PATH, {"-N"}},
        {"past the file size limit, dot display",
         update_end::file_size_limit,
         VRELTDOT_PATH,
         {"-N"}},
        {"continued from the start, past the file size limit",
         update_end::file_size_limit,
         VRELTSSL_PATH,
         {"-c", "-N"}},
        {"terminated while the server stalls", update_end::signal, VRELTSSL_PATH, {"-N"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(work_.file("site"));
        std::filesystem::create_directory(work_.file("site"));
        work_.write("site/f", old_copy);
        ASSERT_EQ(chmod(work_.file("site/f").c_str(), 0640), 0);
        const struct timespec times[2] = {{local_time, 0}, {local_time, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, work_.file("site/f").c_str(), times, 0), 0);

        http_fixture server;
        server.add(http_script().respond(http_response(200, "OK", {modified}, body)));
        if (c.end == update_end::signal)
            server.add(http_script()
                           .read_request()
                           .send("HTTP/1.0 200 OK\r\nContent-Length: 20000\r\n" + modified +
                                 "\r\n\r\n" + body.substr(0, 5000))
                           .hold());
        else
            server.add(http_script().respond(http_response(200, "OK", {modified}, body)));
        std::vector<std::string> args = c.args;
        args.push_back(server.url("/f"));
        process_options options = test_ca_run_options(work_.file("site"), args);
        if (c.end == update_end::file_size_limit)
            options.file_size_limit = 10000;
        if (c.end == update_end::signal) {
            options.signal_number = SIGTERM;
            options.signal_on_output = "Remote file is newer, retrieving.";
            options.signal_after = std::chrono::milliseconds(700);
        }
        auto r = process_run(c.program, options);
        EXPECT_EQ(vrelt_test::directory_names(work_.file("site")), std::vector<std::string>{"f"})
            << r.err;
        struct stat st;
        ASSERT_EQ(stat(work_.file("site/f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        switch (c.end) {
        case update_end::whole:
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_TRUE(work_.read("site/f") == body);
            EXPECT_EQ(st.st_mtime, remote_time);
            break;
        case update_end::file_size_limit:
            EXPECT_EQ(r.exit_status, 1) << r.err;
            EXPECT_NE(r.err.find("Cannot write to `f' (File too large).\n"), std::string::npos)
                << r.err;
            EXPECT_TRUE(work_.read("site/f") == old_copy);
            EXPECT_EQ(st.st_mtime, local_time);
            break;
        case update_end::signal:
            ASSERT_TRUE(r.signal_sent) << r.err;
            EXPECT_EQ(r.exit_status, 3) << r.err;
            EXPECT_TRUE(work_.read("site/f") == old_copy);
            EXPECT_EQ(st.st_mtime, local_time);
            break;
        }
    }
}

// A path-info server answers "pi.html/" as well as "pi.html": the page saved
// first keeps its file, the document that would need a directory there fails
// as a document that cannot be written, and the walk goes on to end with
// status 1.
TEST_F(HttpProgram, PageAnsweredAgainAsADirectoryKeepsItsFile) {
    const std::string page = "<a href=\"pi.html/\">again</a> <a href=\"after.html\">after</a>\n";
    http_fixture server;
    server.add(http_script().reply([&](const std::string& request) {
        const std::string html = "Content-Type: text/html";
        if (request.starts_with("GET /pi.html HTTP"))
            return http_response(200, "OK", {html}, page);
        if (request.starts_with("GET /pi.html/ HTTP"))
            return http_response(200, "OK", {html}, "<p>path info</p>\n");
        if (request.starts_with("GET /after.html HTTP"))
            return http_response(200, "OK", {html}, "<p>after</p>\n");
        return http_response(404, "Not Found");
    }));
    for (const char* mode : {"-v", "-nv"}) {
        SCOPED_TRACE(mode);
        auto r = run(VRELTSSL_PATH,
                     {mode, "-r", "-l", "1", "-e", "robots=off", "-nH", server.url("/pi.html")});
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_EQ(work_.read("pi.html"), page);
        EXPECT_EQ(work_.read("after.html"), "<p>after</p>\n");
        EXPECT_NE(r.err.find("pi.html: Not a directory\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Cannot write to `pi.html/index.html' (Not a directory).\n"),
                  std::string::npos)
            << r.err;
        std::filesystem::remove(work_.file("pi.html"));
        std::filesystem::remove(work_.file("after.html"));
    }
}

// ---------------------------------------------------------------- where the login settings go

// The path of a request's target, also in the absolute form that a proxy
// receives ("GET http://host:port/path HTTP/1.0").
std::string request_path(const std::string& request) {
    const size_t start = request.find(' ') + 1;
    std::string target = request.substr(start, request.find(' ', start) - start);
    if (target.starts_with("http://"))
        target.erase(0, target.find('/', 7));
    return target;
}

// A host of the two-site run: robots.txt allows everything, `page` is
// `html`, every other path is a page without links.
std::string site_answer(const std::string& request, const std::string& page,
                        const std::string& html) {
    const std::string path = request_path(request);
    if (path == "/robots.txt")
        return http_response(200, "OK", {"Content-Type: text/plain"}, "User-agent: *\nDisallow:\n");
    return http_response(200, "OK", {"Content-Type: text/html"},
                         path == page ? html : "<p>end</p>\n");
}

struct login_site_case {
    const char* name;
    bool b_given;                      // host B's page is given too, not only reached by A's link
    bool from_input_file;              // the URLs are lines of an input file, not arguments
    bool through_proxy;                // both hosts are reached through an http proxy
    std::vector<std::string> settings; // the options that give the credentials
    std::string startup_file;          // or the startup file's keys
    std::string authorization;         // what the sites given get
    std::optional<std::string> cookie;
};

// The HTTP user and password, and the Authorization and Cookie lines of the
// header option (a token, a session), go to the sites of the URLs given, their
// robots.txt and the pages linked there included (a protected site can be
// mirrored), never to a host that a link reaches; a host given too gets them
// also where a link reached it first. Through a proxy the site of each URL
// decides as well, since the proxy hands the lines on to it.
TEST_F(HttpProgram, LoginSettingsGoOnlyToTheSitesGiven) {
    const std::vector<std::string> login = {"--http-user=me", "--http-passwd=secret"};
    const std::string basic = "Basic bWU6c2VjcmV0"; // me:secret
    const std::vector<std::string> header_lines = {
        "--header=Authorization: Bearer t0ken", "--header=cookie: id=s3cret", "--header=X-Kept: 1"};
    const std::string header_keys =
        "header = AUTHORIZATION: Bearer t0ken\nheader = Cookie: id=s3cret\n";
    const login_site_case cases[] = {
        {"only A given", false, false, false, login, "", basic, std::nullopt},
        {"both given", true, false, false, login, "", basic, std::nullopt},
        {"only A, settings in the startup file",
         false,
         false,
         false,
         {},
         "httpuser = me\nhttppasswd = secret\n",
         basic,
         std::nullopt},
        {"both lines of an input file", true, true, false, login, "", basic, std::nullopt},
        {"header lines, only A given", false, false, false, header_lines, "", "Bearer t0ken",
         "id=s3cret"},
        {"header lines through a proxy", false, false, true, header_lines, "", "Bearer t0ken",
         "id=s3cret"},
        {"header keys of the startup file, both given",
         true,
         false,
         false,
         {},
         header_keys,
         "Bearer t0ken",
         "id=s3cret"},
    };
    for (const login_site_case& c : cases) {
        SCOPED_TRACE(c.name);
        http_fixture a;
        http_fixture b({.address = "127.0.0.2"});
        http_fixture proxy;
        const std::string a_page = a.url("/index.html"), b_page = b.url("/page.html");
        const std::string a_html = "<a href=\"more.html\">A</a> <a href=\"" + b_page + "\">B</a>\n";
        auto a_answer = [&](const std::string& req) {
            return site_answer(req, "/index.html", a_html);
        };
        auto b_answer = [](const std::string& req) {
            return site_answer(req, "/page.html", "<p>B</p>\n");
        };
        a.add(http_script().reply(a_answer));
        b.add(http_script().reply(b_answer));
        proxy.add(http_script().reply([&](const std::string& req) {
            return req.starts_with("GET " + b.url("/")) ? b_answer(req) : a_answer(req);
        }));

        scoped_temp_dir dir;
        std::vector<std::string> args = {"-r", "-H", "-nv"};
        std::string startup = c.startup_file;
        if (c.through_proxy)
            startup += "http_proxy = " + proxy.url("/") + "\n";
        if (!startup.empty())
            dir.write(".vreltrc", startup);
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        std::vector<std::string> urls = {a_page};
        if (c.b_given)
            urls.push_back(b_page);
        if (c.from_input_file) {
            dir.write("list", urls[0] + "\n" + urls[1] + "\n");
            args.insert(args.end(), {"-i", "list"});
        } else {
            args.insert(args.end(), urls.begin(), urls.end());
        }
        auto r = process_run(VRELTSSL_PATH, test_ca_run_options(dir.path(), args));
        EXPECT_EQ(r.exit_status, 0) << r.err;

        for (const auto* server : {&a, &b}) {
            const bool given = server == &a || c.b_given;
            std::vector<vrelt_test::recorded_request> requests = server->requests();
            if (c.through_proxy) {
                EXPECT_TRUE(requests.empty());
                for (const auto& req : proxy.requests())
                    if (req.text.starts_with("GET " + server->url("/")))
                        requests.push_back(req);
            }
            // Each host was asked for its robots.txt and a page.
            ASSERT_GE(requests.size(), 2u) << r.err;
            EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& req) {
                return request_path(req.text) == "/robots.txt";
            })) << r.err;
            for (const auto& req : requests) {
                SCOPED_TRACE(req.text);
                EXPECT_EQ(req.header("Authorization"),
                          given ? std::optional<std::string>(c.authorization) : std::nullopt);
                EXPECT_EQ(req.header("Cookie"), given ? c.cookie : std::nullopt);
                if (c.settings == header_lines) {
                    EXPECT_EQ(req.header("X-Kept"), "1");
                }
            }
        }
    }
}

} // namespace
