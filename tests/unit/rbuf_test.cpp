// The read buffer over a socket pair whose other end the test writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture_net.h"
#include "options.h"
#include "rbuf.h"

using vrelt_test::unique_fd;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// Each test gets a fresh socket pair: the buffer under test reads one end and the test writes the
// other, all on one thread, so data must be sent before the buffer is asked for it.
class ReadBuffer : public ::testing::Test {
  protected:
    void SetUp() override {
        options_set_defaults();
        // Set after the defaults, which would overwrite it. It bounds the wait on a silent peer,
        // which the time-out row below relies on.
        opt.timeout = 1;
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours.reset(fds[0]);
        peer.reset(fds[1]);
        read_buffer_init(rb, ours.get());
    }
    void TearDown() override { options_set_defaults(); }
    void peer_sends(const std::string& s) {
        // Nothing reads meanwhile, so the string has to fit in the socket's kernel buffer or this
        // write would block.
        ASSERT_EQ(write(peer.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // What is still waiting on the socket, unread.
    std::string unread_on_socket() {
        std::string out;
        char buf[8192];
        ssize_t n;
        // MSG_DONTWAIT ends the loop with -1 once the socket is drained; a blocking recv would
        // hang while the peer is open.
        while ((n = recv(ours.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    unique_fd ours, peer;
    read_buffer rb;
};

TEST_F(ReadBuffer, InitOpensAndCloseOnlyMarks) {
    EXPECT_EQ(read_buffer_is_open(rb), 1);
    EXPECT_EQ(rb.left, 0);
    peer_sends("abc");
    char c = 0;
    ASSERT_EQ(read_buffer_next_byte(rb, c), 1);
    read_buffer_close(rb);
    EXPECT_EQ(read_buffer_is_open(rb), 0);
    EXPECT_EQ(rb.left, 2); // what was buffered stays
    peer_sends("d");
    EXPECT_EQ(unread_on_socket(), "d"); // the socket is still open
}

TEST_F(ReadBuffer, TakeOnEmptyBufferMakesNoRead) {
    peer_sends("waiting");
    char dest[16];
    EXPECT_EQ(read_buffer_take(rb, dest, sizeof dest), 0);
    EXPECT_EQ(unread_on_socket(), "waiting");
}

TEST_F(ReadBuffer, PeekTwiceReadsOnce) {
    peer_sends("a");
    char c1 = 0, c2 = 0;
    ASSERT_EQ(read_buffer_peek(rb, c1), 1);
    // Sent only after the first peek has filled the buffer, so a second read of the socket would
    // show up as a missing "b" below.
    peer_sends("b");
    ASSERT_EQ(read_buffer_peek(rb, c2), 1);
    EXPECT_EQ(c1, 'a');
    EXPECT_EQ(c2, 'a');
    EXPECT_EQ(rb.left, 1);
    EXPECT_EQ(unread_on_socket(), "b");
}

TEST_F(ReadBuffer, RefillsOnlyWhenEmpty) {
    peer_sends("0123456789");
    std::string got;
    char c = 0;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(read_buffer_next_byte(rb, c), 1);
        got += c;
    }
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(rb.left, 0);
    peer_sends("X");
    ASSERT_EQ(read_buffer_next_byte(rb, c), 1);
    EXPECT_EQ(c, 'X');
    // Ten bytes were consumed before this one; a refill that appended instead of restarting at 0
    // would leave pos at 11.
    EXPECT_EQ(rb.pos, 1); // refilled into the start
}

TEST_F(ReadBuffer, OneFillReadsAtMostOneBufferful) {
    // Must be larger than read_buffer_size, so that one fill leaves a remainder on the socket to
    // measure.
    const std::string big(5000, 'z');
    peer_sends(big);
    char c = 0;
    ASSERT_EQ(read_buffer_next_byte(rb, c), 1);
    EXPECT_EQ(rb.left, read_buffer_size - 1);
    EXPECT_EQ(unread_on_socket().size(), 5000u - read_buffer_size);
}

TEST_F(ReadBuffer, TakeCopiesOrDropsUpToTheMaximum) {
    peer_sends("abcdefgh");
    char c = 0;
    // Take never fills the buffer itself, so a peek does it without consuming anything: the takes
    // below then share all 8 bytes as 3 + 2 + 3.
    ASSERT_EQ(read_buffer_peek(rb, c), 1);
    char dest[4] = {};
    EXPECT_EQ(read_buffer_take(rb, dest, 3), 3);
    EXPECT_EQ(std::string(dest, 3), "abc");
    EXPECT_EQ(read_buffer_take(rb, nullptr, 2), 2); // "de" dropped
    EXPECT_EQ(rb.left, 3);
    // The maximum exceeds dest, but only the 3 bytes left are copied.
    EXPECT_EQ(read_buffer_take(rb, dest, 100), 3);
    EXPECT_EQ(std::string(dest, 3), "fgh");
    EXPECT_EQ(read_buffer_take(rb, dest, 100), 0);
}

TEST_F(ReadBuffer, DiscardDropsEverything) {
    peer_sends("abc");
    char c = 0;
    ASSERT_EQ(read_buffer_next_byte(rb, c), 1);
    read_buffer_discard(rb);
    EXPECT_EQ(rb.left, 0);
    EXPECT_EQ(rb.pos, 0);
    EXPECT_EQ(read_buffer_take(rb, nullptr, 10), 0);
}

TEST_F(ReadBuffer, EndOfDataAndErrorsLeaveTheBufferEmpty) {
    struct row {
        const char* what;
        bool peer_closes;
        int expected;
        int expected_errno;
    };
    for (const row r : {row{"peer closed", true, 0, 0}, row{"time-out", false, -1, ETIMEDOUT}}) {
        SCOPED_TRACE(r.what);
        // Gives each row a new socket pair and an empty buffer, since the first row closes its
        // peer.
        SetUp();
        if (r.peer_closes)
            peer.reset();
        char c = 0;
        // A read that meets end of data leaves errno alone, so a stale value would fail the first
        // row.
        errno = 0;
        EXPECT_EQ(read_buffer_next_byte(rb, c), r.expected);
        EXPECT_EQ(errno, r.expected_errno);
        EXPECT_EQ(rb.left, 0);
        if (r.peer_closes) {
            EXPECT_EQ(read_buffer_peek(rb, c), 0);
        }
        EXPECT_EQ(rb.left, 0);
    }
}

TEST_F(ReadBuffer, CopiesOfTheRecordStayValid) {
    peer_sends("xyz");
    char c = 0;
    ASSERT_EQ(read_buffer_next_byte(rb, c), 1);
    // Both records hold "yz" unread and advance separately, so each yields 'y'.
    read_buffer copy = rb;
    ASSERT_EQ(read_buffer_next_byte(copy, c), 1);
    EXPECT_EQ(c, 'y');
    ASSERT_EQ(read_buffer_next_byte(rb, c), 1);
    EXPECT_EQ(c, 'y');
}

} // namespace
