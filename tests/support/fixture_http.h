// A scriptable HTTP(S) server on 127.0.0.1 for tests.
//
// Each accepted connection plays one script: connection i plays the i-th
// script added, connections beyond the last script play the last one again
// (with no script at all: every request gets an empty 404 and the connection
// is closed). The server records every byte it receives, byte for byte, and
// counts connections. It runs in background threads; the destructor stops
// it and closes every connection.
//
// Usage:
//   vrelt_test::http_fixture server;                       // plain HTTP
//   server.add(vrelt_test::http_script().respond(
//       vrelt_test::http_response(200, "OK", {"Content-Type: text/html"}, "<p>hi</p>")));
//   server.add(vrelt_test::http_script()                 // second connection:
//                  .read_request()
//                  .send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc")
//                  .pause(300)
//                  .send("def"));                        // ... and closed mid-body
//   run the client against server.url("/index.html") ...
//   server.requests()[0].text        // "GET /index.html HTTP/1.0\r\n...\r\n\r\n"
//   server.requests()[0].header("User-Agent")
//   server.connection_count()
//
// A second host: vrelt_test::http_fixture other({.address = "127.0.0.2"});
//      other.url("/x")                                   // "http://127.0.0.2:<port>/x"
// TLS: vrelt_test::http_fixture server({.tls = true});   // certificate of the test CA
//      vrelt_test::trust_test_ca();                      // the client trusts the test CA
//      http_fixture_options::cert picks a broken certificate (test_ca.h).
// In TLS mode send() writes through TLS (one record per 16 KB), close() sends
// close_notify, close_without_notify() does not, and send_record_prefix()
// puts only the first bytes of one encrypted record on the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_net.h"
#include "fixture_server.h"
#include "test_ca.h"

namespace vrelt_test {

// "HTTP/1.0 <code> <reason>\r\n" + each header line + "\r\n" + "Content-Length: <n>\r\n"
// (unless with_length is false or a Content-Length header is given) + "\r\n" + body.
std::string http_response(int code, std::string_view reason,
                          std::initializer_list<std::string_view> headers = {},
                          std::string_view body = {}, bool with_length = true);

// One step of a connection script.
struct http_step {
    enum class kind {
        read_request,         // wait for one complete request (headers and Content-Length body)
        send,                 // send bytes
        pause,                // wait ms milliseconds
        reply,                // read one request, then send fn(request text)
        hold,                 // keep the connection open (still reading) until the peer closes
        close,                // close now (TLS: after close_notify)
        close_without_notify, // close the socket (TLS: without close_notify)
        send_record_prefix,   // TLS: encrypt bytes as one record, put raw_bytes of it on the wire
    };
    kind what;
    std::string bytes;
    int ms = 0;
    int64_t raw_bytes = 0;
    std::function<std::string(const std::string& request)> fn;
};

// What the server does on one connection, step by step. When the steps run
// out the connection is closed (as by close()).
class http_script {
  public:
    http_script& read_request();
    http_script& send(std::string bytes);
    // Sends bytes in chunks of chunk_size with pause_ms between them.
    http_script& send_chunked(std::string_view bytes, int64_t chunk_size, int pause_ms);
    http_script& pause(int ms);
    // read_request() then send(response).
    http_script& respond(std::string response);
    // Reads a request and answers with what fn makes of it.
    http_script& reply(std::function<std::string(const std::string& request)> fn);
    http_script& hold();
    http_script& close();
    http_script& close_without_notify();
    http_script& send_record_prefix(std::string bytes, int64_t raw_bytes);

    std::vector<http_step> steps;
};

struct http_fixture_options {
    bool tls = false;
    test_cert_kind cert = test_cert_kind::good;
    const char* address = "127.0.0.1"; // the loopback address listened on
};

struct recorded_request {
    int connection = 0; // index of the connection it came on, from 0
    std::string text;   // the request exactly as received (headers and body)
    // The first line without its line end.
    std::string request_line() const;
    // The value of the first header of that name (case ignored), trimmed.
    std::optional<std::string> header(std::string_view name) const;
    // What follows the empty line.
    std::string body() const;
};

class http_fixture : public fixture_server {
  public:
    explicit http_fixture(http_fixture_options options = {});
    ~http_fixture() override;

    // Adds the script of the next connection not yet scripted.
    void add(http_script script);

    // "http://ADDRESS:<port><path>" ("https://" in TLS mode), ADDRESS the one
    // listened on; a host given replaces it.
    std::string url(std::string_view path = "/", std::string_view host = {}) const;

    std::vector<recorded_request> requests() const;
    // Every byte received on each connection, in order of the connections.
    std::vector<std::string> received() const;
    // TLS: the SNI host name of each connection (empty when none was sent), in order.
    std::vector<std::string> server_names() const;
    // Waits until at least n requests were recorded (or timeout_ms passed).
    bool wait_for_requests(size_t n, int timeout_ms = 5000) const;

  private:
    void accepted(int index) override;
    void serve(int index, unique_fd fd) override;
    http_script script_for(int index);

    http_fixture_options options_;
    std::vector<http_script> scripts_;
    std::vector<recorded_request> requests_;
    std::vector<std::string> received_;
    std::vector<std::string> server_names_;
};

} // namespace vrelt_test
