/*
 * Checks MD5 digests against fixed values and a reference implementation, with the data cut in
 * many ways. Most tests go through md5_in_pieces, which runs init, updates and finish on one
 * context; the last two look at the context state directly.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_data.h"

namespace {

// Digest of `data` fed in pieces of the given sizes (cycled), the rest at once.
std::string md5_in_pieces(const std::string& data, const std::vector<size_t>& pieces) {
    md5_context ctx;
    md5_init(&ctx);
    size_t pos = 0;
    // The sizes repeat until the data runs out. A list of nothing but zeros would never advance,
    // so at least one size must be positive.
    for (size_t i = 0; pos < data.size() && !pieces.empty(); ++i) {
        size_t n = std::min(pieces[i % pieces.size()], data.size() - pos);
        md5_update(data.data() + pos, n, &ctx);
        pos += n;
    }
    // Takes everything when no sizes are given, and is an update of zero bytes when the loop used
    // up the data; both must work.
    md5_update(data.data() + pos, data.size() - pos, &ctx);
    unsigned char digest[16];
    md5_finish(&ctx, digest);
    return vrelt_test::hex_text(digest, sizeof digest);
}

TEST(Md5, Rfc1321TestSuite) {
    struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},

    };
    for (auto& c : cases) {
        EXPECT_EQ(md5_in_pieces(c.text, {}), c.digest) << '"' << c.text << '"';
        EXPECT_EQ(md5_in_pieces(c.text, {1}), c.digest) << '"' << c.text << '"';
    }
    std::string digits;
    for (int i = 0; i < 8; ++i) {
        digits += "1234567890";
    }
    EXPECT_EQ(md5_in_pieces(digits, {}), "57edf4a22be3c955ac49da2e2107b67a");
    // 64 is no multiple of 7, so the tenth piece, bytes 63 to 69, straddles the block boundary.
    EXPECT_EQ(md5_in_pieces(digits, {7}), "57edf4a22be3c955ac49da2e2107b67a");
}

// Padding into one or two blocks, and every way of cutting the data.
TEST(Md5, PiecesAndLengthsAgreeWithTheWholeDigest) {
    // The fixed seed gives the same data in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    const std::vector<std::vector<size_t>> cuttings = {
        {}, {1}, {63}, {64}, {65}, {127}, {128}, {129}, {1, 127, 64}, {3, 200, 0, 64}};
    // 55 bytes plus the 0x80 byte and the 8-byte length fill one block exactly, while 56 need a
    // second; 119 and 120 do the same one block later.
    for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4099}) {
        std::string data(length, '\0');
        for (auto& ch : data) {
            ch = static_cast<char>(rng());
        }
        const std::string expected = vrelt_test::reference_md5_hex(data);
        for (const auto& pieces : cuttings) {
            EXPECT_EQ(md5_in_pieces(data, pieces), expected) << "length " << length;
        }
    }
}

TEST(Md5, ReadGivesTheStateLittleEndian) {
    md5_context ctx;
    md5_init(&ctx);
    unsigned char out[16];
    EXPECT_EQ(md5_read(&ctx, out), out);
    // The first state word is 0x67452301, stored low byte first as 01 23 45 67.
    EXPECT_EQ(vrelt_test::hex_text(out, sizeof out), "0123456789abcdeffedcba9876543210");
}

TEST(Md5, BlockCountsBytesWithCarry) {
    md5_context ctx;
    md5_init(&ctx);
    // 64 below 2^32, so one block wraps the low word to 0 and carries 1 into the high word.
    ctx.total[0] = 0xffffffc0u;
    unsigned char block[64] = {};
    md5_block(block, 64, &ctx);
    EXPECT_EQ(ctx.total[0], 0u);
    EXPECT_EQ(ctx.total[1], 1u);
}

} // namespace
