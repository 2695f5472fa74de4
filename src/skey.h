// S/KEY one-time passwords (RFC 2289 with MD5): the answer to a server's
// "s/key" or "opiekey" challenge, computed from the challenge's sequence
// number and seed and the user's pass phrase, which never leaves the client.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Sequence numbers above this are refused by the login: each step is one MD5
// round, and a hostile server could ask for billions of them.
inline constexpr int64_t skey_sequence_max = 9999;

// The one-time password for the sequence number (0 or less: the key of the
// seed and pass phrase, hashed once), the seed exactly as the server sent it
// and the pass phrase: six upper-case dictionary words separated by single
// blanks. Never fails. The result must not be logged.
std::string skey_make_response(int64_t sequence, std::string_view seed,
                               std::string_view passphrase);

// The six-word form of a 64-bit key (RFC 2289's encoding with its checksum).
std::string skey_words_from_key(const std::array<unsigned char, 8>& key);

// The bit field of `length` bits (1 to 16, with start % 8 + length <= 24)
// that starts at bit `start` of `bytes`, bit 0 being the most significant bit
// of bytes[0]. Reads the three bytes from start / 8 on: the caller keeps them
// inside its buffer.
unsigned skey_bits_at(const unsigned char* bytes, int start, int length);

// The dictionary word of an index from 0 to 2047.
std::string_view skey_word(unsigned index);
