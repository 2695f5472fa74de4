#include "hash.h"

#include <array>

#include "utils.h"

namespace {

bool is_prime(uint64_t n) {
    if (n < 2) {
        return false;
    }
    if (n % 2 == 0) {
        return n == 2;
    }
    for (uint64_t d = 3; d * d <= n; d += 2) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

// Each size is the first prime above 1.3 times the previous one plus one,
// starting at 19: 19, 29, 41, 59, 79, 107, ... 2580823717, 3355070839.
std::array<uint32_t, hashtab_prime_count> make_primes() {
    std::array<uint32_t, hashtab_prime_count> primes{};
    // Kept in 64 bits because the step after the last size, 3355070839, gives 4361592092, which no
    // longer fits into 32.
    uint64_t p = 19;
    for (size_t i = 0; i < primes.size(); ++i) {
        primes[i] = static_cast<uint32_t>(p);
        uint64_t candidate = p * 13 / 10 + 2;
        while (!is_prime(candidate)) {
            ++candidate;
        }
        p = candidate;
    }
    return primes;
}

} // namespace

const uint32_t* hashtab_primes() {
    static const std::array<uint32_t, hashtab_prime_count> primes = make_primes();
    return primes.data();
}

uint32_t hashtab_prime_at_least(uint32_t n) {
    const uint32_t* primes = hashtab_primes();
    for (size_t i = 0; i < hashtab_prime_count; ++i) {
        if (primes[i] >= n) {
            return primes[i];
        }
    }
    return n;
}

uint32_t text_hash(std::string_view text) {
    uint32_t h = 0;
    for (char c : text) {
        // Sign extension makes the byte 0xE9 count as -23 modulo 2^32, whether or not plain char
        // is signed.
        h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return h;
}

uint32_t text_hash_nocase(std::string_view text) {
    uint32_t h = 0;
    for (char c : text) {
        h = h * 31 + static_cast<unsigned char>(ascii_lower(c));
    }
    return h;
}

std::vector<uint32_t> text_hash_nocase_suffixes(std::string_view text) {
    // The hash of c[i..n) is the sum of c[j] * 31^(n-1-j): each step to the
    // left adds one byte times the next power of 31.
    std::vector<uint32_t> hashes(text.size());
    uint32_t h = 0;
    uint32_t power = 1;
    for (size_t i = text.size(); i-- > 0;) {
        h += static_cast<unsigned char>(ascii_lower(text[i])) * power;
        power *= 31;
        hashes[i] = h;
    }
    return hashes;
}

bool text_equal(std::string_view a, std::string_view b) {
    return a == b;
}

bool text_equal_nocase(std::string_view a, std::string_view b) {
    return equal_nocase(a, b);
}
