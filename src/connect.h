// TCP connections whose reads, writes and accepts wait with the timeout
// option, and the listening socket on which an FTP server opens the data
// connection in active mode. IPv4 only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "status.h"

// The FTP data listener, -1 when there is none.
extern int listening_socket;

// Resolves the host (through the host caches) and connects to it. On RC_OK
// sock holds the connected socket, which belongs to the caller; on any
// failure no socket is left open, sock is -1 and errno tells why.
// RC_HOST_ERROR, RC_SOCKET_ERROR, RC_CONNECT_ERROR, RC_CONNECTION_REFUSED.
status_code connect_to_host(int& sock, const std::string& host, uint16_t port);

// 1 when nothing is readable on an idle connection right now (the peer has
// neither closed it nor sent anything), else 0.
int socket_still_open(int sock);

// Waits up to `seconds` (0 or less: no limit) for the socket to become
// readable (for_write 0) or writable (1). Above 0 ready, 0 time ran out,
// -1 error. An error or hang-up condition counts as ready; pending urgent
// data does not (it is never read, so it would make a read wait forever).
int wait_for_socket(int sock, int seconds, int for_write);
// The same with a limit in milliseconds (below 0: no limit); EINTR is not repeated.
int wait_for_socket_ms(int sock, int64_t milliseconds, int for_write);

// The end of a wait that the timeout option bounds, fixed when it is made.
struct socket_deadline {
    bool limited = false;
    std::chrono::steady_clock::time_point end{};

    // Now plus the timeout option; without limit when the option is 0.
    static socket_deadline from_timeout_option();
    // Milliseconds left (at least 0), or -1 without limit.
    int64_t left_ms() const;
};

// Waits until the deadline for the socket to become readable (for_write 0)
// or writable (1), repeating the wait on EINTR: 1 ready; -1 on failure, with
// errno ETIMEDOUT when the time ran out.
int wait_for_socket_until(int sock, const socket_deadline& d, int for_write);

// One read of at most `max` bytes: bytes read, 0 at end of data, -1 on error
// or time-out (errno ETIMEDOUT). What the kernel already holds is taken at
// once; only a read that would block waits, up to the timeout option counted
// from the call. The socket's blocking mode is left as it is; a descriptor
// that is no socket is waited on before its read.
int64_t read_with_timeout(int sock, char* buf, int64_t max);

// Writes every byte, each write after a wait up to the timeout option. The
// last write's count (positive) when everything was written; 0 for a count of
// 0; -1 on error or time-out (errno set; a write that makes no progress gives
// EPIPE).
int64_t write_all_with_timeout(int sock, const char* buf, int64_t count);

// Opens the FTP data listener on the address of the control connection's
// local end (the bindaddress option's address when set). port is the port to
// bind (0: any) and receives the bound port. RC_BIND_OK, or RC_SOCKET_ERROR,
// RC_BIND_ERROR, RC_LOCAL_ADDRESS_ERROR, RC_LISTEN_ERROR with no socket left.
status_code data_port_listen(uint16_t& port, int control_sock);

// Waits (up to the timeout option) for the server to open the data
// connection and accepts it. Only a peer whose address is the control
// connection's peer address is taken; any other is closed and the wait goes
// on. RC_ACCEPT_OK with data_sock set, or RC_ACCEPT_ERROR (errno ETIMEDOUT
// when no connection came in time).
status_code data_port_accept(int& data_sock, int control_sock);

// Closes the data socket (unless -1) and the data listener (unless none).
void data_ports_close(int data_sock);

// The local IPv4 address of a connected socket (network byte order), or none.
std::optional<std::array<unsigned char, 4>> socket_local_address(int sock);
// The peer's IPv4 address of a connected socket (network byte order), or none.
std::optional<std::array<unsigned char, 4>> socket_peer_address(int sock);
