// Small socket helpers shared by the loopback fixture servers and by tests
// that need a raw peer. Every address used here is on 127.0.0.0/8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace vrelt_test {

// The longest any single wait for a peer lasts in the support code, also
// where a caller asks for no limit (scripted pauses excepted): a fixture
// server whose client is stuck gives up and closes, so a failing test ends
// instead of hanging the suite.
constexpr int fixture_wait_limit_ms = 30000;

// Owner of one file descriptor.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A latch that server threads wait on next to their sockets: once triggered,
// its descriptor stays readable for good.
class stop_signal {
  public:
    stop_signal();
    void trigger();
    int fd() const { return read_.get(); }

  private:
    unique_fd read_, write_;
};

// A listening TCP socket on addr with a port the system chooses (stored in *port).
unique_fd listen_loopback(uint16_t* port, const char* addr = "127.0.0.1", int backlog = 16);

// A blocking TCP connection to addr:port, bound first to `source` when given
// (e.g. "127.0.0.2" to play a foreign peer). The attempt waits at most
// fixture_wait_limit_ms. Invalid fd on failure.
unique_fd connect_loopback(uint16_t port, const char* addr = "127.0.0.1",
                           const char* source = nullptr);

// Both ends of one TCP connection on 127.0.0.1 (the listener they went
// through is closed again). Invalid fds on failure.
void connect_loopback_pair(unique_fd& client, unique_fd& server);

// The port a socket is bound to locally.
uint16_t local_port(int fd);

// Waits until fd is readable (or writable) or the stop signal fires.
// 1 ready, 0 time ran out (timeout_ms < 0 or above fixture_wait_limit_ms:
// fixture_wait_limit_ms), -1 stopped or failed.
int wait_fd(int fd, bool for_write, int timeout_ms, const stop_signal* stop);

// Sleeps ms milliseconds; false when the stop signal fired meanwhile.
bool sleep_unless_stopped(int ms, const stop_signal* stop);

// Sends every byte (each wait bounded as by wait_fd); false on failure, stop
// or a peer that takes nothing for that long.
bool send_all(int fd, std::string_view data, const stop_signal* stop);

// Receives what is there (waiting up to timeout_ms, bounded as by wait_fd)
// and appends it to out. Bytes received, 0 at end of data, -1 on failure,
// stop or time-out.
ssize_t recv_some(int fd, std::string& out, const stop_signal* stop, int timeout_ms = -1);

// Makes fd non-blocking.
void set_nonblocking(int fd);

} // namespace vrelt_test
