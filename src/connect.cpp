/*
 * Opens IPv4 TCP connections and carries out their reads, writes and accepts as a non-blocking
 * attempt or a poll, under a deadline taken from opt.timeout. The waits rest on
 * wait_for_socket_ms, which makes one poll; wait_for_socket_until repeats it after signals with
 * the time that is left. For active-mode FTP, data_port_listen must come first, then
 * data_port_accept, then data_ports_close; the three share the listener through listening_socket,
 * so there is at most one at a time. Failure paths keep errno across their cleanup, because
 * callers learn the cause from it.
 */
#include "connect.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host.h"
#include "log.h"
#include "options.h"

int listening_socket = -1;

namespace {

void close_keeping_errno(int fd) {
    // close may overwrite errno, which still has to describe the call that failed before it.
    int saved = errno;
    close(fd);
    errno = saved;
}

// Closes the listener after a failure inside data_port_listen.
void listener_fail() {
    // Saved before the log call as well as the close, since either may change errno.
    int saved = errno;
    log_debug("Closing fd %d\n", listening_socket);
    close(listening_socket);
    listening_socket = -1;
    errno = saved;
}

// The read of a descriptor that is no socket: the wait comes first, since such
// a read cannot be asked not to block.
int64_t read_after_wait(int fd, char* buf, size_t count, const socket_deadline& d) {
    for (;;) {
        // With a limit, an interrupted read comes back through this wait under the same deadline,
        // so signals do not lengthen the total time. Without one, the read itself may block, and
        // the wait below serves only descriptors in non-blocking mode.
        if (d.limited && wait_for_socket_until(fd, d, 0) < 0)
            return -1;
        ssize_t n = read(fd, buf, count);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // A non-blocking descriptor without data: wait for it (no limit without a timeout).
        if (!d.limited && wait_for_socket_until(fd, d, 0) < 0)
            return -1;
    }
}

} // namespace

socket_deadline socket_deadline::from_timeout_option() {
    socket_deadline d;
    if (opt.timeout > 0) {
        d.limited = true;
        d.end = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeout);
    }
    return d;
}

int64_t socket_deadline::left_ms() const {
    if (!limited)
        return -1;
    // The cast truncates toward zero: 2.7 ms left gives 2 and returns 3, while 5 ms overdue gives
    // -5 and returns 0. The result must not go below 0 here, because a negative value means no
    // limit to wait_for_socket_ms.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Round up so that a wait never ends just before the time is out.
    return ms.count() < 0 ? 0 : ms.count() + 1;
}

int wait_for_socket_until(int sock, const socket_deadline& d, int for_write) {
    for (;;) {
        // The time left is computed anew on each turn, so a wait cut short by a signal resumes
        // with the remainder and not the full timeout.
        int rc = wait_for_socket_ms(sock, d.left_ms(), for_write);
        if (rc > 0)
            return 1;
        if (rc == 0) {
            // A poll that runs out of time sets no errno, so it is set here to tell a time-out
            // from other failures.
            errno = ETIMEDOUT;
            return -1;
        }
        if (errno != EINTR)
            return -1;
    }
}

status_code connect_to_host(int& sock, const std::string& host, uint16_t port) {
    sock = -1;
    in_addr addr{};
    if (!host_resolve_ipv4(addr, host))
        return RC_HOST_ERROR;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return RC_SOCKET_ERROR;
    // Binding must precede connect, which would otherwise choose the local address itself.
    if (opt.bindaddress) {
        sockaddr_in local = *opt.bindaddress;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close_keeping_errno(fd);
            return RC_SOCKET_ERROR;
        }
    }

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = addr;
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (rc != 0 && errno == EINTR) {
        // The attempt goes on in the background: wait for its outcome.
        int w;
        do
            w = wait_for_socket_ms(fd, -1, 1);
        while (w < 0 && errno == EINTR);
        // A socket also becomes writable when its connection attempt fails, so SO_ERROR decides.
        // An err of 0 means connected; ECONNREFUSED is copied to errno, and the test below then
        // gives RC_CONNECTION_REFUSED just as for an uninterrupted connect.
        int err = 0;
        socklen_t len = sizeof err;
        if (w > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
    }
    if (rc != 0) {
        status_code result = errno == ECONNREFUSED ? RC_CONNECTION_REFUSED : RC_CONNECT_ERROR;
        close_keeping_errno(fd);
        return result;
    }
    sock = fd;
    log_debug("Created fd %d.\n", fd);
    return RC_OK;
}

int socket_still_open(int sock) {
    // Urgent data makes an idle connection unusable too.
    pollfd p{sock, POLLIN | POLLPRI, 0};
    int rc;
    do
        rc = poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    // poll reports hang-ups and errors even though they were not asked for, so these give 0, as
    // does a failure of poll itself.
    return rc == 0 ? 1 : 0;
}

int wait_for_socket_ms(int sock, int64_t milliseconds, int for_write) {
    pollfd p{sock, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // poll takes an int, and a plain cast of 3000000000 ms could turn negative and wait forever;
    // the value is capped at 0x7fffffff instead.
    int ms = milliseconds < 0            ? -1
             : milliseconds > 0x7fffffff ? 0x7fffffff
                                         : static_cast<int>(milliseconds);
    int rc = poll(&p, 1, ms);
    // poll counts an invalid descriptor as ready, so without this test the caller would go on to
    // use it.
    if (rc > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return rc;
}

int wait_for_socket(int sock, int seconds, int for_write) {
    // Widened before the multiplication: 3000000 seconds times 1000 does not fit a 32-bit int.
    return wait_for_socket_ms(sock, seconds > 0 ? int64_t{seconds} * 1000 : -1, for_write);
}

int64_t read_with_timeout(int sock, char* buf, int64_t max) {
    // A negative max would become a huge size_t and let recv write past the buffer.
    const size_t count = static_cast<size_t>(max < 0 ? 0 : max);
    // One deadline serves every turn of the loop: if a socket reported ready yields no data after
    // all, the next wait gets only the remaining time.
    const socket_deadline d = socket_deadline::from_timeout_option();
    for (;;) {
        // What the kernel already holds is taken at once: during a transfer
        // there nearly always is some, and a wait before every read would
        // double the system calls.
        ssize_t n = recv(sock, buf, count, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == ENOTSOCK)
            return read_after_wait(sock, buf, count, d);
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (wait_for_socket_until(sock, d, 0) < 0)
            return -1;
    }
}

int64_t write_all_with_timeout(int sock, const char* buf, int64_t count) {
    int64_t last = 0;
    while (count > 0) {
        // Made anew on each turn, so the timeout bounds a stall and not the whole transfer: a slow
        // peer that keeps taking bytes may need far longer in total.
        const socket_deadline d = socket_deadline::from_timeout_option();
        if (wait_for_socket_until(sock, d, 1) < 0)
            return -1;
        // Never blocks past the wait: takes what fits, the rest waits again.
        ssize_t n = send(sock, buf, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK)
            n = write(sock, buf, static_cast<size_t>(count));
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // MSG_NOSIGNAL makes a send to a closed connection end here with EPIPE instead of raising
        // SIGPIPE, which by default ends the process.
        if (n < 0)
            return -1;
        if (n == 0) {
            // No progress on a non-empty buffer is a failure, not success.
            errno = EPIPE;
            return -1;
        }
        buf += n;
        count -= n;
        // Only the latest piece is kept: 10 bytes sent as 6 and then 4 return 4, so the result is
        // no total.
        last = n;
    }
    return last;
}

status_code data_port_listen(uint16_t& port, int control_sock) {
    // A listener left from an earlier call is closed first; overwriting its number would leak the
    // descriptor.
    if (listening_socket >= 0) {
        close(listening_socket);
        listening_socket = -1;
    }
    listening_socket = socket(AF_INET, SOCK_STREAM, 0);
    if (listening_socket < 0) {
        listening_socket = -1;
        return RC_SOCKET_ERROR;
    }
    // SO_REUSEADDR has to be set before bind, so that a port whose earlier connections are still
    // in TIME_WAIT can be bound again.
    int one = 1;
    if (setsockopt(listening_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        listener_fail();
        return RC_SOCKET_ERROR;
    }

    sockaddr_in addr{};
    if (opt.bindaddress) {
        addr = *opt.bindaddress;
    } else {
        // The server reaches us where the control connection does.
        socklen_t len = sizeof addr;
        if (getsockname(control_sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            addr.sin_family != AF_INET) {
            listener_fail();
            return RC_LOCAL_ADDRESS_ERROR;
        }
    }
    addr.sin_family = AF_INET;
    // Replaces the port that came with the copied address, which in the getsockname case is the
    // control connection's own.
    addr.sin_port = htons(port);
    if (bind(listening_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        listener_fail();
        return RC_BIND_ERROR;
    }
    log_debug("Master socket fd %d bound.\n", listening_socket);

    // With port 0 the kernel picks the port during bind, so it can be read back only now. The
    // caller's port is changed even if listen then fails.
    if (port == 0) {
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (getsockname(listening_socket, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            listener_fail();
            return RC_LOCAL_ADDRESS_ERROR;
        }
        port = ntohs(bound.sin_port);
    }
    if (listen(listening_socket, 1) != 0) {
        listener_fail();
        return RC_LISTEN_ERROR;
    }
    // Accepts never block: data_port_accept waits on the listener itself.
    fcntl(listening_socket, F_SETFL, fcntl(listening_socket, F_GETFL) | O_NONBLOCK);
    return RC_BIND_OK;
}

status_code data_port_accept(int& data_sock, int control_sock) {
    data_sock = -1;
    sockaddr_in expected{};
    socklen_t len = sizeof expected;
    if (listening_socket < 0 ||
        getpeername(control_sock, reinterpret_cast<sockaddr*>(&expected), &len) != 0)
        return RC_ACCEPT_ERROR;

    // Fixed once for all attempts, so refused strangers cannot keep extending the wait.
    const socket_deadline d = socket_deadline::from_timeout_option();
    for (;;) {
        if (wait_for_socket_until(listening_socket, d, 0) < 0)
            return RC_ACCEPT_ERROR;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        int fd = accept(listening_socket, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (fd < 0) {
            // A connection that the wait announced may be gone before accept takes it; the
            // non-blocking listener then reports an error instead of hanging, and the wait
            // resumes.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
                continue;
            return RC_ACCEPT_ERROR;
        }
        // Only addresses are compared, since the data connection comes from another port than the
        // control connection's. Both are in network byte order and need no conversion.
        if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != expected.sin_addr.s_addr) {
            // Only the server we talk to may open the data connection.
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            log_debug("Refusing data connection from %s.\n", text);
            close(fd);
            continue;
        }
        log_debug("Created socket fd %d.\n", fd);
        // The listener stays open after a successful accept; data_ports_close ends both.
        data_sock = fd;
        return RC_ACCEPT_OK;
    }
}

// data_sock is passed by value, so the caller's variable keeps the old number and must not be
// closed again: the system may already have given that number to another file. The listener's
// variable is reset here, so a repeated call skips it.
void data_ports_close(int data_sock) {
    if (data_sock != -1) {
        log_debug("Closing fd %d\n", data_sock);
        close(data_sock);
    }
    if (listening_socket != -1) {
        log_debug("Closing fd %d\n", listening_socket);
        close(listening_socket);
    }
    listening_socket = -1;
}

std::optional<std::array<unsigned char, 4>> socket_local_address(int sock) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return std::nullopt;
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), &addr.sin_addr.s_addr, 4);
    return bytes;
}

std::optional<std::array<unsigned char, 4>> socket_peer_address(int sock) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Unlike getsockname, getpeername fails on a socket that is not connected, which gives none
    // here.
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return std::nullopt;
    std::array<unsigned char, 4> bytes{};
    std::memcpy(bytes.data(), &addr.sin_addr.s_addr, 4);
    return bytes;
}
