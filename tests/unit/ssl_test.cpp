// The SSL layer against the TLS mode of the HTTP fixture, with a test CA made
// at start-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "connect.h"
#include "fixture_http.h"
#include "host.h"
#include "log.h"
#include "log_capture.h"
#include "options.h"
#include "rbuf.h"
#include "ssl.h"

using namespace vrelt_test;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

class Ssl : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        options_set_defaults();
        opt.timeout = 5;
        host_caches_init();
        trust_test_ca();
    }
    void TearDown() override {
        if (ssl)
            ssl_close(ssl);
        if (sock >= 0)
            close(sock);
        if (ctx)
            SSL_CTX_free(ctx);
        host_caches_free();
        options_set_defaults();
    }
    // Connects to the server and runs the handshake for `host`; the handshake's result.
    int handshake(const http_fixture& server, const std::string& host = "localhost") {
        if (!ctx && ssl_context_init(ctx) != RC_OK)
            return -1;
        if (connect_to_host(sock, "127.0.0.1", server.port()) != RC_OK)
            return -1;
        return ssl_connect_socket(ssl, ctx, sock, host);
    }
    int64_t write_text(const std::string& s) {
        return ssl_write_all(ssl, s.data(), static_cast<int64_t>(s.size()));
    }
    std::string read_to_end() {
        std::string out;
        char buf[1000];
        int64_t n;
        while ((n = ssl_read_timeout(ssl, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        last_read = n;
        return out;
    }

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int sock = -1;
    int64_t last_read = 1;
    vrelt_test::log_capture log;
};

const std::string request = "GET /secret HTTP/1.0\r\nHost: localhost\r\n\r\n";

TEST_F(Ssl, ContextWithAndWithoutClientCertificate) {
    const client_cert_files& f = test_client_cert_files();
    struct row {
        const char* what;
        std::optional<std::string> cert, key;
        status_code expected;
    };
    const row rows[] = {
        {"no certificate", std::nullopt, std::nullopt, RC_OK},
        {"certificate and key in one file", f.combined, std::nullopt, RC_OK},
        {"separate key file", f.cert_only, f.key, RC_OK},
        {"key file without certificate is ignored", std::nullopt, f.other_key, RC_OK},
        {"certificate file without key", f.cert_only, std::nullopt, RC_SSL_KEY_FILE_ERROR},
        {"key of another certificate", f.cert_only, f.other_key, RC_SSL_KEY_FILE_ERROR},
        {"encrypted key is refused without a prompt", f.cert_only, f.encrypted_key,
         RC_SSL_KEY_FILE_ERROR},
        {"missing certificate file", support_temp_dir() + "/none.pem", std::nullopt,
         RC_SSL_CERT_FILE_ERROR},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        opt.sslcertfile = r.cert;
        opt.sslcertkey = r.key;
        SSL_CTX* c = nullptr;
        EXPECT_EQ(ssl_context_init(c), r.expected);
        EXPECT_NE(c, nullptr); // stored also when a file failed
        if (r.cert && !r.key && r.expected != RC_SSL_CERT_FILE_ERROR) {
            EXPECT_EQ(ssl_key_file(), *r.cert);
        }
        ssl_log_errors();
        SSL_CTX_free(c);
    }
}

TEST_F(Ssl, LogErrorsEmptiesTheQueue) {
    opt.sslcertfile = support_temp_dir() + "/none.pem";
    SSL_CTX* c = nullptr;
    ASSERT_EQ(ssl_context_init(c), RC_SSL_CERT_FILE_ERROR);
    opt.debug = 1;
    EXPECT_GT(ssl_log_errors(), 0);
    EXPECT_NE(log.text().find("OpenSSL: "), std::string::npos);
    EXPECT_EQ(ssl_log_errors(), 0);
    SSL_CTX_free(c);
}

TEST_F(Ssl, HandshakeWriteAndRead) {
    http_fixture server({.tls = true});
    server.add(http_script().respond(http_response(200, "OK", {}, "top secret")));
    ASSERT_EQ(handshake(server), 0);
    EXPECT_GT(write_text(request), 0);
    EXPECT_EQ(read_to_end(), "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\ntop secret");
    EXPECT_EQ(last_read, 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].text, request);
    EXPECT_EQ(ssl_write_all(ssl, "", 0), 0);
}

TEST_F(Ssl, ErrorsLeftInTheQueueDoNotFailTheConnection) {
    // Something earlier in the run left an error in OpenSSL's queue; the waits
    // of the handshake, the write and the read must still be taken as waits.
    auto leave_an_error = [] { ERR_raise(ERR_LIB_USER, 1); };
    http_fixture server({.tls = true});
    server.add(http_script().read_request().pause(200).send("late answer"));
    ASSERT_EQ(ssl_context_init(ctx), RC_OK);
    ASSERT_EQ(connect_to_host(sock, "127.0.0.1", server.port()), RC_OK);
    leave_an_error();
    ASSERT_EQ(ssl_connect_socket(ssl, ctx, sock, "localhost"), 0);
    leave_an_error();
    const std::string big(1 << 20, 'b'); // more than the socket takes at once
    EXPECT_EQ(write_text(big), static_cast<int64_t>(big.size()));
    EXPECT_GT(write_text(request), 0);
    leave_an_error();
    EXPECT_EQ(read_to_end(), "late answer");
    EXPECT_EQ(last_read, 0);
}

TEST_F(Ssl, SniNamesTheHostUnlessItIsAnAddress) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        http_fixture server({.tls = true});
        server.add(http_script().close());
        ASSERT_EQ(handshake(server, host), 0);
        ASSERT_TRUE(server.wait_idle());
        ASSERT_EQ(server.server_names().size(), 1u);
        EXPECT_EQ(server.server_names()[0], std::string(host) == "localhost" ? "localhost" : "");
        ssl_close(ssl);
        ssl = nullptr;
        close(sock);
        sock = -1;
    }
}

TEST_F(Ssl, BigRecordIsReadInFourFillsWithoutStall) {
    http_fixture server({.tls = true});
    const std::string record(16384, 'r');
    server.add(http_script().read_request().send(record).hold()); // kept alive, one record
    ASSERT_EQ(handshake(server), 0);
    ASSERT_GT(write_text(request), 0);
    read_buffer rb;
    read_buffer_init(rb, sock);
    rb.ssl = ssl;
    auto start = steady::now();
    std::string got;
    for (int i = 0; i < 4; ++i) {
        int64_t n = read_buffer_fill(rb);
        ASSERT_EQ(n, read_buffer_size) << "fill " << i;
        got.append(rb.data.data(), static_cast<size_t>(n));
    }
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(got, record);
}

TEST_F(Ssl, PeerClosingEndsTheData) {
    for (bool notify : {false, true}) {
        SCOPED_TRACE(notify ? "with close_notify" : "without close_notify");
        http_fixture server({.tls = true});
        http_script script;
        script.respond("payload");
        if (notify)
            script.close();
        else
            script.close_without_notify();
        server.add(script);
        ASSERT_EQ(handshake(server), 0);
        ASSERT_GT(write_text(request), 0);
        EXPECT_EQ(read_to_end(), "payload");
        EXPECT_EQ(last_read, 0);
        ssl_close(ssl);
        ssl = nullptr;
        close(sock);
        sock = -1;
    }
}

TEST_F(Ssl, HalfARecordThenStallTimesOut) {
    opt.timeout = 1;
    http_fixture server({.tls = true});
    server.add(http_script().read_request().send_record_prefix(std::string(100, 'h'), 20).hold());
    ASSERT_EQ(handshake(server), 0);
    ASSERT_GT(write_text(request), 0);
    char buf[256];
    auto start = steady::now();
    errno = 0;
    EXPECT_EQ(ssl_read_timeout(ssl, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 2.5);
}

TEST_F(Ssl, SilentServerTimesOutTheHandshake) {
    opt.timeout = 1;
    uint16_t port = 0;
    unique_fd listener = listen_loopback(&port); // connects, never answers
    ASSERT_EQ(ssl_context_init(ctx), RC_OK);
    ASSERT_EQ(connect_to_host(sock, "127.0.0.1", port), RC_OK);
    auto start = steady::now();
    EXPECT_EQ(ssl_connect_socket(ssl, ctx, sock, "localhost"), 1);
    EXPECT_NE(ssl, nullptr);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 2.5);
}

TEST_F(Ssl, WriteToClosedPeerFails) {
    http_fixture server({.tls = true});
    server.add(http_script().close_without_notify());
    ASSERT_EQ(handshake(server), 0);
    ASSERT_TRUE(server.wait_idle());
    const std::string big(1 << 20, 'w');
    int64_t rc = 1;
    for (int i = 0; i < 20 && rc > 0; ++i)
        rc = write_text(big);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET || errno == EIO) << std::strerror(errno);
}

TEST_F(Ssl, CertificateVerification) {
    struct row {
        test_cert_kind kind;
        const char* host;
        int check;
        int expected;
    };
    const row rows[] = {
        {test_cert_kind::good, "localhost", 1, 0},
        {test_cert_kind::good, "LOCALHOST", 1, 0},
        {test_cert_kind::good, "127.0.0.1", 1, 0},
        {test_cert_kind::unknown_ca, "localhost", 1, 1},
        {test_cert_kind::wrong_host, "localhost", 1, 1},
        {test_cert_kind::good, "other.localhost", 1, 1},
        {test_cert_kind::expired, "localhost", 1, 1},
        {test_cert_kind::self_signed, "localhost", 1, 1},
        {test_cert_kind::unknown_ca, "localhost", 0, 0},
        {test_cert_kind::wrong_host, "localhost", 0, 0},
        {test_cert_kind::expired, "localhost", 0, 0},
        {test_cert_kind::self_signed, "localhost", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(r.kind)) + " " + r.host + " check " +
                     std::to_string(r.check));
        opt.checkcertificate = r.check;
        http_fixture server({.tls = true, .cert = r.kind});
        server.add(http_script().respond("HTTP/1.0 204 No Content\r\n\r\n"));
        const size_t log_before = log.text().size();
        EXPECT_EQ(handshake(server, r.host), r.expected);
        ssl_report_verify_failure(ssl, r.host);
        const std::string message = log.text().substr(log_before);
        if (r.expected == 1) {
            EXPECT_NE(message.find("Certificate of " + std::string(r.host) + " not accepted: "),
                      std::string::npos)
                << message;
        } else {
            EXPECT_EQ(message, "");
            EXPECT_GT(write_text(request), 0);
            EXPECT_EQ(read_to_end(), "HTTP/1.0 204 No Content\r\n\r\n");
        }
        ssl_log_errors();
        ssl_close(ssl);
        ssl = nullptr;
        close(sock);
        sock = -1;
        SSL_CTX_free(ctx);
        ctx = nullptr;
    }
}

} // namespace
