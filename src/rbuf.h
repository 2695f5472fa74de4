// The buffered reader for control and HTTP connections. A plain record that
// its owner embeds; it does not own its socket (nor its SSL connection).
#pragma once

#ifdef VRELT_VARIANT_INDEPENDENT
#error "the read buffer differs between builds: compile this source per build"
#endif

#include <array>
#include <cstdint>

#ifdef VRELT_HAVE_SSL
#include <openssl/types.h>
#endif

constexpr int64_t read_buffer_size = 4096;

struct read_buffer {
    int fd = -1; // -1: closed
#ifdef VRELT_HAVE_SSL
    SSL* ssl = nullptr; // when set, reads go through it instead of the socket
#endif
    std::array<char, read_buffer_size> data{};
    int64_t pos = 0;  // offset in data of the next unread byte
    int64_t left = 0; // number of unread bytes
};

// Opens the buffer on the socket: no SSL connection, nothing buffered.
void read_buffer_init(read_buffer& rb, int fd);
// 1 when the buffer is open (fd is not -1), else 0.
int read_buffer_is_open(const read_buffer& rb);
// Marks the buffer closed; the socket stays open and the buffered bytes stay.
void read_buffer_close(read_buffer& rb);
// One read of at most read_buffer_size bytes into the start of data (through
// SSL when set): its result (bytes, 0 at end of data, below 0 on error).
// Neither pos nor left is changed.
int64_t read_buffer_fill(read_buffer& rb);
// Hands out the next byte, refilling when empty: 1, or the fill's result when
// it was 0 or less (left stays 0).
int read_buffer_next_byte(read_buffer& rb, char& c);
// Like read_buffer_next_byte, but the byte stays unread.
int read_buffer_peek(read_buffer& rb, char& c);
// Takes up to max buffered bytes (copied to dest, or dropped when dest is
// null) and returns how many; 0 when nothing is buffered (no read is made).
int64_t read_buffer_take(read_buffer& rb, char* dest, int64_t max);
// Drops everything buffered.
void read_buffer_discard(read_buffer& rb);
