// Open-addressing hash table with linear probing.
//
// The hash and equality functions are chosen by the creator of a table. Sizes
// are primes from a fixed table (each about 1.3 times the one before); a table
// grows to the first prime of at least twice its size when more than three
// quarters of its slots are filled. Removal re-places the entries behind the
// removed one, so no tombstones are needed. Iteration visits the slots in
// index order, which makes the order of a walk depend only on the hashes and
// the history of the table.
//
// Keys and values are held by value. `KeyView` is the type the functions look
// keys up with (for text keys, std::string_view, so lookups need no copy).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The table of sizes: 71 ascending primes starting at 19.
constexpr size_t hashtab_prime_count = 71;
const uint32_t* hashtab_primes();
// The first table prime not below n; n itself when n exceeds the last one.
uint32_t hashtab_prime_at_least(uint32_t n);

// Text hashes: h := first character, then h * 31 + c for each further one.
// `text_hash` takes the bytes as signed, `text_hash_nocase` lower-cases ASCII
// letters and takes the bytes as unsigned.
uint32_t text_hash(std::string_view text);
uint32_t text_hash_nocase(std::string_view text);
// The text_hash_nocase of every suffix of the text, in one pass from its end:
// element i is text_hash_nocase(text.substr(i)); there are text.size() elements.
std::vector<uint32_t> text_hash_nocase_suffixes(std::string_view text);
bool text_equal(std::string_view a, std::string_view b);
bool text_equal_nocase(std::string_view a, std::string_view b);

template <typename Key, typename Value, typename KeyView = const Key&> struct hashtab {
    using hash_function = uint32_t (*)(KeyView);
    // Called with the key being looked for first, the stored key second.
    using equal_function = bool (*)(KeyView, KeyView);

    struct slot {
        bool used = false;
        Key key{};
        Value value{};
    };

    hash_function hash_fn = nullptr;
    equal_function equal_fn = nullptr;
    uint32_t slot_count = 0;
    int64_t entry_count = 0;
    int64_t grow_limit = 0;
    std::vector<slot> slots;

    // State of a walk in progress (hashtab_each): the slot being visited, and
    // whether its entry left it (erased or moved) during the callback.
    static constexpr size_t no_walk = static_cast<size_t>(-1);
    size_t walk_slot = no_walk;
    bool walk_left = false;
};

// Tables keyed by texts.
template <typename Value> using text_hashtab = hashtab<std::string, Value, std::string_view>;

template <typename Key, typename Value, typename KeyView>
hashtab<Key, Value, KeyView>
hashtab_new(uint32_t initial_size, typename hashtab<Key, Value, KeyView>::hash_function hash_fn,
            typename hashtab<Key, Value, KeyView>::equal_function equal_fn) {
    hashtab<Key, Value, KeyView> table;
    table.hash_fn = hash_fn;
    table.equal_fn = equal_fn;
    table.slot_count = hashtab_prime_at_least(initial_size);
    table.grow_limit = static_cast<int64_t>(table.slot_count) * 3 / 4;
    table.slots.resize(table.slot_count);
    return table;
}

// Keys compared exactly.
template <typename Value> text_hashtab<Value> hashtab_new_text_keys(uint32_t initial_size) {
    return hashtab_new<std::string, Value, std::string_view>(initial_size, text_hash, text_equal);
}

// Keys compared ignoring ASCII case.
template <typename Value> text_hashtab<Value> hashtab_new_text_keys_nocase(uint32_t initial_size) {
    return hashtab_new<std::string, Value, std::string_view>(initial_size, text_hash_nocase,
                                                             text_equal_nocase);
}

namespace hashtab_detail {

// The slot holding an equal key, or the empty slot where the search ended;
// no_walk for a table that was never made with hashtab_new.
template <typename Key, typename Value, typename KeyView>
size_t find_slot_hashed(const hashtab<Key, Value, KeyView>& table,
                        std::type_identity_t<KeyView> key, uint32_t hash) {
    if (table.slot_count == 0) {
        return hashtab<Key, Value, KeyView>::no_walk;
    }
    size_t i = hash % table.slot_count;
    while (table.slots[i].used && !table.equal_fn(key, table.slots[i].key)) {
        i = (i + 1 == table.slot_count) ? 0 : i + 1;
    }
    return i;
}

template <typename Key, typename Value, typename KeyView>
size_t find_slot(const hashtab<Key, Value, KeyView>& table, std::type_identity_t<KeyView> key) {
    if (table.slot_count == 0) {
        return hashtab<Key, Value, KeyView>::no_walk;
    }
    return find_slot_hashed(table, key, table.hash_fn(key));
}

template <typename Key, typename Value, typename KeyView>
bool found(const hashtab<Key, Value, KeyView>& table, size_t i) {
    return i != hashtab<Key, Value, KeyView>::no_walk && table.slots[i].used;
}

template <typename Key, typename Value, typename KeyView>
void enlarge(hashtab<Key, Value, KeyView>& table) {
    uint32_t new_count = hashtab_prime_at_least(
        table.slot_count > UINT32_MAX / 2 ? UINT32_MAX : table.slot_count * 2);
    std::vector<typename hashtab<Key, Value, KeyView>::slot> old(new_count);
    old.swap(table.slots);
    table.slot_count = new_count;
    table.grow_limit = static_cast<int64_t>(new_count) * 3 / 4;
    for (auto& s : old) {
        if (!s.used) {
            continue;
        }
        size_t i = table.hash_fn(s.key) % new_count;
        while (table.slots[i].used) {
            i = (i + 1 == new_count) ? 0 : i + 1;
        }
        table.slots[i] = std::move(s);
    }
}

} // namespace hashtab_detail

// The value stored under an equal key, or nullptr.
template <typename Key, typename Value, typename KeyView>
Value* hashtab_lookup(hashtab<Key, Value, KeyView>& table, std::type_identity_t<KeyView> key) {
    size_t i = hashtab_detail::find_slot(table, key);
    return hashtab_detail::found(table, i) ? &table.slots[i].value : nullptr;
}

template <typename Key, typename Value, typename KeyView>
const Value* hashtab_lookup(const hashtab<Key, Value, KeyView>& table,
                            std::type_identity_t<KeyView> key) {
    size_t i = hashtab_detail::find_slot(table, key);
    return hashtab_detail::found(table, i) ? &table.slots[i].value : nullptr;
}

// hashtab_lookup for a key whose hash is already known: `hash` must be what
// the table's hash function gives for the key (see text_hash_nocase_suffixes),
// so that callers looking up many overlapping keys need not hash each whole.
template <typename Key, typename Value, typename KeyView>
Value* hashtab_lookup_hashed(hashtab<Key, Value, KeyView>& table, std::type_identity_t<KeyView> key,
                             uint32_t hash) {
    size_t i = hashtab_detail::find_slot_hashed(table, key, hash);
    return hashtab_detail::found(table, i) ? &table.slots[i].value : nullptr;
}

// True when an equal key is stored; then the stored key and its value are
// given through the optional output pointers.
template <typename Key, typename Value, typename KeyView>
bool hashtab_lookup_entry(hashtab<Key, Value, KeyView>& table, std::type_identity_t<KeyView> key,
                          const Key** key_out = nullptr, Value** value_out = nullptr) {
    size_t i = hashtab_detail::find_slot(table, key);
    if (!hashtab_detail::found(table, i)) {
        return false;
    }
    if (key_out) {
        *key_out = &table.slots[i].key;
    }
    if (value_out) {
        *value_out = &table.slots[i].value;
    }
    return true;
}

template <typename Key, typename Value, typename KeyView>
bool hashtab_has_key(const hashtab<Key, Value, KeyView>& table, std::type_identity_t<KeyView> key) {
    return hashtab_detail::found(table, hashtab_detail::find_slot(table, key));
}

// Stores the pair. An equal key already stored has its key and value
// replaced; otherwise the pair takes the empty slot where the search ended,
// and the table grows when it is now more than three quarters full.
template <typename Key, typename Value, typename KeyView>
void hashtab_store(hashtab<Key, Value, KeyView>& table, std::type_identity_t<Key> key,
                   std::type_identity_t<Value> value) {
    assert(table.slot_count != 0 && "hashtab_store on a table not made by hashtab_new");
    size_t i = hashtab_detail::find_slot(table, KeyView(key));
    auto& s = table.slots[i];
    s.key = std::move(key);
    s.value = std::move(value);
    if (s.used) {
        return;
    }
    s.used = true;
    ++table.entry_count;
    if (table.entry_count > table.grow_limit) {
        hashtab_detail::enlarge(table);
    }
}

// Removes an equal key; false when none was stored.
template <typename Key, typename Value, typename KeyView>
bool hashtab_erase(hashtab<Key, Value, KeyView>& table, std::type_identity_t<KeyView> key) {
    size_t i = hashtab_detail::find_slot(table, key);
    if (!hashtab_detail::found(table, i)) {
        return false;
    }
    const size_t n = table.slot_count;
    auto next = [n](size_t k) { return (k + 1 == n) ? 0 : k + 1; };
    table.slots[i] = {};
    --table.entry_count;
    if (i == table.walk_slot) {
        table.walk_left = true;
    }
    // Re-place the entries of the run behind the emptied slot: each one moves
    // into the first empty slot met on the way from its home slot, if that
    // comes before its own slot.
    for (size_t j = next(i); table.slots[j].used; j = next(j)) {
        size_t k = table.hash_fn(table.slots[j].key) % n;
        while (k != j && table.slots[k].used) {
            k = next(k);
        }
        if (k != j) {
            table.slots[k] = std::move(table.slots[j]);
            table.slots[j] = {};
            if (j == table.walk_slot) {
                table.walk_left = true;
            }
        }
    }
    return true;
}

// Empties every slot; the size stays.
template <typename Key, typename Value, typename KeyView>
void hashtab_empty_all(hashtab<Key, Value, KeyView>& table) {
    for (auto& s : table.slots) {
        s = {};
    }
    table.entry_count = 0;
}

// Calls fn(key, value) for every entry in slot order; a true (nonzero) result
// ends the walk. The callback may erase the entry it is given (an entry that
// moves into the visited slot is then visited too); it must not add entries.
template <typename Key, typename Value, typename KeyView, typename Fn>
void hashtab_each(hashtab<Key, Value, KeyView>& table, Fn&& fn) {
    const size_t saved_slot = table.walk_slot;
    const bool saved_left = table.walk_left;
    for (size_t i = 0; i < table.slots.size(); ++i) {
        while (table.slots[i].used) {
            table.walk_slot = i;
            table.walk_left = false;
            auto& s = table.slots[i];
            if (fn(static_cast<const Key&>(s.key), s.value)) {
                table.walk_slot = saved_slot;
                table.walk_left = saved_left;
                return;
            }
            if (!table.walk_left) {
                break;
            }
        }
    }
    table.walk_slot = saved_slot;
    table.walk_left = saved_left;
}

template <typename Key, typename Value, typename KeyView>
int64_t hashtab_entry_count(const hashtab<Key, Value, KeyView>& table) {
    return table.entry_count;
}
