// One server-side connection of a fixture server, plain or TLS. The TLS side
// runs OpenSSL over memory buffers, so the server decides what reaches the
// wire (for example only part of an encrypted record).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "fixture_net.h"

namespace vrelt_test {

class server_stream {
  public:
    // Takes fd; with ctx a TLS server session is set up (handshake() runs it).
    server_stream(unique_fd fd, const stop_signal* stop, SSL_CTX* ctx = nullptr);
    ~server_stream();
    server_stream(const server_stream&) = delete;
    server_stream& operator=(const server_stream&) = delete;

    bool tls() const { return ssl_ != nullptr; }
    // The host name the client sent as SNI (after the handshake), empty when none.
    std::string server_name() const;
    int fd() const { return fd_.get(); }
    // TLS handshake (true at once for plain connections).
    bool handshake();
    // Appends what arrives to out: bytes, 0 at end of data, -1 failure or stop.
    // With timeout_ms >= 0 a read that waits that long fails.
    int64_t read_some(std::string& out, int timeout_ms = -1);
    bool write(std::string_view data);
    // TLS: encrypts data as one record but sends only its first raw_bytes bytes.
    // Plain: sends the first raw_bytes bytes of data.
    bool write_record_prefix(std::string_view data, int64_t raw_bytes);
    // Closes; with notify a TLS session sends close_notify first.
    void close(bool notify);

  private:
    bool flush();
    int64_t feed(int timeout_ms);

    unique_fd fd_;
    const stop_signal* stop_;
    SSL* ssl_ = nullptr;
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
};

} // namespace vrelt_test
