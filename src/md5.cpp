/*
 * Computes an MD5 digest over input that arrives in pieces of any size. The state lives in the
 * caller's md5_context: md5_init comes first, then md5_update for each piece, then md5_finish
 * once. Updates top up the context's buffer before they hash straight from the caller's memory, so
 * piece boundaries don't affect the result. Both paths go through md5_block, which counts bytes
 * and runs transform on each 64-byte block; md5_finish counts and transforms the padded tail
 * itself.
 */
#include "md5.h"

#include <cstring>

namespace {

// One 0x80 byte, then zeros. The longest padding md5_finish copies is 64 bytes, when 56 are
// waiting, so the array is just long enough.
const unsigned char md5_padding[64] = {0x80};

// The shift s must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the
// amounts in S run from 4 to 23.
uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}

// Building the word byte by byte gives the same value on any host byte order and puts no alignment
// demand on p. The casts come before the shifts so that a high bit in p[3] is not shifted into the
// sign of an int.
uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The sine-derived constants: floor(abs(sin(i + 1)) * 2^32).
const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Mixes one 64-byte block into A, B, C and D through 64 steps on working copies. All additions
// wrap modulo 2^32, which the algorithm relies on.
void transform(md5_context* ctx, const unsigned char* block) {
    uint32_t X[16];
    for (int i = 0; i < 16; ++i) {
        X[i] = load_le32(block + 4 * i);
    }
    uint32_t a = ctx->A, b = ctx->B, c = ctx->C, d = ctx->D;
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            // Bitwise choice: where a bit of d is set the result takes b, elsewhere c.
            f = (d & b) | (~d & c);
            // Each round visits all 16 words in its own order. Here step 16 takes word 81 % 16 = 1
            // and step 17 takes word 86 % 16 = 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The four words shift round by one place; the old d is saved because it is overwritten
        // before a receives it.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + X[g], S[i]);
        a = t;
    }
    // The result is added to the state from before the block, not stored over it, so every block
    // depends on all earlier ones.
    ctx->A += a;
    ctx->B += b;
    ctx->C += c;
    ctx->D += d;
}

// Joins the two words into one 64-bit sum so that a carry out of the low word reaches the high
// one.
void add_to_count(md5_context* ctx, size_t length) {
    uint64_t total = (static_cast<uint64_t>(ctx->total[1]) << 32) | ctx->total[0];
    total += length;
    ctx->total[0] = static_cast<uint32_t>(total);
    ctx->total[1] = static_cast<uint32_t>(total >> 32);
}

} // namespace

void md5_init(md5_context* ctx) {
    ctx->A = 0x67452301;
    ctx->B = 0xefcdab89;
    ctx->C = 0x98badcfe;
    ctx->D = 0x10325476;
    ctx->total[0] = ctx->total[1] = 0;
    ctx->buflen = 0;
}

void md5_block(const void* data, size_t length, md5_context* ctx) {
    const auto* p = static_cast<const unsigned char*>(data);
    add_to_count(ctx, length);
    // A remainder below 64 bytes would be counted above but never transformed, hence the need for
    // a multiple of 64.
    for (size_t off = 0; off + 64 <= length; off += 64) {
        transform(ctx, p + off);
    }
}

void md5_update(const void* data, size_t length, md5_context* ctx) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (ctx->buflen != 0) {
        // Fills up to the whole 128 bytes. If input is left over after this, the buffer was
        // filled, both its blocks get transformed and buflen drops to 0, so the code below may
        // hash directly from p.
        size_t take = 128 - ctx->buflen;
        if (take > length) {
            take = length;
        }
        std::memcpy(ctx->buffer + ctx->buflen, p, take);
        ctx->buflen += static_cast<uint32_t>(take);
        p += take;
        length -= take;
        if (ctx->buflen > 64) {
            // Rounds down to whole blocks: with 100 bytes waiting, 64 are transformed and the
            // other 36 move to the front.
            size_t whole = ctx->buflen & ~static_cast<size_t>(63);
            md5_block(ctx->buffer, whole, ctx);
            ctx->buflen -= static_cast<uint32_t>(whole);
            std::memmove(ctx->buffer, ctx->buffer + whole, ctx->buflen);
        }
    }
    if (length > 64) {
        // Keep at least one byte back when the data ends on a block boundary,
        // so that a block is transformed only once more data follows it.
        size_t whole = (length - 1) & ~static_cast<size_t>(63);
        md5_block(p, whole, ctx);
        p += whole;
        length -= whole;
    }
    // At most 64 bytes remain here, and md5_update leaves buflen between 0 and 64, a range
    // md5_finish depends on to fit its padding.
    if (length > 0) {
        std::memcpy(ctx->buffer + ctx->buflen, p, length);
        ctx->buflen += static_cast<uint32_t>(length);
    }
}

unsigned char* md5_read(const md5_context* ctx, unsigned char* digest) {
    store_le32(digest, ctx->A);
    store_le32(digest + 4, ctx->B);
    store_le32(digest + 8, ctx->C);
    store_le32(digest + 12, ctx->D);
    return digest;
}

void md5_finish(md5_context* ctx, unsigned char* digest) {
    uint32_t bytes = ctx->buflen;
    add_to_count(ctx, bytes);
    // Pads to 8 bytes short of a block end, always adding at least one byte. With 55 bytes
    // waiting, pad is 1 and the total 64; with 56, pad is 64 and the total 128, exactly the
    // buffer's size.
    size_t pad = bytes < 56 ? 56 - bytes : 120 - bytes;
    std::memcpy(ctx->buffer + bytes, md5_padding, pad);
    // The length is stored in bits, so the byte count is multiplied by 8 across both words. The
    // top three bits of the low word move into the high one: 2^29 bytes give low 0 and high 1.
    uint32_t low = ctx->total[0] << 3;
    uint32_t high = (ctx->total[1] << 3) | (ctx->total[0] >> 29);
    store_le32(ctx->buffer + bytes + pad, low);
    store_le32(ctx->buffer + bytes + pad + 4, high);
    // md5_block adds to the count, which is final already: transform directly.
    size_t total = bytes + pad + 8;
    for (size_t off = 0; off < total; off += 64) {
        transform(ctx, ctx->buffer + off);
    }
    md5_read(ctx, digest);
}
