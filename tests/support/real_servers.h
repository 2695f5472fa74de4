// Real servers from Debian for end-to-end tests: nginx (plain HTTP and HTTPS
// with a certificate of the test CA), apache2 (Digest authentication of
// mod_auth_digest over HTTP and HTTPS), tinyproxy (a forwarding proxy that
// also tunnels CONNECT), and the FTP servers vsftpd and pure-ftpd, each started
// on loopback ports with its own temporary configuration and stopped when its
// owner goes.
//
// Usage:
//   vrelt_test::apache_digest_server web(root_dir, "realm", "user", "password");
//   if (!web.ok()) ...as for nginx; web.url("/file"), web.https_url("/file"), web.error_log()
//   vrelt_test::nginx_server web(root_dir);      // serves root_dir
//   if (!web.ok()) GTEST_SKIP() << web.problem();  // binary absent (or failed: FAIL instead)
//   web.url("/file")  web.https_url("/file")
//   web.url("/file", vrelt_test::nginx_server::second_host)  // the same files on 127.0.0.2
//   vrelt_test::nginx_server web(root_dir, "location = /old { return 301 /new; }\n");
//   vrelt_test::tinyproxy_server proxy({web.https_port()});
//   proxy.url()  -> "http://127.0.0.1:<port>/"
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vrelt_test {

// A child process started from a program with its arguments, stopped with
// SIGTERM (then SIGKILL) by its pid.
class server_process {
  public:
    server_process() = default;
    ~server_process() { stop(); }
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    bool start(const std::string& program, const std::vector<std::string>& args);
    bool running();
    void stop();

  private:
    pid_t pid_ = -1;
};

// What every real server below shares: its temporary directory (removed
// with it), its process (stopped with it), and whether it started.
class real_server {
  public:
    real_server() = default;
    real_server(const real_server&) = delete;
    real_server& operator=(const real_server&) = delete;

    bool ok() const { return ok_; }
    // Why the server did not start.
    const std::string& problem() const { return problem_; }

  protected:
    ~real_server();

    std::string dir_;
    server_process process_;
    bool ok_ = false;
    std::string problem_;
};

class nginx_server : public real_server {
  public:
    // Starts nginx serving the files under root on 127.0.0.1 (HTTP and HTTPS)
    // and on second_host (HTTP, the same port); files named *.php are served
    // as text/html. server_directives go into the server block as they are:
    // locations that redirect, answer for other paths, and the like.
    explicit nginx_server(const std::string& root, const std::string& server_directives = {});

    // True when the binary is present (otherwise the tests skip).
    static bool available();

    // A second loopback address on the same HTTP port and root, for tests that
    // need two hosts: web.url("/b/x.html", nginx_server::second_host).
    static constexpr const char* second_host = "127.0.0.2";

    uint16_t http_port() const { return http_port_; }
    uint16_t https_port() const { return https_port_; }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    std::string https_url(const std::string& path, const std::string& host = "127.0.0.1") const;
    // The server's access log: one line per request, "connection serial,
    // request number on it, \"request line\", status, host".
    std::string access_log() const;
    // The access log once it holds `text`: nginx writes a request's line after
    // the answer is sent, so a client can finish before it is there. Waits at
    // most two seconds, then returns the log as it is.
    std::string access_log_with(const std::string& text) const;

  private:
    uint16_t http_port_ = 0, https_port_ = 0;
};

// apache2 in the foreground (one process), serving the files under root to
// one user with Digest authentication (mod_auth_digest, which offers qop
// "auth"), on a plain and an SSL port of 127.0.0.1. Run as root it serves as
// nobody, so root and its files must be readable by everyone.
class apache_digest_server : public real_server {
  public:
    apache_digest_server(const std::string& root, const std::string& realm, const std::string& user,
                         const std::string& password);

    static bool available();
    std::string url(const std::string& path) const;
    std::string https_url(const std::string& path) const;
    // What the server logged (refusals of credentials among it).
    std::string error_log() const;

  private:
    uint16_t http_port_ = 0, https_port_ = 0;
};

class tinyproxy_server : public real_server {
  public:
    // Starts tinyproxy on 127.0.0.1, allowing CONNECT to the given ports.
    explicit tinyproxy_server(const std::vector<uint16_t>& connect_ports);

    static bool available();
    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::string log() const;

  private:
    uint16_t port_ = 0;
};

// vsftpd serving `root` to anonymous users on 127.0.0.1 (passive port range
// of its own, active mode allowed, no sandbox, times in UTC). It runs as the
// launching user and so does not chroot: `root` is the login directory, and
// an absolute path such as CWD / leaves it.
class vsftpd_server : public real_server {
  public:
    explicit vsftpd_server(const std::string& root);

    static bool available();
    uint16_t port() const { return port_; }
    // "ftp://127.0.0.1:<port><path>"
    std::string url(const std::string& path) const;
    std::string log() const;

  private:
    uint16_t port_ = 0;
};

// pure-ftpd on 127.0.0.1 with one virtual user (a puredb database) whose home
// is `root`; anonymous logins are refused.
class pureftpd_server : public real_server {
  public:
    pureftpd_server(const std::string& root, const std::string& user, const std::string& password);

    static bool available();
    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;

  private:
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t free_loopback_port();
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(uint16_t port, int timeout_ms);

} // namespace vrelt_test
