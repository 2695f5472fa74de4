/*
 * Carries one accepted connection, either straight over the socket or through an OpenSSL session
 * that sees only two memory buffers. feed() moves received bytes from the socket into the session,
 * and flush() moves the session's output to the socket. The handshake and reads alternate between
 * the two until OpenSSL has what it needs, while writes only have to flush.
 */
#include "fixture_stream.h"

#include <algorithm>
#include <vector>

#include <openssl/err.h>

namespace vrelt_test {

server_stream::server_stream(unique_fd fd, const stop_signal* stop, SSL_CTX* ctx)
    : fd_(std::move(fd)), stop_(stop) {
    set_nonblocking(fd_.get());
    if (ctx) {
        ssl_ = SSL_new(ctx);
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, rbio_, wbio_); // the session owns both
        SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_set_accept_state(ssl_);
    }
}

server_stream::~server_stream() {
    if (ssl_)
        SSL_free(ssl_);
}

std::string server_stream::server_name() const {
    const char* name = ssl_ ? SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name) : nullptr;
    return name ? name : "";
}

bool server_stream::flush() {
    char buf[16384];
    while (BIO_ctrl_pending(wbio_) > 0) {
        int n = BIO_read(wbio_, buf, sizeof buf);
        if (n <= 0)
            break;
        if (!send_all(fd_.get(), std::string_view(buf, static_cast<size_t>(n)), stop_))
            return false;
    }
    return true;
}

int64_t server_stream::feed(int timeout_ms) {
    std::string in;
    ssize_t n = recv_some(fd_.get(), in, stop_, timeout_ms);
    if (n > 0)
        BIO_write(rbio_, in.data(), static_cast<int>(in.size()));
    return n;
}

bool server_stream::handshake() {
    if (!ssl_)
        return true;
    for (;;) {
        int rc = SSL_do_handshake(ssl_);
        // Output goes out before the result is judged, so the alert of a failed handshake can
        // still reach the client.
        bool flushed = flush();
        if (rc == 1)
            return flushed;
        int err = SSL_get_error(ssl_, rc);
        // OpenSSL's error queue belongs to the thread, and a leftover entry would distort the next
        // SSL_get_error.
        ERR_clear_error();
        if (!flushed || err != SSL_ERROR_WANT_READ)
            return false;
        if (feed(-1) <= 0)
            return false;
    }
}

int64_t server_stream::read_some(std::string& out, int timeout_ms) {
    if (!ssl_)
        return recv_some(fd_.get(), out, stop_, timeout_ms);
    char buf[16384];
    for (;;) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            return n;
        }
        int err = SSL_get_error(ssl_, n);
        ERR_clear_error();
        // Reading can make the session produce output too, such as an alert, which has to leave
        // before waiting for more.
        if (!flush())
            return -1;
        if (err == SSL_ERROR_ZERO_RETURN)
            return 0;
        if (err != SSL_ERROR_WANT_READ)
            return -1;
        int64_t got = feed(timeout_ms);
        // A client that closes its socket without close_notify gives 0 here, the same as an
        // orderly TLS end.
        if (got <= 0)
            return got;
    }
}

bool server_stream::write(std::string_view data) {
    if (!ssl_)
        return send_all(fd_.get(), data, stop_);
    while (!data.empty()) {
        int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
        if (!flush())
            return false;
    }
    return true;
}

bool server_stream::write_record_prefix(std::string_view data, int64_t raw_bytes) {
    if (!ssl_)
        return send_all(fd_.get(), data.substr(0, static_cast<size_t>(raw_bytes)), stop_);
    // Older output has to leave first, so that the buffer holds just the new record when its
    // prefix is cut.
    if (!flush())
        return false;
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) {
        ERR_clear_error();
        return false;
    }
    std::vector<char> record(BIO_ctrl_pending(wbio_));
    int n = BIO_read(wbio_, record.data(), static_cast<int>(record.size()));
    if (n <= 0)
        return false;
    // With raw_bytes 5 only the five-byte record header goes out; asking for more than was
    // encrypted sends all of it. What is cut off is lost, as BIO_read has already taken it from
    // the buffer.
    size_t keep = std::min(static_cast<size_t>(n), static_cast<size_t>(raw_bytes));
    return send_all(fd_.get(), std::string_view(record.data(), keep), stop_);
}

void server_stream::close(bool notify) {
    if (ssl_ && notify) {
        // One call queues close_notify; the peer's own is not waited for.
        SSL_shutdown(ssl_);
        flush();
        ERR_clear_error();
    }
    fd_.reset();
}

} // namespace vrelt_test
