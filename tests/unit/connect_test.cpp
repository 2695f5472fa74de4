// Sockets with time-outs, the FTP data listener, and the HTTP fixture server
// that the protocol tests build on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "connect.h"
#include "fixture_ftp.h"
#include "fixture_http.h"
#include "fixture_net.h"
#include "host.h"
#include "log.h"
#include "log_capture.h"
#include "options.h"

using namespace vrelt_test;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

// The directory iterator holds a descriptor of its own while it counts, so the result is one too
// high. Compare two results with each other; do not use one as an absolute number.
int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Takes the port in host byte order. With the default port 0, a socket bound to this address gets
// a free port from the system.
sockaddr_in address_of(const char* text, uint16_t port = 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, text, &sa.sin_addr);
    return sa;
}

std::string address_text(const sockaddr_in& sa) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

sockaddr_in local_address(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa;
}

sockaddr_in peer_address(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa;
}

// A port nobody listens on (taken from the system, then released).
uint16_t unused_port() {
    uint16_t port = 0;
    // The returned unique_fd is a temporary that ends with this statement, which closes the
    // listener while its number stays in port.
    listen_loopback(&port);
    return port;
}

// Collects bytes until the peer ends its data or a read fails. A time-out ends the loop in the
// same way, so the caller sees only the text received up to then and cannot tell the two apart.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        int64_t n = read_with_timeout(fd, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Gives each test default options, a 5 second time-out, new host caches and no resolver hooks of
// an earlier test. These are process-wide, so a test may change them freely and leave the cleaning
// up to TearDown.
class Connect : public ::testing::Test {
  protected:
    void SetUp() override {
        options_set_defaults();
        opt.timeout = 5;
        host_caches_init();
        host_resolver_set({});
    }
    void TearDown() override {
        // Some tests end with the data listener still open, and a failed ASSERT can leave one too.
        // The listening socket is a global that outlives the test object, so it is closed here.
        data_ports_close(-1);
        host_caches_free();
        options_set_defaults();
    }
};

// connect_to_host

TEST_F(Connect, ConnectsAndExchangesBytesWithTheFixture) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "hello")));
    int sock = -1;
    ASSERT_EQ(connect_to_host(sock, "127.0.0.1", server.port()), RC_OK);
    ASSERT_GE(sock, 0);
    const std::string req = "GET /a HTTP/1.0\r\nHost: x\r\n\r\n";
    EXPECT_GT(write_all_with_timeout(sock, req.data(), static_cast<int64_t>(req.size())), 0);
    // read_all returns once the server closes the connection, which it does after the last step of
    // its script. The Content-Length of 5 was added by http_response from the body "hello".
    EXPECT_EQ(read_all(sock), "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    close(sock);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].text, req);
}

TEST_F(Connect, FailuresLeaveNoSocketOpen) {
    uint16_t busy_port = 0;
    // Held until the end of the test so that the port stays occupied for the row that tries to
    // bind to it.
    unique_fd busy = listen_loopback(&busy_port);
    struct row {
        const char* what;
        std::string host;
        uint16_t port;
        std::optional<sockaddr_in> bind;
        status_code expected;
    };
    const row rows[] = {
        {"refused", "127.0.0.1", unused_port(), std::nullopt, RC_CONNECTION_REFUSED},
        {"unreachable", "127.255.255.255", 80, std::nullopt, RC_CONNECT_ERROR},
        {"bind address taken", "127.0.0.1", busy_port, address_of("127.0.0.1", busy_port),
         RC_SOCKET_ERROR},
        {"host does not resolve", "no-such-host.invalid", 80, std::nullopt, RC_HOST_ERROR},
    };
    // Answers every lookup with "not found", so the last row needs no name server and gives the
    // same result on any machine. SetUp of the next test removes the hook.
    host_resolver_set({[](const std::string&, int* error) -> std::optional<in_addr> {
                           *error = HOST_NOT_FOUND;
                           return std::nullopt;
                       },
                       {}});
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        opt.bindaddress = r.bind;
        const int before = open_fd_count();
        // A value that is neither -1 nor a likely descriptor, so the check below shows that the
        // call itself stored -1.
        int sock = 12345;
        EXPECT_EQ(connect_to_host(sock, r.host, r.port), r.expected);
        EXPECT_EQ(sock, -1);
        EXPECT_EQ(open_fd_count(), before);
    }
    // The unresolvable host is the last row, so its error is the one still remembered here.
    EXPECT_EQ(resolver_last_error(), HOST_NOT_FOUND);
}

TEST_F(Connect, BindAddressIsTheLocalEnd) {
    uint16_t port = 0;
    unique_fd listener = listen_loopback(&port);
    opt.bindaddress = address_of("127.0.0.7");
    int sock = -1;
    ASSERT_EQ(connect_to_host(sock, "127.0.0.1", port), RC_OK);
    EXPECT_EQ(address_text(local_address(sock)), "127.0.0.7");
    close(sock);
}

// socket_still_open

TEST_F(Connect, SocketStillOpen) {
    // The check is meant for reusing an idle connection: bytes nobody asked for count against the
    // socket just as a close does, so only the quiet row expects 1.
    struct row {
        const char* what;
        bool peer_sends;
        bool peer_closes;
        int expected;
    };
    const row rows[] = {
        {"idle", false, false, 1},
        {"peer sent bytes", true, false, 0},
        {"peer closed", false, true, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        unique_fd client, server;
        connect_loopback_pair(client, server);
        if (r.peer_sends)
            send_all(server.get(), "x", nullptr);
        if (r.peer_closes)
            server.reset();
        // The byte or the close must have arrived before the check, which would otherwise find the
        // socket still idle and return 1.
        if (r.expected == 0)
            wait_fd(client.get(), false, 2000, nullptr);
        EXPECT_EQ(socket_still_open(client.get()), r.expected);
    }
}

// wait_for_socket

TEST_F(Connect, WaitForSocket) {
    unique_fd client, server;
    connect_loopback_pair(client, server);
    EXPECT_GT(wait_for_socket(client.get(), 1, 1), 0); // writable at once
    auto start = steady::now();
    EXPECT_EQ(wait_for_socket_ms(client.get(), 100, 0), 0); // nothing to read
    // The wait is 100 ms; the bound of 90 ms leaves a little room for timer rounding.
    EXPECT_GE(seconds_since(start), 0.09);
    send_all(server.get(), "x", nullptr);
    EXPECT_GT(wait_for_socket(client.get(), 1, 0), 0);
    server.reset();
    char c;
    // Takes the only byte out of the buffer, so that the next wait can be satisfied by nothing but
    // the end of data.
    ASSERT_EQ(read(client.get(), &c, 1), 1);
    EXPECT_GT(wait_for_socket(client.get(), 1, 0), 0); // end of data counts as ready
}

// Reads and writes with the time-out

TEST_F(Connect, ReadFromSilentPeerTimesOut) {
    opt.timeout = 1;
    uint16_t port = 0;
    unique_fd listener = listen_loopback(&port); // never accepts; the kernel completes the connect
    int sock = -1;
    ASSERT_EQ(connect_to_host(sock, "127.0.0.1", port), RC_OK);
    char buf[16];
    auto start = steady::now();
    // Cleared first, so that ETIMEDOUT below must come from this read and not from an earlier
    // call.
    errno = 0;
    EXPECT_EQ(read_with_timeout(sock, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The lower bound shows that the one second was really waited for, the upper one that the wait
    // was not started over again and again.
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 2.5);
    close(sock);
}

TEST_F(Connect, UrgentDataDoesNotDefeatTheTimeout) {
    // An urgent byte is never read: a wait that took it for readable data would
    // leave the read blocking on a silent peer with no time-out at all.
    opt.timeout = 1;
    uint16_t port = 0;
    unique_fd listener = listen_loopback(&port);
    int sock = -1;
    ASSERT_EQ(connect_to_host(sock, "127.0.0.1", port), RC_OK);
    // Hands the descriptor to an owner, so that it is closed at the end of the test; it must not
    // be closed by hand after this.
    unique_fd client(sock);
    unique_fd server(accept(listener.get(), nullptr, nullptr));
    ASSERT_EQ(send(server.get(), "!", 1, MSG_OOB), 1);
    // Lets the urgent byte arrive, so that it is already pending when the wait under test begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The 4 seconds lie above the 2.5 second limit checked below, so a read that blocked until
    // this guard ended it would fail the test instead of hanging it.
    timeval guard{4, 0}; // ends a blocking read should the wait let one through
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char buf[16];
    auto start = steady::now();
    errno = 0;
    EXPECT_EQ(read_with_timeout(client.get(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(seconds_since(start), 2.5);
    // Data after the urgent byte is read as usual.
    send_all(server.get(), "data", nullptr);
    // The urgent byte is kept out of the normal stream, so the count is 4 and not 5.
    EXPECT_EQ(read_with_timeout(client.get(), buf, sizeof buf), 4);
}

TEST_F(Connect, WriteToPeerThatDoesNotReadTimesOut) {
    opt.timeout = 1;
    uint16_t port = 0;
    unique_fd listener = listen_loopback(&port);
    int sock = -1;
    ASSERT_EQ(connect_to_host(sock, "127.0.0.1", port), RC_OK);
    // A small send buffer and 16 MiB of data (16 << 20 = 16777216 bytes) together exceed what the
    // kernel will queue for a peer that never reads, so the write has to stall.
    int small = 4096;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string big(16 << 20, 'x');
    auto start = steady::now();
    errno = 0;
    EXPECT_EQ(write_all_with_timeout(sock, big.data(), static_cast<int64_t>(big.size())), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Looser than the limit for reads, since part of the data is still accepted before the stall
    // begins.
    EXPECT_LT(seconds_since(start), 4.0);
    close(sock);
}

TEST_F(Connect, WriteOfNothingWritesNothing) {
    uint16_t port = 0;
    unique_fd listener = listen_loopback(&port);
    unique_fd client = connect_loopback(port);
    // Zero bytes is a success with the result 0, which callers must tell apart from the -1 of a
    // failure.
    EXPECT_EQ(write_all_with_timeout(client.get(), "", 0), 0);
}

TEST_F(Connect, WriteToClosedPeerFails) {
    uint16_t port = 0;
    unique_fd listener = listen_loopback(&port);
    unique_fd client = connect_loopback(port);
    {
        unique_fd server(accept(listener.get(), nullptr, nullptr));
        // A linger time of zero makes the close at the end of this block send a reset in place of
        // the normal end of data.
        linger l{1, 0}; // close with a reset
        setsockopt(server.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Waits for the reset to arrive; before that the kernel could still accept some of the data as
    // if the peer were there.
    wait_fd(client.get(), false, 2000, nullptr);
    const std::string data(1 << 20, 'y');
    errno = 0;
    EXPECT_EQ(write_all_with_timeout(client.get(), data.data(), static_cast<int64_t>(data.size())),
              -1);
    // Which of the two errors appears depends on how the socket's closing is noticed. EPIPE
    // normally comes with SIGPIPE, so reaching this line also shows that the signal did not end
    // the process.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
}

TEST_F(Connect, WithoutTimeoutReadWaitsForLateData) {
    // Zero means no limit at all, not an immediate time-out: the read has to last through the 300
    // ms of silence.
    opt.timeout = 0;
    unique_fd client, server;
    connect_loopback_pair(client, server);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send_all(server.get(), "late", nullptr);
    });
    char buf[16];
    EXPECT_EQ(read_with_timeout(client.get(), buf, sizeof buf), 4);
    // The thread uses server by reference, so it must be joined before the sockets go out of
    // scope.
    late.join();
}

// Does nothing on purpose. It only has to be installed, because the default action of SIGALRM ends
// the process, and an ignored signal would not interrupt a wait.
extern "C" void on_alarm(int) {}

TEST_F(Connect, InterruptedWaitIsRepeated) {
    opt.timeout = 3;
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_alarm; // no SA_RESTART: poll and read fail with EINTR
    sigaction(SIGALRM, &sa, &old);
    // First signal after 100 ms and then one every 100 ms, so several arrive before the data does
    // at 500 ms. A read that gave up on the first EINTR would return -1.
    itimerval every_100ms{{0, 100000}, {0, 100000}}, off{};
    setitimer(ITIMER_REAL, &every_100ms, nullptr);

    unique_fd client, server;
    connect_loopback_pair(client, server);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        send_all(server.get(), "data", nullptr);
    });
    char buf[16];
    int64_t n = read_with_timeout(client.get(), buf, sizeof buf);
    late.join();
    // The timer is stopped before the old handler returns; a late SIGALRM meeting the default
    // action would end the test program.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(n, 4);
}

// The FTP data listener

class DataPort : public Connect {
  protected:
    // A control connection from 127.0.0.5 to a "server" on 127.0.0.1.
    void SetUp() override {
        // Comes first because it resets the options and caches that the connections made below
        // rely on.
        Connect::SetUp();
        server_listener = listen_loopback(&server_port);
        control = connect_loopback(server_port, "127.0.0.1", "127.0.0.5");
        ASSERT_TRUE(control);
        server_control = unique_fd(accept(server_listener.get(), nullptr, nullptr));
    }
    uint16_t server_port = 0;
    // Kept for the whole test: the control connection must stay open, since the data port code
    // asks it for its local address and its peer.
    unique_fd server_listener, control, server_control;
};

TEST_F(DataPort, ListensOnTheControlConnectionsLocalAddress) {
    uint16_t port = 0;
    // The port works in both directions: 0 asks for any free port, and the chosen number is stored
    // back in host byte order, as the comparison with ntohs below shows.
    ASSERT_EQ(data_port_listen(port, control.get()), RC_BIND_OK);
    EXPECT_NE(port, 0);
    ASSERT_GE(listening_socket, 0);
    sockaddr_in bound = local_address(listening_socket);
    EXPECT_EQ(address_text(bound), "127.0.0.5");
    EXPECT_EQ(ntohs(bound.sin_port), port);
    auto local = socket_local_address(control.get());
    ASSERT_TRUE(local);
    EXPECT_EQ((std::array<unsigned char, 4>{127, 0, 0, 5}), *local);
}

TEST_F(DataPort, BindAddressOptionWins) {
    opt.bindaddress = address_of("127.0.0.6");
    uint16_t port = 0;
    ASSERT_EQ(data_port_listen(port, control.get()), RC_BIND_OK);
    EXPECT_EQ(address_text(local_address(listening_socket)), "127.0.0.6");
}

TEST_F(DataPort, BindFailureClosesTheSocket) {
    uint16_t taken = 0;
    unique_fd other = listen_loopback(&taken, "127.0.0.5");
    const int before = open_fd_count();
    uint16_t port = taken;
    EXPECT_EQ(data_port_listen(port, control.get()), RC_BIND_ERROR);
    EXPECT_EQ(listening_socket, -1);
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(DataPort, NoLocalAddressWithoutControlConnection) {
    const int before = open_fd_count();
    uint16_t port = 0;
    // Without a control connection and without a bind address option there is nothing to take the
    // local address from, so the call fails and leaves no listener.
    EXPECT_EQ(data_port_listen(port, -1), RC_LOCAL_ADDRESS_ERROR);
    EXPECT_EQ(listening_socket, -1);
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(DataPort, AcceptsTheControlPeerAndRefusesAForeignOne) {
    uint16_t port = 0;
    ASSERT_EQ(data_port_listen(port, control.get()), RC_BIND_OK);
    // A foreign peer comes first: it is closed and the wait goes on.
    unique_fd foreign = connect_loopback(port, "127.0.0.5", "127.0.0.2");
    ASSERT_TRUE(foreign);
    std::thread genuine_peer([&] {
        // The delay makes sure the foreign connection is first in the queue, so the accept has to
        // refuse one peer before it finds the right one.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        unique_fd genuine = connect_loopback(port, "127.0.0.5", "127.0.0.1");
        // The socket closes as soon as the thread ends, but the 7 bytes of "listing" stay readable
        // on the accepting side.
        send_all(genuine.get(), "listing", nullptr);
    });
    int data = -1;
    ASSERT_EQ(data_port_accept(data, control.get()), RC_ACCEPT_OK);
    genuine_peer.join();
    EXPECT_EQ(address_text(peer_address(data)), "127.0.0.1");
    char buf[16];
    EXPECT_EQ(read_with_timeout(data, buf, sizeof buf), 7);
    // The foreign connection was closed.
    std::string got;
    // Either an orderly end (0) or an error such as a reset (negative) proves the close; only
    // received bytes would be wrong.
    EXPECT_LE(recv_some(foreign.get(), got, nullptr, 2000), 0);
    // Closes the accepted connection and the listener together, and sets the listening socket back
    // to -1.
    data_ports_close(data);
    EXPECT_EQ(listening_socket, -1);
}

TEST_F(DataPort, DebugLinesNameTheDescriptors) {
    vrelt_test::log_capture log;
    opt.debug = 1;
    int sock = -1;
    ASSERT_EQ(connect_to_host(sock, "127.0.0.1", server_port), RC_OK);
    uint16_t port = 0;
    ASSERT_EQ(data_port_listen(port, control.get()), RC_BIND_OK);
    // Saved now because data_ports_close overwrites the global with -1 before the expected text is
    // built.
    const int listener = listening_socket;
    unique_fd peer = connect_loopback(port, "127.0.0.5", "127.0.0.1");
    int data = -1;
    ASSERT_EQ(data_port_accept(data, control.get()), RC_ACCEPT_OK);
    data_ports_close(data);
    uint16_t taken = 0;
    unique_fd occupant = listen_loopback(&taken, "127.0.0.5");
    // POSIX hands out the lowest free descriptor, so duplicating one and closing it again predicts
    // the next number. Nothing may open or close a descriptor between here and the call.
    const int failed = dup(0); // the descriptor the next socket gets
    close(failed);
    EXPECT_EQ(data_port_listen(taken, control.get()), RC_BIND_ERROR);
    // Closed only now: an earlier close would free its number for reuse and make the expected
    // lines ambiguous.
    close(sock);
    const std::string got = log.text();
    auto fd = [](int n) { return std::to_string(n); };
    // The data connection is closed before the listener. The failed bind adds only a closing line,
    // as no "bound" line is written for it.
    EXPECT_EQ(got, "Created fd " + fd(sock) + ".\nMaster socket fd " + fd(listener) +
                       " bound.\nCreated socket fd " + fd(data) + ".\nClosing fd " + fd(data) +
                       "\nClosing fd " + fd(listener) + "\nClosing fd " + fd(failed) + "\n");
}

TEST_F(DataPort, AcceptTimesOut) {
    struct row {
        const char* what;
        bool foreign_peer;
    };
    // With a foreign peer in the queue the accept must drop it and go on waiting, and still end
    // after about one second, just as when nobody comes.
    for (const row r : {row{"nobody comes", false}, row{"only a foreign peer", true}}) {
        SCOPED_TRACE(r.what);
        opt.timeout = 1;
        uint16_t port = 0;
        ASSERT_EQ(data_port_listen(port, control.get()), RC_BIND_OK);
        unique_fd foreign;
        if (r.foreign_peer)
            foreign = connect_loopback(port, "127.0.0.5", "127.0.0.2");
        auto start = steady::now();
        // Set to something other than -1, so that the check below proves the failed accept stored
        // it.
        int data = 77;
        errno = 0;
        EXPECT_EQ(data_port_accept(data, control.get()), RC_ACCEPT_ERROR);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(data, -1);
        EXPECT_GE(seconds_since(start), 0.9);
        EXPECT_LT(seconds_since(start), 2.5);
        // Closes this row's listener, so that the next row starts with none open.
        data_ports_close(-1);
    }
}

TEST_F(DataPort, CloseWithNothingOpenDoesNothing) {
    const int before = open_fd_count();
    data_ports_close(-1);
    EXPECT_EQ(listening_socket, -1);
    EXPECT_EQ(open_fd_count(), before);
}

// The HTTP fixture server

TEST(HttpFixture, PlaysChunksRecordsRequestsAndCountsConnections) {
    // This test does not use the Connect class, so it sets the options it depends on itself.
    options_set_defaults();
    opt.timeout = 5;
    http_fixture server;
    // The first answer is cut in the middle of a header name and again in the body, with pauses
    // between the pieces, so that a client gets it in several reads. Scripts are used in the order
    // added, one for each connection.
    server.add(http_script()
                   .read_request()
                   .send("HTTP/1.0 200 OK\r\nContent-Le")
                   .pause(100)
                   .send("ngth: 6\r\n\r\nabc")
                   .pause(100)
                   .send("def"));
    server.add(http_script().read_request().send("HTTP/1.0 200 OK\r\n\r\npart")); // mid-body
    const std::string post = "POST /p HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody";
    std::vector<std::string> answers;
    for (const std::string& req : {std::string("GET / HTTP/1.0\r\n\r\n"), post}) {
        int sock = -1;
        ASSERT_EQ(connect_to_host(sock, "127.0.0.1", server.port()), RC_OK);
        write_all_with_timeout(sock, req.data(), static_cast<int64_t>(req.size()));
        answers.push_back(read_all(sock));
        close(sock);
    }
    EXPECT_EQ(answers[0], "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
    EXPECT_EQ(answers[1], "HTTP/1.0 200 OK\r\n\r\npart");
    EXPECT_EQ(server.connection_count(), 2);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].text, post);
    // Connections are numbered from 0, so the second one is 1.
    EXPECT_EQ(reqs[1].connection, 1);
    EXPECT_EQ(reqs[1].request_line(), "POST /p HTTP/1.0");
    // The request spells it "Content-Length"; the lookup ignores case.
    EXPECT_EQ(reqs[1].header("content-length"), "4");
    EXPECT_EQ(reqs[1].body(), "body");
}

TEST(HttpFixture, HoldKeepsTheConnectionOpen) {
    options_set_defaults();
    opt.timeout = 1;
    http_fixture server;
    server.add(http_script().respond("HTTP/1.0 200 OK\r\n\r\n").hold());
    int sock = -1;
    ASSERT_EQ(connect_to_host(sock, "127.0.0.1", server.port()), RC_OK);
    write_all_with_timeout(sock, "GET / HTTP/1.0\r\n\r\n", 18);
    char buf[64];
    // 19 is the length of the whole answer: 15 characters in the status line and two CR LF pairs.
    EXPECT_EQ(read_with_timeout(sock, buf, sizeof buf), 19);
    errno = 0;
    // The connection is held, so the read runs into the time-out; a server that had closed it
    // would give 0.
    EXPECT_EQ(read_with_timeout(sock, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    write_all_with_timeout(sock, "more", 4);
    close(sock);
    // Must come before received(): it lets the server finish with the closed connection, so that
    // the late "more" has been recorded.
    EXPECT_TRUE(server.wait_idle());
    EXPECT_EQ(server.received()[0], "GET / HTTP/1.0\r\n\r\nmore");
}

// Linux lists one entry per thread here. Unlike the descriptor count, looking does not change the
// number.
int thread_count() {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(Fixtures, StopPromptlyAndLeaveNoThreadOrDescriptorBehind) {
    options_set_defaults();
    opt.timeout = 5;
    { // the first TLS server makes the test certificates: not counted
        http_fixture warm_up({.tls = true});
    }
    const int fds_before = open_fd_count();
    const int threads_before = thread_count();
    // Declared outside the block so that the clients outlive the servers, which then have to stop
    // with connections still open.
    unique_fd http_client, https_client, ftp_client;
    auto start = steady::now();
    {
        http_fixture plain, tls({.tls = true});
        plain.add(http_script().read_request().hold()); // waits for the client to close
        // The pause is 60 seconds, so the limit of one second below holds only if stopping a
        // server cuts the pause short.
        tls.add(http_script().pause(60000));            // stuck in a long pause
        ftp_fixture ftp;
        ftp.add(ftp_script().on("USER", {"331 Password please."}));
        http_client = connect_loopback(plain.port());
        https_client = connect_loopback(tls.port());
        ftp_client = connect_loopback(ftp.port());
        ASSERT_TRUE(http_client && https_client && ftp_client);
        send_all(http_client.get(), "GET / HTTP/1.0\r\n\r\n", nullptr);
        // Makes sure the request has been read, so that the server is past that step when it is
        // told to stop.
        ASSERT_TRUE(plain.wait_for_requests(1));
        std::string greeting;
        EXPECT_GT(recv_some(ftp_client.get(), greeting, nullptr, 2000), 0);
        // Started again here, so that only the stopping of the servers is measured and not the
        // setup.
        start = steady::now();
    } // every server stops here, with its connections still open on our side
    EXPECT_LT(seconds_since(start), 1.0);
    std::string rest;
    EXPECT_EQ(recv_some(http_client.get(), rest, nullptr, 2000), 0); // closed by the server
    // These descriptors were opened after the first count, so they must be closed before the
    // counts can match.
    http_client.reset();
    https_client.reset();
    ftp_client.reset();
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_EQ(thread_count(), threads_before);
}

} // namespace

// The FTP fixture server, driven through the data listener

namespace {

// Reads one byte at a time so that nothing after the line end is taken from the socket, where it
// would be lost to the next read. On a time-out or end of data it returns what it has, possibly
// "".
std::string read_line(int sock) {
    std::string line;
    char c;
    while (read_with_timeout(sock, &c, 1) == 1) {
        line += c;
        if (c == '\n')
            break;
    }
    return line;
}

void send_command(int sock, const std::string& cmd) {
    std::string line = cmd + "\r\n";
    write_all_with_timeout(sock, line.data(), static_cast<int64_t>(line.size()));
}

TEST_F(Connect, FtpFixtureActiveAndPassiveTransfers) {
    ftp_fixture server;
    // The steps are played in order. An empty list for PASV still produces the 227 reply with the
    // port, while the empty list at the end of the last RETR means that no final reply is sent.
    server.add(ftp_script()
                   .on("USER", {"331 Password please."})
                   .on("PASS", {"230 Logged in."})
                   .on("PORT", {"200 PORT ok."})
                   .on("RETR a.txt", {"150 Sending."}, ftp_data::send("active data"), {"226 Done."})
                   .on("PASV", {})
                   .on("RETR b.txt", {"150 Sending."}, ftp_data::send("passive data").stop_after(7),
                       {})); // no final reply
    int control = -1;
    ASSERT_EQ(connect_to_host(control, "127.0.0.1", server.port()), RC_OK);
    EXPECT_EQ(read_line(control), "220 Fixture FTP server ready.\r\n");
    send_command(control, "USER anonymous");
    EXPECT_EQ(read_line(control), "331 Password please.\r\n");
    // The fixture answers 500 and stays at the same step of its script, which is why PASS is still
    // accepted next.
    send_command(control, "SYST"); // not in the script
    EXPECT_EQ(read_line(control), "500 Unexpected command.\r\n");
    send_command(control, "PASS x@y");
    EXPECT_EQ(read_line(control), "230 Logged in.\r\n");

    // Active mode: our listener, the server connects from 127.0.0.1.
    uint16_t port = 0;
    ASSERT_EQ(data_port_listen(port, control), RC_BIND_OK);
    // FTP sends a port as two decimal bytes, the high one first: port 50000 becomes 195,80, since
    // 195 * 256 + 80 = 50000.
    send_command(control,
                 "PORT 127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xff));
    EXPECT_EQ(read_line(control), "200 PORT ok.\r\n");
    send_command(control, "RETR a.txt");
    EXPECT_EQ(read_line(control), "150 Sending.\r\n");
    int data = -1;
    ASSERT_EQ(data_port_accept(data, control), RC_ACCEPT_OK);
    EXPECT_EQ(read_all(data), "active data");
    data_ports_close(data);
    EXPECT_EQ(read_line(control), "226 Done.\r\n");

    // Passive mode: stops after 7 bytes, and the final reply never comes.
    send_command(control, "PASV");
    std::string pasv = read_line(control);
    unsigned h1, h2, h3, h4, p1, p2;
    ASSERT_EQ(std::sscanf(pasv.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u).", &h1, &h2,
                          &h3, &h4, &p1, &p2),
              6)
        << pasv;
    EXPECT_EQ(h1, 127u);
    int pdata = -1;
    // The data connection is made before RETR is sent, and its port is put together from the last
    // two numbers of the reply: 195 and 80 give 50000 again.
    ASSERT_EQ(connect_to_host(pdata, "127.0.0.1", static_cast<uint16_t>(p1 * 256 + p2)), RC_OK);
    send_command(control, "RETR b.txt");
    EXPECT_EQ(read_line(control), "150 Sending.\r\n");
    // The first 7 bytes of "passive data". read_all returns at this point because the server
    // closes the data connection.
    EXPECT_EQ(read_all(pdata), "passive");
    close(pdata);
    // Shortened from 5 seconds because the next read is expected to wait for the full time-out.
    opt.timeout = 1;
    char c;
    errno = 0;
    EXPECT_EQ(read_with_timeout(control, &c, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    close(control);

    // The log holds commands without their CR LF, and includes SYST although the script did not
    // expect it.
    EXPECT_EQ(server.commands(),
              (std::vector<std::string>{"USER anonymous", "SYST", "PASS x@y",
                                        "PORT 127,0,0,1," + std::to_string(port >> 8) + "," +
                                            std::to_string(port & 0xff),
                                        "RETR a.txt", "PASV", "RETR b.txt"}));
    // One connection made by the server for PORT and one made by the client after PASV.
    EXPECT_EQ(server.data_connection_count(), 2);
}

} // namespace
