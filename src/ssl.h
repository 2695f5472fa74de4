// The glue between the HTTP client and OpenSSL: the client context of the
// run, the handshake on a connected socket (verifying the server's
// certificate unless the checkcertificate option is off), reads and writes
// with the time-out of plain sockets, and OpenSSL's error queue. Present only
// in builds with SSL.
#pragma once

#ifdef VRELT_HAVE_SSL

#include <cstdint>
#include <string>

#include <openssl/types.h>

#include "status.h"

// The client key file: the sslcertkey option, else the certificate file
// (which then holds the key too); empty when neither is set.
std::string ssl_key_file();

// Makes the client context, trusting the default verify paths (SSL_CERT_FILE
// and SSL_CERT_DIR, else the system's store). Loading the whole system bundle
// costs more than a small plain download, so callers make the context only
// when a TLS connection needs it. RC_OK; RC_SSL_CONTEXT_ERROR (nothing stored);
// RC_SSL_CERT_FILE_ERROR or RC_SSL_KEY_FILE_ERROR (the context is stored and
// usable without the client certificate).
status_code ssl_context_init(SSL_CTX*& ctx);

// Runs the client handshake on a connected socket, sending `host` as SNI and
// verifying the certificate against it (unless checkcertificate is off). 0
// when the handshake finished, 1 when it did not. In both cases ssl holds the
// SSL object, which the caller releases with ssl_close. The socket is made
// non-blocking; the layer's reads and writes wait on it themselves.
int ssl_connect_socket(SSL*& ssl, SSL_CTX* ctx, int sock, const std::string& host);
// After a failed handshake: when the server's certificate was refused, says why
// on one line ("Certificate of %s not accepted: %s.\n"); nothing otherwise.
void ssl_report_verify_failure(SSL* ssl, const std::string& host);

// Sends close_notify (without waiting for the answer) and frees the object;
// the socket is not closed.
void ssl_close(SSL* ssl);

// Reads at most max bytes: bytes read, 0 at end of data (also when the peer
// closed without close_notify), -1 on error or time-out (errno ETIMEDOUT,
// ECONNRESET or EIO). Bytes that the connection or its socket already holds
// are read without waiting; only a read that would block waits, and the
// timeout option bounds the whole read.
int64_t ssl_read_timeout(SSL* ssl, char* buf, int64_t max);

// Writes every byte: the last write's count (positive), 0 for a count of 0,
// -1 on error or time-out (errno set).
int64_t ssl_write_all(SSL* ssl, const char* buf, int64_t count);

// Empties OpenSSL's error queue, logging each error with the debug option;
// returns how many there were.
int ssl_log_errors();

// The verification callback of the context; logs the reason of a failure
// with the debug option and returns the library's verdict.
int ssl_verify_callback(int ok, X509_STORE_CTX* store);

#endif
