/*
 * Builds a small certificate authority in memory the first time a test needs one and keeps it
 * until the program exits. A single pki object holds the keys, certificates, client files and TLS
 * contexts. Its constructor writes the PEM files into a temporary directory shared by the process,
 * while server contexts are made on request and cached by kind. The public functions reach that
 * object under pki_mutex, so they may be called from several threads and in any order. Failures in
 * key generation, signing or file creation are thrown as std::runtime_error.
 */
#include "test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vrelt_test {

namespace {

// Deleter types let unique_ptr release OpenSSL objects through the library's own free functions,
// also when fail() throws halfway through construction.
struct pkey_free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509_free {
    void operator()(X509* p) const { X509_free(p); }
};
struct bio_free {
    void operator()(BIO* p) const { BIO_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using x509_ptr = std::unique_ptr<X509, x509_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;

// Takes the oldest entry from OpenSSL's per-thread error queue, so it should be called straight
// after the failing call. An error left over from earlier work would be reported first.
[[noreturn]] void fail(const char* what) {
    char buf[256] = "";
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string("test CA: ") + what + ": " + buf);
}

pkey_ptr new_key() {
    pkey_ptr k(EVP_EC_gen("P-256"));
    if (!k)
        fail("EVP_EC_gen");
    return k;
}

// value uses the syntax of OpenSSL's configuration files. The subject's public key has to be set
// beforehand, because the "hash" value of the key identifier is computed from it.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        fail("X509V3_EXT_conf_nid");
    // X509_add_ext stores its own copy, so the extension made here still has to be freed. Position
    // -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, named `cn`, signed by issuer_key (issuer_cert none: self-signed).
x509_ptr make_cert(EVP_PKEY* key, const char* cn, X509* issuer_cert, EVP_PKEY* issuer_key,
                   bool is_ca, const char* san, long not_before_s, long not_after_s) {
    // Distinct serials matter because an issuer and serial together identify a certificate. The
    // counter is not atomic; it relies on make_cert being reached only through the pki object,
    // which is used under pki_mutex.
    static long serial = 1;
    x509_ptr cert(X509_new());
    if (!cert)
        fail("X509_new");
    // Versions are encoded from zero, so 2 means X.509 v3, which is required for extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // The limits are offsets in seconds from now: -86400 and 2592000 make a certificate valid from
    // yesterday until 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_s);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vrelt tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // For a self-signed certificate the issuer is the certificate itself, so its subject name must
    // already be filled in when it is copied to the issuer field.
    X509* issuer = issuer_cert ? issuer_cert : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    if (is_ca) {
        add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    add_ext(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (san)
        add_ext(cert.get(), issuer, NID_subject_alt_name, san);
    // Signing comes last because the signature covers every field and extension; a change after
    // this point would invalidate it.
    if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0)
        fail("X509_sign");
    return cert;
}

std::string cert_pem(X509* cert) {
    bio_ptr b(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(b.get(), cert);
    char* data = nullptr;
    // data points into the BIO's own buffer, which is freed when b goes out of scope, so the bytes
    // are copied into the returned string.
    long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// With a password the key is encrypted using AES-128-CBC; with none it is written in the clear.
std::string key_pem(EVP_PKEY* key, const char* password = nullptr) {
    bio_ptr b(BIO_new(BIO_s_mem()));
    if (password)
        PEM_write_bio_PrivateKey(
            b.get(), key, EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(password),
            static_cast<int>(std::string_view(password).size()), nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

void write_file(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        throw std::runtime_error("test CA: cannot write " + path);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

constexpr long day = 24 * 3600;
constexpr const char* good_san = "DNS:localhost,IP:127.0.0.1";

struct pki {
    pkey_ptr ca_key, other_ca_key, server_key, client_key, stray_key;
    x509_ptr ca_cert, other_ca_cert, client_cert;
    std::map<test_cert_kind, SSL_CTX*> contexts;
    client_cert_files client_files;

    pki() {
        ca_key = new_key();
        other_ca_key = new_key();
        server_key = new_key();
        client_key = new_key();
        stray_key = new_key();
        // The CA certificates must come before anything they sign. Each is signed with its own
        // key, but only the first is written out for clients to trust.
        ca_cert = make_cert(ca_key.get(), "vrelt test CA", nullptr, ca_key.get(), true, nullptr,
                            -day, 30 * day);
        other_ca_cert = make_cert(other_ca_key.get(), "vrelt untrusted CA", nullptr,
                                  other_ca_key.get(), true, nullptr, -day, 30 * day);
        client_cert = make_cert(client_key.get(), "vrelt test client", ca_cert.get(), ca_key.get(),
                                false, nullptr, -day, 30 * day);
        write_file(support_temp_dir() + "/test-ca.pem", cert_pem(ca_cert.get()));
        write_hashed_dir(ca_cert.get());

        const std::string dir = support_temp_dir();
        client_files.combined = dir + "/client-combined.pem";
        client_files.cert_only = dir + "/client-cert.pem";
        client_files.key = dir + "/client-key.pem";
        client_files.other_key = dir + "/client-other-key.pem";
        client_files.encrypted_key = dir + "/client-encrypted-key.pem";
        write_file(client_files.combined, cert_pem(client_cert.get()) + key_pem(client_key.get()));
        write_file(client_files.cert_only, cert_pem(client_cert.get()));
        write_file(client_files.key, key_pem(client_key.get()));
        // This key does not belong to the client certificate, so pairing the two files gives a
        // mismatch.
        write_file(client_files.other_key, key_pem(stray_key.get()));
        write_file(client_files.encrypted_key, key_pem(client_key.get(), "secret"));
    }

    // The directory lookup finds a CA by the hash of its subject name.
    static void write_hashed_dir(X509* ca) {
        const std::string dir = support_temp_dir() + "/test-ca-dir";
        std::filesystem::create_directory(dir);
        char name[32];
        // OpenSSL looks for a file named after the hash as eight hex digits, plus a counter for
        // names that collide. A hash of 0x1a2b3c gives /001a2b3c.0, and with a single CA the
        // counter stays 0.
        std::snprintf(name, sizeof name, "/%08lx.0", X509_subject_name_hash(ca));
        write_file(dir + name, cert_pem(ca));
    }

    // The cached contexts are raw pointers owned by this map, so they are released by hand.
    ~pki() {
        for (auto& [kind, ctx] : contexts)
            SSL_CTX_free(ctx);
    }
    pki(const pki&) = delete;
    pki& operator=(const pki&) = delete;

    // Builds the context for a kind once and returns the same pointer afterwards. Every kind uses
    // server_key and differs in issuer, names or dates, so that each bad certificate has its own
    // reason to be rejected.
    SSL_CTX* context(test_cert_kind kind) {
        auto it = contexts.find(kind);
        if (it != contexts.end())
            return it->second;
        x509_ptr cert;
        switch (kind) {
        case test_cert_kind::good:
            cert = make_cert(server_key.get(), "localhost", ca_cert.get(), ca_key.get(), false,
                             good_san, -day, 30 * day);
            break;
        case test_cert_kind::unknown_ca:
            cert = make_cert(server_key.get(), "localhost", other_ca_cert.get(), other_ca_key.get(),
                             false, good_san, -day, 30 * day);
            break;
        case test_cert_kind::wrong_host:
            cert = make_cert(server_key.get(), "wrong.invalid", ca_cert.get(), ca_key.get(), false,
                             "DNS:wrong.invalid", -day, 30 * day);
            break;
        case test_cert_kind::expired:
            // Valid from ten days ago until one day ago, with the right names and a trusted
            // issuer, so the date is what a client should object to.
            cert = make_cert(server_key.get(), "localhost", ca_cert.get(), ca_key.get(), false,
                             good_san, -10 * day, -day);
            break;
        case test_cert_kind::self_signed:
            cert = make_cert(server_key.get(), "localhost", nullptr, server_key.get(), false,
                             good_san, -day, 30 * day);
            break;
        }
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx)
            fail("SSL_CTX_new");
        // The context takes its own references to the certificate and key, so the local cert may
        // be released on return.
        if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, server_key.get()) != 1)
            fail("SSL_CTX_use_certificate");
        // Sends the untrusted CA along with the server certificate, so the client sees the full
        // chain and rejects its root as unknown. The add1 call takes a separate reference, leaving
        // other_ca_cert owned by this object.
        if (kind == test_cert_kind::unknown_ca)
            SSL_CTX_add1_chain_cert(ctx, other_ca_cert.get());
        // Sessions are not resumed: every connection runs a full handshake.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        // TLS 1.3 servers send session tickets unasked after the handshake; a count of zero stops
        // that.
        SSL_CTX_set_num_tickets(ctx, 0);
        contexts[kind] = ctx;
        return ctx;
    }
};

// Guards the cached contexts and the serial counter. It is not recursive, so code that runs inside
// pki must not call the public functions that lock it.
std::mutex pki_mutex;

// Constructed on first use. The constructor calls support_temp_dir(), so the directory object is
// finished first and therefore destroyed after this one. If the constructor throws, the next call
// tries again.
pki& the_pki() {
    static pki p;
    return p;
}

struct temp_dir_owner {
    std::string path;
    temp_dir_owner() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "vrelt-support-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("test support: mkdtemp failed");
        path = tmpl;
    }
    ~temp_dir_owner() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

// Takes no lock of its own, because the pki constructor calls it while pki_mutex is held.
// Initialization of a local static is already thread-safe, and the directory is removed at program
// exit.
const std::string& support_temp_dir() {
    static temp_dir_owner dir;
    return dir.path;
}

const std::string& test_ca_pem_file() {
    static const std::string path = [] {
        std::lock_guard lock(pki_mutex);
        // Called for its side effect: constructing the object writes the file whose path is
        // returned.
        the_pki();
        return support_temp_dir() + "/test-ca.pem";
    }();
    return path;
}

const std::string& test_ca_hashed_dir() {
    static const std::string path = [] {
        std::lock_guard lock(pki_mutex);
        the_pki();
        return support_temp_dir() + "/test-ca-dir";
    }();
    return path;
}

// Changes the environment of the whole process. OpenSSL consults these variables when a context
// loads its default verify paths, so call this before that happens and before other threads read
// the environment.
void trust_test_ca() {
    setenv("SSL_CERT_FILE", test_ca_pem_file().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
}

// The pointer is borrowed: the pki object frees it at exit, so callers must not. A caller that
// needs the context for longer has to take its own reference.
SSL_CTX* tls_server_context(test_cert_kind kind) {
    std::lock_guard lock(pki_mutex);
    return the_pki().context(kind);
}

// The reference is used after the lock is released, which works because the paths are set in the
// constructor and not changed afterwards.
const client_cert_files& test_client_cert_files() {
    std::lock_guard lock(pki_mutex);
    return the_pki().client_files;
}

} // namespace vrelt_test
