/*
 * Reads blocks from a socket or an SSL connection and hands them out in pieces. The unread bytes
 * run from data[pos] for left bytes; the single-byte calls refill when left is 0, while
 * read_buffer_take uses just what is buffered.
 */
#include "rbuf.h"

#include <algorithm>
#include <cstring>

#include "connect.h"
#include "ssl.h"

void read_buffer_init(read_buffer& rb, int fd) {
    rb.fd = fd;
#ifdef VRELT_HAVE_SSL
    rb.ssl = nullptr;
#endif
    rb.pos = 0;
    rb.left = 0;
}

int read_buffer_is_open(const read_buffer& rb) {
    return rb.fd != -1 ? 1 : 0;
}

void read_buffer_close(read_buffer& rb) {
    rb.fd = -1;
}

int64_t read_buffer_fill(read_buffer& rb) {
#ifdef VRELT_HAVE_SSL
    if (rb.ssl)
        return ssl_read_timeout(rb.ssl, rb.data.data(), read_buffer_size);
#endif
    return read_with_timeout(rb.fd, rb.data.data(), read_buffer_size);
}

namespace {

// Makes sure a byte is buffered: 1, or the fill's result when it was 0 or less.
int refill_if_empty(read_buffer& rb) {
    if (rb.left > 0)
        return 1;
    // The fill writes at the start of data, so pos has to go back there too.
    rb.pos = 0;
    int64_t n = read_buffer_fill(rb);
    // Any negative result becomes -1, and left stays 0, so the next call tries to read again.
    if (n <= 0)
        return static_cast<int>(n < 0 ? -1 : 0);
    rb.left = n;
    return 1;
}

} // namespace

int read_buffer_next_byte(read_buffer& rb, char& c) {
    int rc = refill_if_empty(rb);
    // Without a byte, c keeps its old value.
    if (rc <= 0)
        return rc;
    c = rb.data[static_cast<size_t>(rb.pos)];
    ++rb.pos;
    --rb.left;
    return 1;
}

int read_buffer_peek(read_buffer& rb, char& c) {
    int rc = refill_if_empty(rb);
    if (rc <= 0)
        return rc;
    c = rb.data[static_cast<size_t>(rb.pos)];
    return 1;
}

int64_t read_buffer_take(read_buffer& rb, char* dest, int64_t max) {
    if (rb.left <= 0 || max <= 0)
        return 0;
    int64_t n = std::min(rb.left, max);
    if (dest)
        std::memcpy(dest, rb.data.data() + rb.pos, static_cast<size_t>(n));
    rb.pos += n;
    rb.left -= n;
    return n;
}

void read_buffer_discard(read_buffer& rb) {
    rb.left = 0;
    rb.pos = 0;
}
