// Test certificates made at run time with OpenSSL: a test CA, server
// certificates signed by it (and deliberately broken ones), and client
// certificate files. Nothing is committed; everything lives in a temporary
// directory of the process that is removed at exit.
//
// Usage:
//   vrelt_test::trust_test_ca();            // SSL_CERT_FILE := the test CA's PEM file
//   vrelt_test::test_ca_pem_file();         // its path, e.g. for a child process's environment
//   vrelt_test::test_ca_hashed_dir();       // a directory to name in SSL_CERT_DIR instead
//   SSL_CTX* ctx = vrelt_test::tls_server_context(vrelt_test::test_cert_kind::good);
//
// The good server certificate names "localhost" and 127.0.0.1.
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace vrelt_test {

enum class test_cert_kind {
    good,        // signed by the test CA, for localhost and 127.0.0.1, valid now
    unknown_ca,  // signed by another CA that nobody trusts
    wrong_host,  // signed by the test CA, but only for "wrong.invalid"
    expired,     // signed by the test CA, for localhost and 127.0.0.1, expired yesterday
    self_signed, // self-signed, for localhost and 127.0.0.1
};

// The process-wide temporary directory of the test support (removed at exit).
const std::string& support_temp_dir();

// Path of a PEM file holding the test CA's certificate.
const std::string& test_ca_pem_file();

// A directory holding only the test CA, under the name of its subject hash
// ("%08lx.0"), as SSL_CERT_DIR wants it.
const std::string& test_ca_hashed_dir();

// Points SSL_CERT_FILE at the test CA and unsets SSL_CERT_DIR, so that a client
// context made afterwards with the default verify paths trusts exactly the test CA.
void trust_test_ca();

// A server context with the certificate of the given kind (made once, owned by the support code).
SSL_CTX* tls_server_context(test_cert_kind kind);

// Files for client certificate tests, all in support_temp_dir().
struct client_cert_files {
    std::string combined;      // certificate followed by its unencrypted key
    std::string cert_only;     // certificate alone
    std::string key;           // the matching unencrypted key alone
    std::string other_key;     // a key that does not match the certificate
    std::string encrypted_key; // the matching key, encrypted with the password "secret"
};
const client_cert_files& test_client_cert_files();

} // namespace vrelt_test
