/*
 * Opens, connects and drives IPv4 loopback TCP sockets, with waits on a peer that are bounded and
 * can be cut short. send_all and recv_some first try the socket call without blocking and turn to
 * wait_fd only when the kernel has no room or no data. wait_fd polls the socket next to the read
 * end of a stop_signal pipe, so a single trigger wakes each thread waiting on it. listen_loopback
 * throws on failure, while connect_loopback returns an invalid descriptor unless an address is
 * bad.
 */
#include "fixture_net.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vrelt_test {

void unique_fd::reset(int fd) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

stop_signal::stop_signal() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("test support: pipe failed");
    read_.reset(fds[0]);
    write_.reset(fds[1]);
}

void stop_signal::trigger() {
    // No function here reads this byte back, so the pipe stays readable and a wait that starts
    // after the trigger returns at once too.
    char c = 1;
    (void)!::write(write_.get(), &c, 1);
}

static sockaddr_in loopback_address(const char* addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1)
        throw std::runtime_error(std::string("test support: bad address ") + addr);
    if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127)
        throw std::runtime_error(std::string("test support: not a loopback address ") + addr);
    return sa;
}

unique_fd listen_loopback(uint16_t* port, const char* addr, int backlog) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw std::runtime_error("test support: socket failed");
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel pick a free port, which can be read back only once bind has
    // succeeded.
    sockaddr_in sa = loopback_address(addr, 0);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd.get(), backlog) != 0)
        throw std::runtime_error(std::string("test support: cannot listen on ") + addr);
    if (port)
        *port = local_port(fd.get());
    return fd;
}

unique_fd connect_loopback(uint16_t port, const char* addr, const char* source) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    if (source) {
        sockaddr_in src = loopback_address(source, 0);
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
            return unique_fd();
    }
    sockaddr_in sa = loopback_address(addr, port);
    // A listener whose backlog is full drops the attempt and the kernel retries
    // for minutes: connect without blocking and bound the wait.
    const int flags = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            return unique_fd();
        // An interrupted connect goes on in the background, so EINTR is waited out just like
        // EINPROGRESS.
        if (wait_fd(fd.get(), true, fixture_wait_limit_ms, nullptr) != 1)
            return unique_fd();
        // Writable only means that the attempt has ended; a refused connection shows up here as a
        // nonzero SO_ERROR.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return unique_fd();
    }
    // Callers are promised a blocking socket, so the original flags come back.
    fcntl(fd.get(), F_SETFL, flags);
    return fd;
}

void connect_loopback_pair(unique_fd& client, unique_fd& server) {
    uint16_t port = 0;
    unique_fd listener = listen_loopback(&port);
    client = connect_loopback(port);
    // The kernel completes the handshake through the backlog, so one thread can connect first and
    // accept afterwards. After a failed connect, accept is skipped because it could block with
    // nobody coming.
    server = unique_fd(client ? accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
}

uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

int wait_fd(int fd, bool for_write, int timeout_ms, const stop_signal* stop) {
    using clock = std::chrono::steady_clock;
    if (timeout_ms < 0 || timeout_ms > fixture_wait_limit_ms)
        timeout_ms = fixture_wait_limit_ms;
    // A fixed deadline keeps interrupted polls from stretching the wait: after an EINTR at 400 of
    // 1000 ms, the next poll gets 600.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                       {stop ? stop->fd() : -1, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        int wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
        int rc = poll(p, stop ? 2 : 1, wait_ms);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (rc == 0)
            return 0;
        // Stop wins over a socket that is ready at the same moment.
        if (stop && (p[1].revents & POLLIN))
            return -1;
        // Hang-ups and errors count as ready too, so the caller's next recv or send gets to report
        // them.
        if (p[0].revents)
            return 1;
    }
}

bool sleep_unless_stopped(int ms, const stop_signal* stop) {
    if (ms <= 0)
        return true;
    if (!stop) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return true;
    }
    pollfd p{stop->fd(), POLLIN, 0};
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return true;
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc > 0)
            return false;
        if (rc == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool send_all(int fd, std::string_view data, const stop_signal* stop) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE that could
        // end the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Each wait starts a new limit, so a slow peer that keeps taking bytes is not cut off.
            if (wait_fd(fd, true, -1, stop) != 1)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

ssize_t recv_some(int fd, std::string& out, const stop_signal* stop, int timeout_ms) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Zero is the peer's orderly end and appends nothing.
        if (n >= 0) {
            out.append(buf, static_cast<size_t>(n));
            return n;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (wait_fd(fd, false, timeout_ms, stop) != 1)
            return -1;
    }
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace vrelt_test
