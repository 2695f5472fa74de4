#include "process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_ca.h"

extern char** environ;

namespace {

// Closes its descriptor at the end of the scope, so the exceptions thrown while process_run sets
// up its pipes leave none open. reset() may be repeated, because the field goes back to -1.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Close-on-exec matters here: the child keeps only the copies dup2 makes on 0, 1 and 2. If it also
// inherited the write end of its own input, it would never see that input end.
void make_pipe(fd_owner& read_end, fd_owner& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

// Inherited entries named in env_set or env_unset are left out, then env_set is appended. An
// inherited HOME=/root with HOME set to /tmp/x thus yields a single HOME entry, and a name found
// in both lists ends up set.
std::vector<std::string> child_environment(const process_options& options) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = options.env_set.count(name) != 0;
        for (const auto& u : options.env_unset)
            if (u == name)
                drop = true;
        if (!drop)
            env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : options.env_set)
        env.push_back(name + "=" + value);
    return env;
}

// Reads what the descriptor holds right now, without waiting.
void drain_ready(fd_owner& fd, std::string& into) {
    char buffer[65536];
    while (fd.fd >= 0) {
        pollfd p{fd.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            return;
        ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
        if (got <= 0)
            return;
        into.append(buffer, static_cast<size_t>(got));
    }
}

// Fills the pipe through its write end until it takes nothing more.
void pipe_fill(int write_end) {
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(65536, 'f');
    while (::write(write_end, filler.data(), filler.size()) > 0) {
    }
    ::fcntl(write_end, F_SETFL, flags);
}

// Waits (up to a second) until the file holds something.
void file_written_wait(const std::string& name) {
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    struct stat st;
    while ((::stat(name.c_str(), &st) != 0 || st.st_size == 0) &&
           std::chrono::steady_clock::now() < due)
        ::usleep(100);
}

void signal_send(pid_t pid, const process_options& options) {
    ::kill(pid, options.signal_number);
    if (!options.second_signal)
        return;
    if (options.second_signal_on_file) {
        file_written_wait(*options.second_signal_on_file);
    } else {
        // A sleep this short would last as long as the timer's slack.
        const auto due = std::chrono::steady_clock::now() + options.second_signal_gap;
        while (std::chrono::steady_clock::now() < due) {
        }
    }
    ::kill(pid, options.second_signal);
}

} // namespace

process_result process_run(const std::string& program, const process_options& options) {
    // Everything the child needs is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<std::string> args;
    args.push_back(options.argv0 ? *options.argv0 : program);
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    fd_owner in_r, in_w, out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    // Kept open, never read.
    fd_owner unread;
    if (options.stdout_unread) {
        pipe_fill(out_w.fd);
        std::swap(unread.fd, out_r.fd);
    }
    if (options.stderr_to_stdout) {
        // The child's standard error is its standard output.
    } else if (options.stderr_terminal) {
        err_r.fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char slave[256];
        if (err_r.fd < 0 || ::grantpt(err_r.fd) != 0 || ::unlockpt(err_r.fd) != 0 ||
            ::ptsname_r(err_r.fd, slave, sizeof slave) != 0)
            throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
        err_w.fd = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err_w.fd < 0)
            throw std::runtime_error(std::string("open ") + slave + ": " + std::strerror(errno));
        termios raw{};
        if (::tcgetattr(err_w.fd, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(err_w.fd, TCSANOW, &raw);
        }
    } else {
        make_pipe(err_r, err_w);
    }
    if (options.stdin_data || options.stdin_keep_open)
        make_pipe(in_r, in_w);
    else
        in_r.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        if (options.stdin_closed)
            ::close(0);
        else
            ::dup2(in_r.fd, 0);
        ::dup2(out_w.fd, 1);
        ::dup2(options.stderr_to_stdout ? out_w.fd : err_w.fd, 2);
        for (int sig : options.ignored_signals) {
            struct sigaction ignored {};
            ignored.sa_handler = SIG_IGN;
            ::sigaction(sig, &ignored, nullptr);
        }
        if (options.file_size_limit) {
            const rlim_t limit = static_cast<rlim_t>(*options.file_size_limit);
            const struct rlimit fsize { limit, limit };
            if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0)
                ::_exit(126);
        }
        if (cwd && ::chdir(cwd) != 0)
            ::_exit(126);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    in_r.reset();
    out_w.reset();
    err_w.reset();

    process_result result;
    std::string pending = options.stdin_data ? *options.stdin_data : std::string();
    size_t written = 0;
    if (in_w.fd >= 0 && pending.empty() && !options.stdin_keep_open)
        in_w.reset();
    if (in_w.fd >= 0)
        ::fcntl(in_w.fd, F_SETFL, ::fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);

    // SIGPIPE would end the test when the child does not read its input.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);

    auto started = std::chrono::steady_clock::now();
    auto deadline = started + options.time_limit;
    bool signal_pending = options.signal_number != 0;
    std::optional<std::chrono::steady_clock::time_point> close_stdin_at;
    char buffer[65536];
    int wstatus = 0;
    bool reaped = false;
    // How long one wait for output may last while the child's end is watched.
    constexpr std::chrono::milliseconds exit_check_interval{10};
    // An output that is never read does not end: the child's exit does.
    const bool return_on_exit = options.return_on_exit || options.stdout_unread;
    while (out_r.fd >= 0 || err_r.fd >= 0 || (return_on_exit && !reaped)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            if (!reaped)
                ::kill(pid, SIGKILL);
            break;
        }
        if (signal_pending) {
            auto due = started + options.signal_after;
            auto now = std::chrono::steady_clock::now();
            bool seen = !options.signal_on_output ||
                        result.out.find(*options.signal_on_output) != std::string::npos ||
                        result.err.find(*options.signal_on_output) != std::string::npos;
            if (now >= due && seen) {
                signal_send(pid, options);
                signal_pending = false;
                result.signal_sent = true;
                if (options.stdin_close_after_signal)
                    close_stdin_at = now + *options.stdin_close_after_signal;
            } else if (now < due) {
                left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          due - now + std::chrono::milliseconds(1)));
            }
        }
        if (close_stdin_at) {
            auto now = std::chrono::steady_clock::now();
            if (now >= *close_stdin_at) {
                in_w.reset();
                close_stdin_at.reset();
            } else {
                left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          *close_stdin_at - now + std::chrono::milliseconds(1)));
            }
        }
        if (return_on_exit) {
            if (!reaped && ::waitpid(pid, &wstatus, WNOHANG) == pid)
                reaped = true;
            bool input_done = in_w.fd < 0 || written == pending.size();
            if (reaped && input_done) {
                drain_ready(out_r, result.out);
                drain_ready(err_r, result.err);
                break;
            }
            left = std::min(left, exit_check_interval);
        }
        pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_r.fd >= 0) {
            out_i = n;
            fds[n++] = {out_r.fd, POLLIN, 0};
        }
        if (err_r.fd >= 0) {
            err_i = n;
            fds[n++] = {err_r.fd, POLLIN, 0};
        }
        if (in_w.fd >= 0 && written < pending.size()) {
            in_i = n;
            fds[n++] = {in_w.fd, POLLOUT, 0};
        }
        int ready = ::poll(fds, n, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        auto drain = [&](int index, fd_owner& fd, std::string& into) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
            if (got > 0)
                into.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                fd.reset();
        };
        drain(out_i, out_r, result.out);
        drain(err_i, err_r, result.err);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in_w.fd, pending.data() + written, pending.size() - written);
            if (put > 0)
                written += static_cast<size_t>(put);
            if ((put < 0 && errno != EAGAIN && errno != EINTR) ||
                (written == pending.size() && !options.stdin_keep_open))
                in_w.reset();
        }
    }
    in_w.reset();
    while (!reaped && ::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    if (WIFEXITED(wstatus))
        result.exit_status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.term_signal = WTERMSIG(wstatus);
    return result;
}

scoped_temp_dir::scoped_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vrelt-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer with its
    // own terminator.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = name.data();
}

scoped_temp_dir::~scoped_temp_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

program_sandbox::program_sandbox() {
    for (const char* sub : {"home", "etc", "work"})
        std::filesystem::create_directories(file(sub));
}

process_options program_sandbox::options(std::vector<std::string> args,
                                         const std::map<std::string, std::string>& env) const {
    process_options o;
    o.args = std::move(args);
    o.cwd = file("work");
    o.env_set = {{"HOME", file("home")}, {"ETC", file("etc")}};
    // Caller values replace the defaults above. A variable listed in env_unset can still be passed
    // this way, because child_environment appends env_set after dropping inherited entries.
    for (const auto& [name, value] : env)
        o.env_set[name] = value;
    o.env_unset = {"VRELTRC",     "POSIXLY_CORRECT", "http_proxy",
                   "https_proxy", "ftp_proxy",       "no_proxy"};
    return o;
}

process_options test_ca_run_options(const std::string& dir, std::vector<std::string> args) {
    process_options o;
    o.args = std::move(args);
    o.cwd = dir;
    o.env_set["HOME"] = dir;
    o.env_set["SSL_CERT_FILE"] = vrelt_test::test_ca_pem_file();
    // Proxy variables go in both spellings, as an inherited one could lead requests away from a
    // loopback server.
    o.env_unset = {"SSL_CERT_DIR", "http_proxy", "https_proxy", "ftp_proxy",
                   "no_proxy",     "HTTP_PROXY", "HTTPS_PROXY", "VRELTRC"};
    return o;
}

scoped_work_dir::scoped_work_dir() {
    std::error_code ec;
    // The working directory belongs to the whole process, so the old one is saved before the
    // change and restored by the destructor.
    old_cwd_ = std::filesystem::current_path(ec).string();
    if (ec || ::chdir(path().c_str()) != 0)
        throw std::runtime_error("cannot change into " + path());
}

scoped_work_dir::~scoped_work_dir() {
    // A destructor should not throw, so the problem is recorded as a test failure instead.
    if (::chdir(old_cwd_.c_str()) != 0)
        ADD_FAILURE() << "cannot change back into " << old_cwd_;
}

void scoped_temp_dir::write(const std::string& name, const std::string& contents) const {
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    if (!f)
        throw std::runtime_error("cannot write " + file(name));
    f << contents;
}

std::optional<std::string> scoped_temp_dir::read(const std::string& name) const {
    std::ifstream f(file(name), std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty file gives an empty string.
    if (!f)
        return std::nullopt;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Binds a socket to a port the system chooses, notes the number and closes the socket without ever
// listening, so a connection attempt there is refused. The port is not reserved once the function
// returns.
int closed_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        // errno is saved first, because close may overwrite it before the message is built.
        int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind: ") + std::strerror(e));
    }
    ::close(fd);
    return ntohs(sa.sin_port);
}
