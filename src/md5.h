// The MD5 message digest (RFC 1321), fed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct md5_context {
    uint32_t A = 0, B = 0, C = 0, D = 0;
    uint32_t total[2] = {0, 0}; // bytes transformed so far: low, high word
    uint32_t buflen = 0;        // bytes waiting in the buffer
    unsigned char buffer[128] = {};
};

void md5_init(md5_context* ctx);
void md5_update(const void* data, size_t length, md5_context* ctx);
// Pads, adds the length and writes the 16-byte digest; the context is spent.
void md5_finish(md5_context* ctx, unsigned char* digest);
// Writes A, B, C, D as 16 bytes, least significant byte of each word first.
unsigned char* md5_read(const md5_context* ctx, unsigned char* digest);
// Transforms `length` bytes (a multiple of 64).
void md5_block(const void* data, size_t length, md5_context* ctx);
