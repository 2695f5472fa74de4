/*
 * Checks the hash table and its text hashes against hand-worked numbers, brute force and a
 * std::map. The first tests pin the prime sizes and hash values that the table tests build on.
 * Tests that look at slots use int keys hashed to themselves, so a key's home slot is its value
 * mod the slot count and collisions are planned. The walk's order then shows where entries landed.
 */
#include "hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

bool is_prime(uint64_t n) {
    if (n < 2) {
        return false;
    }
    for (uint64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

TEST(HashPrimes, TableMatchesTheKnownSizes) {
    const uint32_t* p = hashtab_primes();
    const std::vector<uint32_t> head = {19,  29,  41,  59,  79,   107,  149,  197, 263,
                                        347, 457, 599, 787, 1031, 1361, 1777, 2333};
    for (size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(p[i], head[i]) << "index " << i;
    }
    EXPECT_EQ(p[hashtab_prime_count - 3], 1985248999u);
    EXPECT_EQ(p[hashtab_prime_count - 2], 2580823717u);
    EXPECT_EQ(p[hashtab_prime_count - 1], 3355070839u);
    for (size_t i = 0; i < hashtab_prime_count; ++i) {
        EXPECT_TRUE(is_prime(p[i])) << p[i];
        if (i > 0) {
            double ratio = double(p[i]) / p[i - 1];
            // Sizes grow by roughly 1.3. The upper bound is looser because rounding up to a prime
            // weighs more on small sizes: 29 / 19 is about 1.53.
            EXPECT_GT(ratio, 1.29) << i;
            EXPECT_LT(ratio, 1.6) << i;
        }
    }
}

TEST(HashPrimes, PrimeAtLeast) {
    // 20 goes up to 29, while 19 is in the table and stays. 38, 82 and 214 are twice 19, 41 and
    // 107, the requests that doubling a table makes. Past the last prime the request itself comes
    // back, prime or not: 3355070840 is even.
    struct {
        uint32_t n, expected;
    } cases[] = {{0, 19},
                 {1, 19},
                 {19, 19},
                 {20, 29},
                 {38, 41},
                 {82, 107},
                 {214, 263},
                 {3355070839u, 3355070839u},
                 {3355070840u, 3355070840u},
                 {4294967295u, 4294967295u}};
    for (auto& c : cases) {
        EXPECT_EQ(hashtab_prime_at_least(c.n), c.expected) << c.n;
    }
}

TEST(TextHash, Recurrence) {
    EXPECT_EQ(text_hash(""), 0u);
    EXPECT_EQ(text_hash("a"), 97u);
    // Each byte does h = h * 31 + byte: 97, then 97 * 31 + 98 = 3105, then 3105 * 31 + 99 = 96354.
    EXPECT_EQ(text_hash("abc"), (97u * 31 + 98) * 31 + 99);
    // Bytes from 0x80 up count as negative in the exact hash...
    EXPECT_EQ(text_hash("\xff"), 0xffffffffu);
    EXPECT_EQ(text_hash("a\x80"), 97u * 31 - 128);
    // ...and as 128..255 in the case-insensitive one, which lower-cases ASCII.
    EXPECT_EQ(text_hash_nocase("\xff"), 255u);
    EXPECT_EQ(text_hash_nocase("ABC"), text_hash("abc"));
    EXPECT_EQ(text_hash_nocase("\xc4"), 0xc4u); // not an ASCII letter: unchanged
    EXPECT_TRUE(text_equal_nocase("Name", "nAME"));
    EXPECT_FALSE(text_equal_nocase("Name", "Names"));
    // These bytes differ only in the bit that separates ASCII cases, yet must stay different, as
    // their hashes do. Keys that compare equal have to hash equal, or look-ups would miss them.
    EXPECT_FALSE(text_equal_nocase("\xc4", "\xe4"));
}

// Entry i holds the hash of the text from i to its end. For "Ab.C" the last is 'c' = 99 and the
// one before it is 46 * 31 + 99 = 1525. The 300-byte text runs far past 32 bits, so wrapped values
// have to agree too.
TEST(TextHash, SuffixHashesAreTheHashesOfTheSuffixes) {
    EXPECT_TRUE(text_hash_nocase_suffixes("").empty());
    for (std::string text :
         std::vector<std::string>{"a", "Ab.C", "www.Example.COM:8080", "\xff\x80.x\xc4Z.",
                                  std::string(300, 'Q') + ".a.b:1"}) {
        std::vector<uint32_t> hashes = text_hash_nocase_suffixes(text);
        ASSERT_EQ(hashes.size(), text.size());
        for (size_t i = 0; i < text.size(); ++i)
            EXPECT_EQ(hashes[i], text_hash_nocase(std::string_view(text).substr(i)))
                << text << " from " << i;
    }
}

TEST(TextHash, LookupWithAKnownHashFindsWhatLookupFinds) {
    auto table = hashtab_new_text_keys_nocase<int>(0);
    for (int i = 0; i < 50; ++i)
        hashtab_store(table, "k" + std::to_string(i) + ".Example:80", i);
    const std::string key = "a.b.K7.example:80";
    std::vector<uint32_t> hashes = text_hash_nocase_suffixes(key);
    // Offset 4 starts "K7.example:80", which equals the stored "k7.Example:80" apart from case.
    // The hash passed in must come from the table's own case-insensitive function, or the search
    // would look in the wrong place.
    int* found = hashtab_lookup_hashed(table, std::string_view(key).substr(4), hashes[4]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, 7);
    EXPECT_EQ(hashtab_lookup_hashed(table, std::string_view(key).substr(2), hashes[2]), nullptr);
    auto empty = hashtab_new_text_keys_nocase<int>(0);
    EXPECT_EQ(hashtab_lookup_hashed(empty, key, hashes[0]), nullptr);
}

// Integer keys with a hash chosen by the test, so that collisions and home
// slots are under control.
uint32_t identity_hash(const int& k) {
    return static_cast<uint32_t>(k);
}
bool int_equal(const int& a, const int& b) {
    return a == b;
}
using int_table = hashtab<int, int>;

int_table new_int_table(uint32_t size = 0) {
    return hashtab_new<int, int, const int&>(size, identity_hash, int_equal);
}

std::vector<int> keys_in_walk_order(int_table& t) {
    std::vector<int> keys;
    hashtab_each(t, [&](const int& k, int&) {
        keys.push_back(k);
        return false;
    });
    return keys;
}

TEST(Hashtab, GrowsPastThreeQuarters) {
    auto t = new_int_table(0);
    EXPECT_EQ(t.slot_count, 19u);
    EXPECT_EQ(t.grow_limit, 14);
    // Three quarters of 19, cut to a whole number, is 14, and 14 entries still fit. The fifteenth
    // makes the table ask for 2 * 19 = 38 slots and get 41, where the limit is 30. The loop
    // further down stores the 31st entry, which asks for 82 and gets 107.
    for (int k = 0; k < 14; ++k) {
        hashtab_store(t, k, k * 10);
    }
    EXPECT_EQ(t.slot_count, 19u);
    hashtab_store(t, 14, 140);
    EXPECT_EQ(t.slot_count, 41u);
    EXPECT_EQ(t.grow_limit, 30);
    EXPECT_EQ(hashtab_entry_count(t), 15);
    for (int k = 15; k < 31; ++k) {
        hashtab_store(t, k, k * 10);
    }
    EXPECT_EQ(t.slot_count, 107u);
    for (int k = 0; k < 31; ++k) {
        ASSERT_NE(hashtab_lookup(t, k), nullptr) << k;
        EXPECT_EQ(*hashtab_lookup(t, k), k * 10);
    }
    // The argument counts slots, not entries: 100 goes to the next prime, with no extra room for
    // the three-quarters limit.
    auto big = new_int_table(100);
    EXPECT_EQ(big.slot_count, 107u);
}

TEST(Hashtab, StoringAnEqualKeyReplacesKeyAndValue) {
    auto t = hashtab_new_text_keys_nocase<int>(0);
    hashtab_store(t, "Name", 1);
    hashtab_store(t, "NAME", 2);
    EXPECT_EQ(hashtab_entry_count(t), 1);
    const std::string* key = nullptr;
    int* value = nullptr;
    ASSERT_TRUE(hashtab_lookup_entry(t, "name", &key, &value));
    EXPECT_EQ(*key, "NAME");
    EXPECT_EQ(*value, 2);
    EXPECT_TRUE(hashtab_has_key(t, "nAmE"));
    EXPECT_FALSE(hashtab_lookup_entry(t, "other"));

    auto exact = hashtab_new_text_keys<int>(0);
    hashtab_store(exact, "Name", 1);
    EXPECT_FALSE(hashtab_has_key(exact, "NAME"));
    EXPECT_EQ(hashtab_lookup(exact, "NAME"), nullptr);
}

TEST(Hashtab, WalkFollowsSlotOrderIncludingWrapAround) {
    auto t = new_int_table(0); // 19 slots
    // 18 and 37 both want slot 18; 37 wraps to slot 0, before 5's slot.
    for (int k : {18, 5, 37, 3}) {
        hashtab_store(t, k, 0);
    }
    EXPECT_EQ(keys_in_walk_order(t), (std::vector<int>{37, 3, 5, 18}));
}

TEST(Hashtab, EraseInsideACollidingRunKeepsTheOthersFindable) {
    // Erasing must not leave a gap that cuts off keys placed after it. In the third case 1, 20, 2
    // and 39 fill slots 1 to 4; with 1 gone, 20 moves to 1, 2 to its home 2, and 39 to 3. In the
    // wrapping case 17, 36, 55 and 74 sit in 17, 18, 0 and 1; without 36, 55 moves back to 18 and
    // 74 to 0, so the walk starts at 74.
    struct Case {
        const char* name;
        std::vector<int> keys;
        int erase;
        std::vector<int> walk_after;
    };
    // 19 slots: keys congruent mod 19 collide.
    const Case cases[] = {
        {"middle of run", {1, 20, 39, 58}, 20, {1, 39, 58}},
        {"head of run", {1, 20, 39}, 1, {20, 39}},
        {"followers move toward their homes", {1, 20, 2, 39}, 1, {20, 2, 39}},
        {"run wrapping past the end", {17, 36, 55, 74}, 36, {74, 17, 55}},
        {"absent key", {1, 20}, 39, {1, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = new_int_table(0);
        for (int k : c.keys) {
            hashtab_store(t, k, k);
        }
        bool present = hashtab_has_key(t, c.erase);
        EXPECT_EQ(hashtab_erase(t, c.erase), present);
        EXPECT_FALSE(hashtab_has_key(t, c.erase));
        for (int k : c.keys) {
            if (k != c.erase) {
                ASSERT_NE(hashtab_lookup(t, k), nullptr) << k;
                EXPECT_EQ(*hashtab_lookup(t, k), k);
            }
        }
        EXPECT_EQ(keys_in_walk_order(t), c.walk_after);
        EXPECT_EQ(hashtab_entry_count(t), int64_t(c.walk_after.size()));
    }
}

TEST(Hashtab, CallbackThatErasesEachEntryEmptiesTheTable) {
    auto t = new_int_table(0);
    // Long colliding runs so that every erase re-places followers into the
    // visited slot.
    for (int k : {1, 20, 39, 58, 2, 21, 40, 5, 18, 37, 56}) {
        hashtab_store(t, k, 0);
    }
    std::vector<int> seen;
    hashtab_each(t, [&](const int& k, int&) {
        // The key is copied first, because k is a reference and the erase may put another entry
        // where it points.
        seen.push_back(k);
        hashtab_erase(t, k);
        return false;
    });
    EXPECT_EQ(hashtab_entry_count(t), 0);
    // Eleven visits for eleven keys: an entry moved into the visited slot is neither skipped nor
    // seen twice.
    EXPECT_EQ(seen.size(), 11u);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 5, 18, 20, 21, 37, 39, 40, 56, 58}));
}

TEST(Hashtab, TableNotMadeYetHoldsNothing) {
    text_hashtab<int> t;
    EXPECT_EQ(hashtab_lookup(t, "x"), nullptr);
    EXPECT_FALSE(hashtab_has_key(t, "x"));
    EXPECT_FALSE(hashtab_erase(t, "x"));
    EXPECT_EQ(hashtab_entry_count(t), 0);
    int calls = 0;
    hashtab_each(t, [&](const std::string&, int&) { return ++calls != 0; });
    EXPECT_EQ(calls, 0);
}

TEST(Hashtab, WalkStopsOnNonzeroResult) {
    auto t = new_int_table(0);
    for (int k = 0; k < 10; ++k) {
        hashtab_store(t, k, 0);
    }
    int calls = 0;
    hashtab_each(t, [&](const int&, int&) { return ++calls == 3; });
    EXPECT_EQ(calls, 3);
}

TEST(Hashtab, EmptyAllKeepsTheSize) {
    auto t = new_int_table(0);
    for (int k = 0; k < 20; ++k) {
        hashtab_store(t, k, 0);
    }
    // Twenty entries have already taken the table from 19 to 41 slots, so keeping the size differs
    // from going back to the smallest.
    uint32_t size = t.slot_count;
    hashtab_empty_all(t);
    EXPECT_EQ(hashtab_entry_count(t), 0);
    EXPECT_EQ(t.slot_count, size);
    EXPECT_FALSE(hashtab_has_key(t, 3));
    EXPECT_TRUE(keys_in_walk_order(t).empty());
}

// Random stores and erases against std::map: every key stays findable and
// nothing else appears.
TEST(Hashtab, AgreesWithAMapUnderRandomChurn) {
    std::mt19937 rng(12345);
    auto t = hashtab_new_text_keys<int>(0);
    std::map<std::string, int> model;
    for (int step = 0; step < 20000; ++step) {
        std::string key = "k" + std::to_string(rng() % 600);
        if (rng() % 3 == 0) {
            EXPECT_EQ(hashtab_erase(t, key), model.erase(key) == 1);
        } else {
            hashtab_store(t, key, step);
            model[key] = step;
        }
    }
    EXPECT_EQ(hashtab_entry_count(t), int64_t(model.size()));
    for (auto& [k, v] : model) {
        ASSERT_NE(hashtab_lookup(t, k), nullptr) << k;
        EXPECT_EQ(*hashtab_lookup(t, k), v);
    }
    size_t walked = 0;
    hashtab_each(t, [&](const std::string& k, int& v) {
        // at() throws for a key the map lacks, so a stray entry fails the test; the count after
        // the walk catches missing or doubled ones.
        EXPECT_EQ(model.at(k), v);
        ++walked;
        return false;
    });
    EXPECT_EQ(walked, model.size());
}

} // namespace
