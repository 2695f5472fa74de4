// HTML tag scanner: finds the tags of an HTML text held in memory, skips markup
// declarations and comments and the text of script, style, textarea and title
// elements, splits attributes and decodes the few character entities that matter in
// link values, recording where each raw value lies so that it can be rewritten in
// place.
#ifndef VRELT_HTML_PARSE_H
#define VRELT_HTML_PARSE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One wanted attribute of a tag. The texts live in the scanner's pool and are valid
// only during the callback.
struct html_attribute {
    std::string_view name;  // lower-cased
    std::string_view value; // entities decoded (quoted values also trimmed)
    // Offset in the text of the raw value: its opening quote when quoted, its first
    // byte when unquoted, the attribute name when there is no value.
    int64_t value_raw_start = 0;
    // Length of the raw value in the text, both quotes included when quoted.
    int64_t value_raw_length = 0;
    int64_t name_pool_offset = 0;
    int64_t value_pool_offset = 0;
    // False for an attribute written without '=' and a value (`<a href>`): its
    // name then stands as its value, and it names no link.
    bool has_value = true;
};

// A tag as handed to the callback; valid only during the callback.
struct html_tag {
    std::string_view name; // lower-cased
    int is_end_tag = 0;
    int attribute_count = 0;
    const html_attribute* attributes = nullptr; // the wanted attributes, in tag order
    int64_t start = 0;                          // offset of the tag's '<'
    int64_t end = 0;                            // offset just after the tag's '>'
};

// The growing buffer that holds the texts of one tag, NUL-terminated one after
// another. It starts in its own 256-byte storage and moves to the heap only when a
// tag outgrows it.
struct text_pool {
    static constexpr int64_t initial_size = 256;

    text_pool();
    text_pool(const text_pool&) = delete;
    text_pool& operator=(const text_pool&) = delete;
    ~text_pool();

    char* contents;
    int64_t capacity;
    int64_t used = 0;
    int is_initial = 1;
    char initial[initial_size];
};

enum text_pool_flags {
    POOL_LOWERCASE = 1,
    POOL_DECODE_ENTITIES = 2,
    POOL_TRIM_BLANKS = 4,
};

// Appends the text [begin, end), transformed by the flags, and a NUL at `used`, and
// advances `used` past the NUL. The appended text starts at the old `used`.
void text_pool_append(text_pool& pool, const char* begin, const char* end, int flags);

// A list of names for membership tests; a null pointer means every name is wanted,
// an empty list means none.
using html_name_list = std::vector<std::string>;

// 1 when the list is null or holds the name ignoring ASCII case, else 0.
int name_in_list_nocase(const html_name_list* list, std::string_view name);

// Given the offset of the '!' of "<!", returns the offset just after the
// declaration's closing '>', or just after the '!' when the declaration is malformed
// or unterminated. A comment ("<!--") ends at the first "-->", or runs to the end of
// the text when it is never closed.
int64_t skip_markup_declaration(std::string_view text, int64_t bang);

// Called for every wanted tag; must not keep pointers into the tag.
using html_tag_callback = void (*)(const html_tag& tag, void* closure);

// Scans the text and calls the callback for every tag whose name is in wanted_tags,
// with those of its attributes whose names are in wanted_attributes. The start tag
// of a script, style, textarea or title element is read as any other, and its
// content, up to the matching end tag in any case (or the end of the text), holds
// no tags. Linear in the length of the text whatever it holds.
void html_walk_tags(std::string_view text, const html_name_list* wanted_tags,
                    const html_name_list* wanted_attributes, html_tag_callback callback,
                    void* closure);

#endif
