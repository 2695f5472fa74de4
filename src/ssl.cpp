#include "ssl.h"

#ifdef VRELT_HAVE_SSL

#include <cerrno>
#include <climits>

#include <arpa/inet.h>
#include <fcntl.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connect.h"
#include "log.h"
#include "options.h"

namespace {

// Waits for what OpenSSL asked for (err is SSL_ERROR_WANT_READ or _WRITE)
// until the deadline: 1 ready; -1 failure, with errno ETIMEDOUT when time ran out.
int wait_for_ssl(int sock, int err, const socket_deadline& d) {
    return wait_for_socket_until(sock, d, err == SSL_ERROR_WANT_WRITE ? 1 : 0);
}

// SSL_get_error reads the thread's error queue first: an error left there by
// an earlier call would turn a plain "wait for the socket" into a failure.
void start_ssl_call() {
    ERR_clear_error();
    errno = 0;
}

// Sets errno for a failed TLS call so that messages show a meaningful text.
void set_failure_errno(int err, int saved_errno) {
    if (err == SSL_ERROR_SYSCALL && saved_errno != 0 && saved_errno != EAGAIN &&
        saved_errno != EWOULDBLOCK)
        errno = saved_errno;
    else if (err == SSL_ERROR_SYSCALL)
        errno = ECONNRESET;
    else
        errno = EIO;
}

// An encrypted key must not stop an unattended run on a terminal prompt.
int refuse_password(char*, int, int, void*) {
    return 0;
}

bool numeric_host(const std::string& host) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

int verify_mode() {
    return opt.checkcertificate ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
}

int clamp_count(int64_t n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

} // namespace

int ssl_verify_callback(int ok, X509_STORE_CTX* store) {
    if (ok)
        return ok;
    int err = X509_STORE_CTX_get_error(store);
    log_debug("Certificate verification error %d at depth %d: %s\n", err,
              X509_STORE_CTX_get_error_depth(store), X509_verify_cert_error_string(err));
    if (!opt.checkcertificate &&
        (err == X509_V_ERR_CERT_NOT_YET_VALID || err == X509_V_ERR_CERT_HAS_EXPIRED ||
         err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT))
        return 1;
    return ok;
}

std::string ssl_key_file() {
    if (opt.sslcertkey)
        return *opt.sslcertkey;
    return opt.sslcertfile ? *opt.sslcertfile : std::string();
}

status_code ssl_context_init(SSL_CTX*& ctx) {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c)
        return RC_SSL_CONTEXT_ERROR;
    ctx = c;
    // A peer that closes without close_notify ends the data as plain TCP does.
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, verify_mode(), ssl_verify_callback);
    SSL_CTX_set_default_passwd_cb(c, refuse_password);

    if (opt.sslcertfile) {
        if (SSL_CTX_use_certificate_file(c, opt.sslcertfile->c_str(), SSL_FILETYPE_PEM) <= 0)
            return RC_SSL_CERT_FILE_ERROR;
        if (SSL_CTX_use_PrivateKey_file(c, ssl_key_file().c_str(), SSL_FILETYPE_PEM) <= 0 ||
            SSL_CTX_check_private_key(c) != 1)
            return RC_SSL_KEY_FILE_ERROR;
    }
    return RC_OK;
}

int ssl_connect_socket(SSL*& ssl, SSL_CTX* ctx, int sock, const std::string& host) {
    ssl = SSL_new(ctx);
    if (!ssl)
        return 1;
    if (SSL_set_fd(ssl, sock) != 1)
        return 1;
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    const bool numeric = numeric_host(host);
    if (!numeric && !host.empty())
        SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set_verify(ssl, verify_mode(), ssl_verify_callback);
    if (opt.checkcertificate) {
        int set = numeric ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                          : SSL_set1_host(ssl, host.c_str());
        if (set != 1)
            return 1;
    }
    SSL_set_connect_state(ssl);

    const socket_deadline d = socket_deadline::from_timeout_option();
    for (;;) {
        start_ssl_call();
        int rc = SSL_connect(ssl);
        if (rc == 1)
            break;
        int saved = errno;
        int err = SSL_get_error(ssl, rc);
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) &&
            wait_for_ssl(sock, err, d) > 0)
            continue;
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            set_failure_errno(err, saved);
        break;
    }
    return SSL_is_init_finished(ssl) ? 0 : 1;
}

void ssl_report_verify_failure(SSL* ssl, const std::string& host) {
    if (!ssl || !opt.checkcertificate)
        return;
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        log_format(LEVEL_NOT_QUIET, "Certificate of %s not accepted: %s.\n", host.c_str(),
                   X509_verify_cert_error_string(verify));
}

void ssl_close(SSL* ssl) {
    if (!ssl)
        return;
    // One close_notify, not waiting for the answer; a connection that never
    // finished its handshake has nothing to shut down.
    if (SSL_is_init_finished(ssl))
        SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

int64_t ssl_read_timeout(SSL* ssl, char* buf, int64_t max) {
    if (max <= 0)
        return 0;
    const int sock = SSL_get_fd(ssl);
    const socket_deadline d = socket_deadline::from_timeout_option();
    for (;;) {
        // Whatever OpenSSL already holds is handed out at once; the socket is
        // waited on only when it has nothing.
        start_ssl_call();
        int n = SSL_read(ssl, buf, clamp_count(max));
        if (n > 0)
            return n;
        int saved = errno;
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            return 0;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (wait_for_ssl(sock, err, d) < 0)
                return -1;
            continue;
        }
        set_failure_errno(err, saved);
        return -1;
    }
}

int64_t ssl_write_all(SSL* ssl, const char* buf, int64_t count) {
    const int sock = SSL_get_fd(ssl);
    const socket_deadline d = socket_deadline::from_timeout_option();
    int64_t last = 0;
    while (count > 0) {
        start_ssl_call();
        int n = SSL_write(ssl, buf, clamp_count(count));
        if (n > 0) {
            buf += n;
            count -= n;
            last = n;
            continue;
        }
        int saved = errno;
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (wait_for_ssl(sock, err, d) < 0)
                return -1;
            continue;
        }
        if (err == SSL_ERROR_ZERO_RETURN)
            errno = EPIPE;
        else
            set_failure_errno(err, saved);
        return -1;
    }
    return last;
}

int ssl_log_errors() {
    int count = 0;
    while (unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        log_debug("OpenSSL: %s\n", text);
        ++count;
    }
    return count;
}

#endif
