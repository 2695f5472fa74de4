// S/KEY answers against RFC 2289's MD5 vectors (seeds lower-cased, as the
// RFC's challenges send them), and the bit fields of the six-word encoding.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "skey.h"

namespace {

struct rfc_vector {
    const char* passphrase;
    const char* seed;
    int sequence;
    const char* words;
};

TEST(Skey, Rfc2289Md5Vectors) {
    const rfc_vector vectors[] = {
        {"This is a test.", "test", 0, "INCH SEA ANNE LONG AHEM TOUR"},
        {"This is a test.", "test", 1, "EASE OIL FUM CURE AWRY AVIS"},
        {"This is a test.", "test", 99, "BAIL TUFT BITS GANG CHEF THY"},
        {"AbCdEfGhIjK", "alpha1", 0, "FULL PEW DOWN ONCE MORT ARC"},
        {"AbCdEfGhIjK", "alpha1", 1, "FACT HOOF AT FIST SITE KENT"},
        {"AbCdEfGhIjK", "alpha1", 99, "BODE HOP JAKE STOW JUT RAP"},
        {"OTP's are good", "correct", 0, "ULAN NEW ARMY FUSE SUIT EYED"},
        {"OTP's are good", "correct", 1, "SKIM CULT LOB SLAM POE HOWL"},
        {"OTP's are good", "correct", 99, "LONG IVY JULY AJAR BOND LEE"},
    };
    for (const rfc_vector& v : vectors) {
        SCOPED_TRACE(std::string(v.seed) + " " + std::to_string(v.sequence));
        EXPECT_EQ(skey_make_response(v.sequence, v.seed, v.passphrase), v.words);
    }
}

TEST(Skey, SeedIsHashedAsReceived) {
    // The RFC's challenge "TeSt" stands for the seed "test"; the client does
    // not fold case, so an upper-case seed answers differently.
    EXPECT_NE(skey_make_response(0, "TeSt", "This is a test."), "INCH SEA ANNE LONG AHEM TOUR");
    EXPECT_EQ(skey_make_response(-5, "test", "This is a test."), "INCH SEA ANNE LONG AHEM TOUR");
}

TEST(Skey, KeyEncodingAndChecksum) {
    // RFC 2289's key for "This is a test." / "test" / 0.
    EXPECT_EQ(skey_words_from_key({0x9E, 0x87, 0x61, 0x34, 0xD9, 0x04, 0x99, 0xDD}),
              "INCH SEA ANNE LONG AHEM TOUR");
    // All zero: checksum 0, every index 0. One key byte 0x55 adds four 2-bit
    // fields of 1: the checksum 4 keeps its low bits 00; 0x05 gives 2 and
    // 0x15 gives 3, which land in the last word's two lowest bits.
    EXPECT_EQ(skey_words_from_key({}), "A A A A A A");
    std::string two = skey_words_from_key({0, 0, 0, 0, 0, 0, 0, 0x05});
    std::string three = skey_words_from_key({0, 0, 0, 0, 0, 0, 0, 0x15});
    EXPECT_EQ(two.substr(two.rfind(' ') + 1), skey_word((0x05 << 2) | 2));
    EXPECT_EQ(three.substr(three.rfind(' ') + 1), skey_word((0x15 << 2) | 3));
}

TEST(Skey, BitFields) {
    const unsigned char bytes[] = {0xAB, 0xCD, 0xEF, 0x00};
    EXPECT_EQ(skey_bits_at(bytes, 0, 8), 0xABu);
    EXPECT_EQ(skey_bits_at(bytes, 4, 8), 0xBCu);
    EXPECT_EQ(skey_bits_at(bytes, 0, 11), 0xABCu >> 1);
    EXPECT_EQ(skey_bits_at(bytes, 7, 2), 0x3u);
    EXPECT_EQ(skey_bits_at(bytes, 13, 11), 0x5EFu);
}

TEST(Skey, DictionaryEnds) {
    EXPECT_EQ(skey_word(0), "A");
    EXPECT_EQ(skey_word(570), "YOU");
    EXPECT_EQ(skey_word(571), "ABED");
    EXPECT_EQ(skey_word(2047), "YOKE");
}

} // namespace
