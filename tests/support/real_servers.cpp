/*
 * Starts real server programs as child processes for tests and cleans up after them. Each server
 * constructor takes the same path: check that the binary is there, make a private temporary
 * directory, pick free loopback ports, write a configuration or user database into the directory,
 * launch the program and wait until its ports accept connections. The first step that fails puts
 * its reason in problem_ and returns, so ok_ becomes true only at the very end. On destruction the
 * process is stopped before its directory is deleted. The nginx and apache2 servers take their
 * certificate from the test CA, so a client has to trust that CA to use their HTTPS ports.
 */
#include "real_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "test_ca.h"
#include "test_data.h"

namespace vrelt_test {

namespace {

// Gives an empty string on failure, which callers test before they build any path from it. A stem
// of "vrelt-nginx-" under /tmp becomes /tmp/vrelt-nginx- plus six characters chosen by mkdtemp, in
// a directory with mode 0700.
std::string make_temp_dir(const char* stem) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/" + stem + "XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer that ends in a
    // null byte.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        return {};
    return buf.data();
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Log readers
// rely on this, because a server may not have created its log yet.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool executable(const char* path) {
    return access(path, X_OK) == 0;
}

// The test CA's good server certificate and key as PEM files in dir.
bool write_server_cert(const std::string& dir, std::string& cert, std::string& key) {
    // The context is built once per process and cached, so servers started by one test program
    // present the same certificate. The get0 calls only borrow the certificate and key, which stay
    // owned by the context and must not be freed here.
    SSL_CTX* ctx = tls_server_context(test_cert_kind::good);
    X509* x = ctx ? SSL_CTX_get0_certificate(ctx) : nullptr;
    EVP_PKEY* k = ctx ? SSL_CTX_get0_privatekey(ctx) : nullptr;
    if (!x || !k)
        return false;
    cert = dir + "/server.crt";
    key = dir + "/server.key";
    FILE* f = std::fopen(cert.c_str(), "w");
    if (!f)
        return false;
    bool ok = PEM_write_X509(f, x) == 1;
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    if (!f)
        return false;
    // The key is written without a cipher, because the server starts unattended and nobody could
    // type a passphrase. It is skipped when writing the certificate already failed.
    ok = ok && PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    return ok;
}

constexpr const char* nginx_binary = "/usr/sbin/nginx";
constexpr const char* apache_binary = "/usr/sbin/apache2";
constexpr const char* apache_modules = "/usr/lib/apache2/modules";
constexpr const char* tinyproxy_binary = "/usr/bin/tinyproxy";
// Installed, or unpacked by ./dev (it conflicts with pure-ftpd as a package).
std::string vsftpd_binary() {
    // The unpacked path is returned without checking that it exists; vsftpd_server::available()
    // makes that check on whichever path comes back.
    const std::string unpacked = std::string(SOURCE_DIR) + "/.deps/vsftpd/usr/sbin/vsftpd";
    return executable("/usr/sbin/vsftpd") ? "/usr/sbin/vsftpd" : unpacked;
}
constexpr const char* pureftpd_binary = "/usr/sbin/pure-ftpd";
constexpr const char* purepw_binary = "/usr/bin/pure-pw";

// A passive port range of ten ports that were free a moment ago.
std::pair<uint16_t, uint16_t> passive_range() {
    // Both ends must fit in 16 bits: 65530 + 10 would wrap round to 4. A first port above 65000 is
    // therefore replaced by 50000, giving 50000 to 50010, while 40000 stays and gives 40000 to
    // 40010.
    uint16_t first = free_loopback_port();
    if (first > 65000)
        first = 50000;
    return {first, static_cast<uint16_t>(first + 10)};
}

} // namespace

// Binds a socket to port 0, which makes the kernel choose a free port, then asks which one it was.
// Closing the socket gives the port up again, so it is not reserved and two calls may return the
// same number. Returns 0 when any step fails.
uint16_t free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Polls by connecting, with a pause of 20 ms between attempts. Each successful probe is a real
// connection that is closed at once, so the server sees a client that sends nothing. It proves
// only that something is listening, not which process, which is why the constructors call
// running() afterwards.
bool wait_for_port(uint16_t port, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---------------------------------------------------------------- process

bool server_process::start(const std::string& program, const std::vector<std::string>& args) {
    // The pointers refer to the caller's strings, which outlive the exec. The array is built
    // before the fork, so the child need not allocate memory, which could deadlock if another
    // thread held the allocator's lock at that moment. execv finds the end of the list by the null
    // pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before the fork so that the child can compare it with getppid(). If the parent died
    // before prctl took effect, no death signal would ever arrive; the changed parent pid reveals
    // that case and the child exits.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // A test program that dies (a crash, a kill) takes its servers along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        // Standard input, output and error go to /dev/null, so server output does not mix with the
        // test's own. Diagnostics have to come from the log files instead.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    pid_ = pid;
    return true;
}

// Also collects a child that has ended. With WNOHANG, waitpid returns 0 while the child lives and
// its pid once it has exited. pid_ is then reset, because the system may reuse that number and a
// later stop() would signal a stranger.
bool server_process::running() {
    if (pid_ < 0)
        return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// May be called repeatedly: once pid_ is -1 it does nothing. The destructors depend on this, since
// real_server stops the process explicitly and server_process does so again when the member is
// destroyed.
void server_process::stop() {
    if (pid_ < 0)
        return;
    kill(pid_, SIGTERM);
    // Allows 200 rounds of 10 ms, about two seconds, for an orderly exit before resorting to
    // SIGKILL.
    for (int i = 0; i < 200; ++i) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    int status;
    // Blocks until the killed child is collected, so no zombie remains and its files are no longer
    // in use when the caller deletes the directory.
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// ---------------------------------------------------------------- nginx

bool nginx_server::available() {
    return executable(nginx_binary);
}

nginx_server::nginx_server(const std::string& root, const std::string& server_directives) {
    if (!available()) {
        problem_ = "nginx is not installed (Debian package nginx-light)";
        return;
    }
    dir_ = make_temp_dir("vrelt-nginx-");
    std::string cert, key;
    if (dir_.empty() || !write_server_cert(dir_, cert, key)) {
        problem_ = "cannot prepare the nginx directory";
        return;
    }
    http_port_ = free_loopback_port();
    // https_port_ starts at 0, so the loop body runs at least once. It repeats while the port is
    // missing or equals the HTTP port, which can happen because free_loopback_port() does not hold
    // on to what it returned. Ten attempts bound the loop.
    for (int i = 0; i < 10 && (https_port_ == 0 || https_port_ == http_port_); ++i)
        https_port_ = free_loopback_port();
    std::string d = dir_;
    std::string conf;
    // Only a process started as root can switch users, so the line is left out otherwise. It names
    // root because the temporary directory is closed to other accounts.
    if (geteuid() == 0)
        conf += "user root root;\n";
    // Without a daemon or master process, the pid that start() recorded is the one that serves, so
    // stop() and running() act on the right process. Logs, pid file and temporary paths all lie in
    // the private directory, since an ordinary user may not write to the system defaults. The
    // caller's directives follow the .php location; nginx tries regular expressions in file order,
    // so a regex location passed in is considered after that one, whereas an exact "location ="
    // match wins over both.
    conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "pid " +
            d + "/nginx.pid;\nerror_log " + d +
            "/error.log warn;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  default_type application/octet-stream;\n"
            "  log_format conn '$connection $connection_requests \"$request\" $status $host';\n"
            "  access_log " +
            d +
            "/access.log conn;\n"
            "  client_body_temp_path " +
            d +
            "/body;\n"
            "  proxy_temp_path " +
            d +
            "/proxy;\n"
            "  fastcgi_temp_path " +
            d +
            "/fastcgi;\n"
            "  uwsgi_temp_path " +
            d +
            "/uwsgi;\n"
            "  scgi_temp_path " +
            d +
            "/scgi;\n"
            "  keepalive_timeout 30;\n"
            "  sendfile on;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            std::to_string(http_port_) +
            ";\n"
            "    listen " +
            std::string(second_host) + ":" + std::to_string(http_port_) +
            ";\n"
            "    listen 127.0.0.1:" +
            std::to_string(https_port_) +
            " ssl;\n"
            "    ssl_certificate " +
            cert +
            ";\n"
            "    ssl_certificate_key " +
            key +
            ";\n"
            "    root " +
            root +
            ";\n"
            // Pages named as a dynamic site names them, for the html suffix.
            "    location ~ \\.php$ { default_type text/html; }\n" +
            server_directives +
            "  }\n"
            "}\n";
    std::string conf_file = d + "/nginx.conf";
    if (!write_text(conf_file, conf)) {
        problem_ = "cannot write the nginx configuration";
        return;
    }
    // The -e option sends messages from before the configuration is read to the same log, so a
    // syntax error in server_directives shows up in problem_ as well.
    if (!process_.start(nginx_binary, {"-p", d, "-e", d + "/error.log", "-c", conf_file})) {
        problem_ = "cannot start nginx";
        return;
    }
    // Both listeners must answer within five seconds each. running() comes last because another
    // process could have taken a port in the meantime and answered the probe while nginx itself
    // failed to bind.
    if (!wait_for_port(http_port_, 5000) || !wait_for_port(https_port_, 5000) ||
        !process_.running()) {
        problem_ = "nginx did not start: " + read_text(d + "/error.log");
        process_.stop();
        return;
    }
    ok_ = true;
}

real_server::~real_server() {
    // The server must be gone before its directory is, or it could still create files there during
    // the removal. This happens here and not in the member's own destructor, which runs only after
    // this body.
    process_.stop();
    if (!dir_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of a destructor. dir_
        // is empty when the constructor gave up before making a directory.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string nginx_server::url(const std::string& path, const std::string& host) const {
    return "http://" + host + ":" + std::to_string(http_port_) + path;
}

std::string nginx_server::https_url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(https_port_) + path;
}

std::string nginx_server::access_log() const {
    return read_text(dir_ + "/access.log");
}

// Reads the whole log again every 10 ms until the text appears. A timeout is not reported
// separately: the caller has to search the returned log itself.
std::string nginx_server::access_log_with(const std::string& text) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::string log = access_log();
    while (log.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        log = access_log();
    }
    return log;
}

// ---------------------------------------------------------------- apache2

bool apache_digest_server::available() {
    return executable(apache_binary) &&
           access((std::string(apache_modules) + "/mod_auth_digest.so").c_str(), R_OK) == 0;
}

apache_digest_server::apache_digest_server(const std::string& root, const std::string& realm,
                                           const std::string& user, const std::string& password) {
    if (!available()) {
        problem_ = "apache2 is not installed (Debian package apache2)";
        return;
    }
    dir_ = make_temp_dir("vrelt-apache-");
    std::string cert, key;
    if (dir_.empty() || !write_server_cert(dir_, cert, key)) {
        problem_ = "cannot prepare the apache2 directory";
        return;
    }
    // The serving process reads the password file after it gave up root.
    chmod(dir_.c_str(), 0755);
    const std::string d = dir_;
    const std::string password_file = d + "/digest.pw";
    // One line of the form user:realm:hash, where the hash is the MD5 of "user:realm:password".
    // The realm is part of the hash, so it must be the same string as AuthName below, or even the
    // right password would be refused.
    if (!write_text(password_file, user + ":" + realm + ":" +
                                       reference_md5_hex(user + ":" + realm + ":" + password) +
                                       "\n")) {
        problem_ = "cannot write the apache2 password file";
        return;
    }
    // Makes the file readable to the unprivileged account whatever the umask was when it was
    // created.
    chmod(password_file.c_str(), 0644);
    http_port_ = free_loopback_port();
    for (int i = 0; i < 10 && (https_port_ == 0 || https_port_ == http_port_); ++i)
        https_port_ = free_loopback_port();
    const std::string modules = apache_modules;
    // Runtime files, lock files and logs are all directed into the private directory, so no
    // system-wide apache2 directory has to be writable.
    std::string conf = "ServerRoot \"" + d + "\"\nDefaultRuntimeDir " + d + "\nPidFile " + d +
                       "/apache.pid\nErrorLog " + d + "/error.log\nLogLevel info\nMutex file:" + d +
                       " default\nServerName 127.0.0.1\n";
    if (geteuid() == 0)
        conf += "User nobody\nGroup nogroup\n";
    // Builds the module name and file name from one word: "ssl" gives ssl_module and mod_ssl.so. A
    // directive added to the configuration needs its module in this list, since nothing else is
    // loaded.
    for (const char* module : {"mpm_prefork", "authn_core", "authn_file", "authz_core",
                               "authz_user", "auth_digest", "socache_shmcb", "ssl"})
        conf +=
            "LoadModule " + std::string(module) + "_module " + modules + "/mod_" + module + ".so\n";
    // Authentication is set on the directory, outside the virtual host, so it applies to the plain
    // and the SSL port alike. Only the SSL port gets a virtual host; the plain one is answered by
    // the main server.
    conf += "Listen 127.0.0.1:" + std::to_string(http_port_) +
            "\nListen 127.0.0.1:" + std::to_string(https_port_) + "\nDocumentRoot \"" + root +
            "\"\n<Directory \"" + root + "\">\n  AuthType Digest\n  AuthName \"" + realm +
            "\"\n  AuthDigestProvider file\n  AuthUserFile \"" + password_file +
            "\"\n  Require valid-user\n</Directory>\nSSLSessionCache shmcb:" + d +
            "/ssl_cache(512000)\n<VirtualHost 127.0.0.1:" + std::to_string(https_port_) +
            ">\n  SSLEngine on\n  SSLCertificateFile \"" + cert + "\"\n  SSLCertificateKeyFile \"" +
            key + "\"\n</VirtualHost>\n";
    const std::string conf_file = d + "/httpd.conf";
    if (!write_text(conf_file, conf)) {
        problem_ = "cannot write the apache2 configuration";
        return;
    }
    // -X: one process in the foreground, stopped with the test.
    if (!process_.start(apache_binary, {"-X", "-d", d, "-f", conf_file})) {
        problem_ = "cannot start apache2";
        return;
    }
    if (!wait_for_port(http_port_, 5000) || !wait_for_port(https_port_, 5000) ||
        !process_.running()) {
        problem_ = "apache2 did not start: " + read_text(d + "/error.log");
        process_.stop();
        return;
    }
    ok_ = true;
}

std::string apache_digest_server::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
}

std::string apache_digest_server::https_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
}

std::string apache_digest_server::error_log() const {
    return read_text(dir_ + "/error.log");
}

// ---------------------------------------------------------------- tinyproxy

bool tinyproxy_server::available() {
    return executable(tinyproxy_binary);
}

// Each entry in connect_ports becomes one ConnectPort line, so {8443, 9443} yields two; an empty
// list writes none.
tinyproxy_server::tinyproxy_server(const std::vector<uint16_t>& connect_ports) {
    if (!available()) {
        problem_ = "tinyproxy is not installed (Debian package tinyproxy)";
        return;
    }
    dir_ = make_temp_dir("vrelt-tinyproxy-");
    if (dir_.empty()) {
        problem_ = "cannot make the tinyproxy directory";
        return;
    }
    port_ = free_loopback_port();
    std::string conf;
    if (geteuid() == 0)
        conf += "User root\nGroup root\n";
    conf += "Port " + std::to_string(port_) +
            "\nListen 127.0.0.1\nTimeout 60\n"
            "MaxClients 20\nAllow 127.0.0.1\nLogLevel Info\n"
            "LogFile \"" +
            dir_ + "/tinyproxy.log\"\nPidFile \"" + dir_ + "/tinyproxy.pid\"\n";
    for (uint16_t p : connect_ports)
        conf += "ConnectPort " + std::to_string(p) + "\n";
    std::string conf_file = dir_ + "/tinyproxy.conf";
    if (!write_text(conf_file, conf)) {
        problem_ = "cannot write the tinyproxy configuration";
        return;
    }
    // -d keeps tinyproxy in the foreground. Otherwise it would fork away, and the pid held by
    // process_ would belong to a process that had already exited.
    if (!process_.start(tinyproxy_binary, {"-d", "-c", conf_file})) {
        problem_ = "cannot start tinyproxy";
        return;
    }
    if (!wait_for_port(port_, 5000) || !process_.running()) {
        problem_ = "tinyproxy did not start: " + read_text(dir_ + "/tinyproxy.log");
        process_.stop();
        return;
    }
    ok_ = true;
}

std::string tinyproxy_server::log() const {
    return read_text(dir_ + "/tinyproxy.log");
}

// ---------------------------------------------------------------- vsftpd

bool vsftpd_server::available() {
    return executable(vsftpd_binary().c_str());
}

vsftpd_server::vsftpd_server(const std::string& root) {
    if (!available()) {
        problem_ = "vsftpd is not installed (Debian package vsftpd; ./dev unpacks it)";
        return;
    }
    dir_ = make_temp_dir("vrelt-vsftpd-");
    // create_directory returns true only when it made the directory, which holds here because the
    // parent is new. The empty directory serves as secure_chroot_dir in the configuration.
    if (dir_.empty() || !std::filesystem::create_directory(dir_ + "/empty")) {
        problem_ = "cannot make the vsftpd directory";
        return;
    }
    port_ = free_loopback_port();
    auto [low, high] = passive_range();
    // listen=YES with background=NO makes vsftpd a standalone server that stays in the foreground
    // as the child being tracked. The passive address and port range are fixed so that data
    // connections also stay on loopback.
    std::string conf =
        "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
        "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\n"
        "anon_root=" +
        root +
        "\nno_anon_password=YES\nanon_world_readable_only=NO\n"
        "pasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" +
        std::to_string(low) + "\npasv_max_port=" + std::to_string(high) +
        "\nport_enable=YES\nconnect_from_port_20=NO\n"
        "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
        "run_as_launching_user=YES\nftp_username=nobody\nsecure_chroot_dir=" +
        dir_ +
        "/empty\ntcp_wrappers=NO\ndirmessage_enable=NO\nuse_localtime=NO\n"
        "max_per_ip=0\nmax_clients=0\n"
        "xferlog_enable=YES\nvsftpd_log_file=" +
        dir_ + "/vsftpd.log\n";
    std::string conf_file = dir_ + "/vsftpd.conf";
    if (!write_text(conf_file, conf)) {
        problem_ = "cannot write the vsftpd configuration";
        return;
    }
    if (!process_.start(vsftpd_binary(), {conf_file})) {
        problem_ = "cannot start vsftpd";
        return;
    }
    if (!wait_for_port(port_, 5000) || !process_.running()) {
        problem_ = "vsftpd did not start: " + read_text(dir_ + "/vsftpd.log");
        process_.stop();
        return;
    }
    ok_ = true;
}

std::string vsftpd_server::url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string vsftpd_server::log() const {
    return read_text(dir_ + "/vsftpd.log");
}

// ---------------------------------------------------------------- pure-ftpd

bool pureftpd_server::available() {
    return executable(pureftpd_binary) && executable(purepw_binary);
}

// Creates the login in two steps before the server starts: pure-pw useradd writes a text password
// file, then pure-pw mkdb compiles it into the database that the server reads.
pureftpd_server::pureftpd_server(const std::string& root, const std::string& user,
                                 const std::string& password) {
    if (!available()) {
        problem_ = "pure-ftpd is not installed (Debian package pure-ftpd)";
        return;
    }
    dir_ = make_temp_dir("vrelt-pureftpd-");
    if (dir_.empty()) {
        problem_ = "cannot make the pure-ftpd directory";
        return;
    }
    const std::string passwd_file = dir_ + "/pureftpd.passwd";
    const std::string db_file = dir_ + "/pureftpd.pdb";
    // pure-pw reads the password twice from its standard input.
    const std::string add = std::string(purepw_binary) + " useradd " + user +
                            " -u 65534 -g 65534 -d '" + root + "' -f '" + passwd_file +
                            "' >/dev/null 2>&1";
    // The command runs through the shell with its standard input connected to this pipe, so the
    // password never appears on a command line.
    FILE* p = popen(add.c_str(), "w");
    if (!p) {
        problem_ = "cannot run pure-pw";
        return;
    }
    std::fprintf(p, "%s\n%s\n", password.c_str(), password.c_str());
    // pclose waits for pure-pw to finish, so the password file is complete before mkdb reads it.
    // The result is 0 only if the command exited successfully.
    bool added = pclose(p) == 0;
    const std::string mkdb = std::string(purepw_binary) + " mkdb '" + db_file + "' -f '" +
                             passwd_file + "' >/dev/null 2>&1";
    if (!added || std::system(mkdb.c_str()) != 0) {
        problem_ = "cannot make the pure-ftpd user database";
        return;
    }
    port_ = free_loopback_port();
    auto [low, high] = passive_range();
    // The virtual user was given uid 65534, which passes the minimum of 1 set by -u. The -p range
    // and the -P address determine what passive replies announce, keeping data connections on
    // loopback.
    if (!process_.start(pureftpd_binary,
                        {"-S", "127.0.0.1," + std::to_string(port_), "-l", "puredb:" + db_file,
                         "-E", "-p", std::to_string(low) + ":" + std::to_string(high), "-P",
                         "127.0.0.1", "-u", "1", "-c", "50", "-H"})) {
        problem_ = "cannot start pure-ftpd";
        return;
    }
    if (!wait_for_port(port_, 5000) || !process_.running()) {
        // Unlike the other servers, no log file is set up here, so the message cannot include the
        // server's own explanation.
        problem_ = "pure-ftpd did not start";
        process_.stop();
        return;
    }
    ok_ = true;
}

std::string pureftpd_server::url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

} // namespace vrelt_test
