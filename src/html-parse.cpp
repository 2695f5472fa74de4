// HTML tag scanner.
//
// The scanner makes one pass over the text. Two rules send it back: a tag that turns
// out malformed is abandoned and scanning resumes right after its '<', and a
// malformed markup declaration resumes right after its '!'. Both are kept linear by
// remembering, for the current stretch of such resumptions, the points at which an
// abandoned parse had been: the rest of a parse depends only on the position and the
// state it is in, so a later parse that reaches such a point in the same state is
// bound to fail the same way and is given up at once instead of being walked again.
#include "html-parse.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "utils.h"

namespace {

enum char_class : unsigned char {
    C_SPACE = 1,     // TAB, LF, VT, FF, CR, space
    C_NAME = 2,      // letters, digits, '.', '-', '_'
    C_ATTR_NAME = 4, // the name characters and ':'
    C_LETTER = 8,
    C_DIGIT = 16,
    C_UNQUOTED_END = 32, // ends an unquoted value: white space or '>'
    C_HEX = 64,          // 0-9, a-f, A-F
};

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> t{};
    for (int c : {'\t', '\n', '\v', '\f', '\r', ' '})
        t[c] |= C_SPACE | C_UNQUOTED_END;
    t['>'] |= C_UNQUOTED_END;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] |= C_LETTER | C_NAME | C_ATTR_NAME;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] |= C_LETTER | C_NAME | C_ATTR_NAME;
    for (int c = '0'; c <= '9'; ++c)
        t[c] |= C_DIGIT | C_HEX | C_NAME | C_ATTR_NAME;
    for (int c = 'a'; c <= 'f'; ++c)
        t[c] |= C_HEX;
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] |= C_HEX;
    for (int c : {'.', '-', '_'})
        t[c] |= C_NAME | C_ATTR_NAME;
    t[':'] |= C_ATTR_NAME;
    return t;
}

constexpr std::array<unsigned char, 256> classes = make_classes();

inline bool has_class(char c, unsigned char cls) {
    return (classes[static_cast<unsigned char>(c)] & cls) != 0;
}
inline bool is_space(char c) {
    return has_class(c, C_SPACE);
}
inline bool is_name_char(char c) {
    return has_class(c, C_NAME);
}
inline bool is_attr_name_char(char c) {
    return has_class(c, C_ATTR_NAME);
}
inline bool is_letter(char c) {
    return has_class(c, C_LETTER);
}
inline bool is_digit(char c) {
    return has_class(c, C_DIGIT);
}
inline bool is_hex_digit(char c) {
    return has_class(c, C_HEX);
}
inline bool is_letter_or_digit(char c) {
    return has_class(c, C_LETTER | C_DIGIT);
}

inline const char* skip_space(const char* p, const char* end) {
    while (p < end && is_space(*p))
        ++p;
    return p;
}

// Points at which an abandoned parse had been, for the current stretch of
// resumptions. The points of the parse under way are kept in a short trail and
// become marks when the parse fails (or when the trail fills up: marks left by a
// parse that does not fail are harmless, since scanning then moves past all of them
// and never comes back). Marks lie in [base, high); the stretch is forgotten as soon
// as a new parse starts at or after `high`.
class resume_marks {
  public:
    // A new parse starts at `start`.
    void begin(int64_t start) {
        trail_length_ = 0;
        start_ = start;
        if (start >= high_ && !bits_.empty()) {
            bits_.clear();
            high_ = 0;
        }
    }
    bool marked(int64_t pos) const {
        if (bits_.empty() || pos < base_ || pos >= high_)
            return false;
        uint64_t i = static_cast<uint64_t>(pos - base_);
        return (bits_[i >> 6] >> (i & 63)) & 1;
    }
    void note(int64_t pos) {
        if (trail_length_ == trail_.size())
            flush();
        trail_[trail_length_++] = pos;
    }
    // The parse under way failed: its points lead to failure.
    void fail() { flush(); }

  private:
    void flush() {
        if (bits_.empty())
            base_ = start_; // every later point of this stretch lies after it
        for (size_t k = 0; k < trail_length_; ++k) {
            uint64_t i = static_cast<uint64_t>(trail_[k] - base_);
            if ((i >> 6) >= bits_.size())
                bits_.resize((i >> 6) + 1 + bits_.size() / 2, 0);
            bits_[i >> 6] |= uint64_t{1} << (i & 63);
            high_ = std::max(high_, trail_[k] + 1);
        }
        trail_length_ = 0;
    }

    std::array<int64_t, 16> trail_{};
    size_t trail_length_ = 0;
    int64_t start_ = 0;
    int64_t base_ = 0;
    int64_t high_ = 0;
    std::vector<uint64_t> bits_;
};

// A comment opened by "<!--" ends at the first "-->", as browsers read it, whatever
// dashes it holds; "<!-->" and "<!--->" are empty comments. One that is never
// closed runs to the end of the text. `body` is just after the "<!--".
const char* comment_end(const char* body, const char* end) {
    if (body < end && *body == '>')
        return body + 1;
    if (end - body >= 2 && body[0] == '-' && body[1] == '>')
        return body + 2;
    for (const char* p = body; p < end;) {
        const char* gt = static_cast<const char*>(std::memchr(p, '>', end - p));
        if (!gt)
            break;
        if (gt - body >= 2 && gt[-1] == '-' && gt[-2] == '-')
            return gt + 1;
        p = gt + 1;
    }
    return end;
}

// The markup declaration state machine. Entries into the between-tokens state are
// the points noted in `marks` (when given); a malformed declaration marks them.
int64_t scan_declaration(const char* text, const char* end, const char* bang, resume_marks* marks) {
    const char* malformed = bang + 1;
    const char* p = bang;
    if (p >= end || *p != '!')
        return malformed - text;
    ++p;
    if (end - p >= 2 && p[0] == '-' && p[1] == '-')
        return comment_end(p + 2, end) - text;
    if (marks)
        marks->begin(bang - text);
    auto enter_between = [&](const char* at) {
        if (!marks)
            return true;
        if (marks->marked(at - text))
            return false;
        marks->note(at - text);
        return true;
    };
    auto fail = [&]() {
        if (marks)
            marks->fail();
        return malformed - text;
    };
    if (!enter_between(p))
        return fail();
    for (;;) {
        if (p >= end)
            return fail();
        char c = *p;
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            ++p;
        } else if (c == '"' || c == '\'') {
            const char* q = static_cast<const char*>(std::memchr(p + 1, c, end - (p + 1)));
            if (!q)
                return fail();
            p = q + 1;
            if (!enter_between(p))
                return fail();
        } else if (c == '-') {
            // Two dashes open a comment, which runs to the next two dashes.
            ++p;
            if (p >= end || *p != '-')
                return fail();
            ++p;
            for (;;) {
                const char* d =
                    p < end ? static_cast<const char*>(std::memchr(p, '-', end - p)) : nullptr;
                if (!d)
                    return fail();
                p = d + 1;
                if (p >= end)
                    return fail();
                if (*p == '-') {
                    ++p;
                    break;
                }
            }
            if (!enter_between(p))
                return fail();
        } else if (c == '>') {
            ++p;
            // A '>' that is the very last byte still counts as running into the end.
            if (p >= end)
                return fail();
            return p - text;
        } else if (is_letter_or_digit(c) || c == '.' || c == '_') {
            while (p < end && is_name_char(*p))
                ++p;
            if (p >= end)
                return fail();
            if (!enter_between(p))
                return fail();
        } else {
            return fail();
        }
    }
}

constexpr int initial_attributes = 8;

// The attribute records of one tag: room for 8 in the scanner's own storage, moving
// to the heap only for tags that hold more wanted attributes.
class attribute_array {
  public:
    html_attribute* data() { return heap_.empty() ? initial_.data() : heap_.data(); }
    int count() const { return count_; }
    void clear() { count_ = 0; }
    html_attribute& add() {
        if (count_ == capacity_)
            grow();
        return data()[count_++];
    }

  private:
    void grow() {
        int capacity = capacity_;
        while (capacity < count_ + 1)
            capacity = std::max(capacity * 2, 16);
        if (heap_.empty())
            heap_.assign(initial_.begin(), initial_.begin() + count_);
        heap_.resize(capacity);
        capacity_ = capacity;
    }

    std::array<html_attribute, initial_attributes> initial_{};
    std::vector<html_attribute> heap_;
    int count_ = 0;
    int capacity_ = initial_attributes;
};

// Where a tag ends: at its '>', or at a '/' right before it.
inline bool at_tag_close(const char* p, const char* end) {
    return *p == '>' || (*p == '/' && p + 1 < end && p[1] == '>');
}

// The elements whose content is text, not markup: a script or style sheet (where
// "<a href=...>" is often a string the code writes) and the text of a text area or
// of the title. Their content runs to the matching end tag.
bool holds_raw_text(std::string_view name) {
    switch (name.size()) {
    case 5:
        return equal_nocase(name, "style") || equal_nocase(name, "title");
    case 6:
        return equal_nocase(name, "script");
    case 8:
        return equal_nocase(name, "textarea");
    default:
        return false;
    }
}

// The '<' of the end tag that closes the raw text element `name` whose content
// starts at `from`: "</" and the name in any case, then white space, '/' or '>'.
// The end of the text when the element is never closed. Each '<' is looked at
// once, so the search is linear in the length of the content.
const char* raw_text_end(const char* from, const char* end, std::string_view name) {
    const int64_t tag_length = 2 + static_cast<int64_t>(name.size());
    for (const char* p = from; p < end;) {
        const char* lt = static_cast<const char*>(std::memchr(p, '<', end - p));
        if (!lt || end - lt <= tag_length)
            break;
        const char after = lt[tag_length];
        if (lt[1] == '/' && equal_nocase(std::string_view(lt + 2, name.size()), name) &&
            (is_space(after) || after == '/' || after == '>'))
            return lt;
        p = lt + 1;
    }
    return end;
}

} // namespace

text_pool::text_pool() : contents(initial), capacity(initial_size) {}

text_pool::~text_pool() {
    if (!is_initial)
        delete[] contents;
}

namespace {

void pool_reserve(text_pool& pool, int64_t extra) {
    int64_t wanted = pool.used + extra;
    if (wanted <= pool.capacity)
        return;
    int64_t capacity = pool.capacity;
    while (capacity < wanted)
        capacity = std::max<int64_t>(capacity * 2, 16);
    char* grown = new char[capacity];
    std::memcpy(grown, pool.contents, pool.used);
    if (!pool.is_initial)
        delete[] pool.contents;
    pool.contents = grown;
    pool.capacity = capacity;
    pool.is_initial = 0;
}

// Where the digits of a numeric character reference begin, given the byte after its
// '&': after "#" for a decimal one, after "#x" or "#X" for a hexadecimal one; null
// when no digit follows.
const char* numeric_reference_digits(const char* p, const char* e) {
    if (e - p < 2 || *p != '#')
        return nullptr;
    if (is_digit(p[1]))
        return p + 1;
    if ((p[1] == 'x' || p[1] == 'X') && e - p >= 3 && is_hex_digit(p[2]))
        return p + 2;
    return nullptr;
}

unsigned digit_value(char c) {
    if (is_digit(c))
        return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(ascii_lower(c) - 'a') + 10;
}

// Decodes the entities of [b, e) into out; returns the end of what was written.
// Only the low 8 bits of a numeric reference count, so its value is accumulated
// modulo 256; a reference followed by a letter, or of value 0 in those bits, stays
// as written.
char* decode_entities(const char* b, const char* e, char* out) {
    static constexpr struct {
        const char* name;
        size_t length;
        char byte;
    } named[] = {
        {"lt", 2, '<'}, {"gt", 2, '>'}, {"amp", 3, '&'}, {"quot", 4, '"'}, {"nbsp", 4, '\xa0'},
    };
    const char* p = b;
    while (p < e) {
        const char* amp = static_cast<const char*>(std::memchr(p, '&', e - p));
        if (!amp) {
            std::memcpy(out, p, e - p);
            return out + (e - p);
        }
        std::memcpy(out, p, amp - p);
        out += amp - p;
        p = amp + 1;
        if (const char* digits = numeric_reference_digits(p, e)) {
            const bool hex = digits > p + 1;
            const char* d = digits;
            unsigned value = 0;
            while (d < e && (hex ? is_hex_digit(*d) : is_digit(*d))) {
                value = (value * (hex ? 16 : 10) + digit_value(*d)) & 0xff;
                ++d;
            }
            if ((d < e && is_letter(*d)) || value == 0) {
                *out++ = '&';
                continue;
            }
            *out++ = static_cast<char>(value);
            p = d;
            if (p < e && *p == ';')
                ++p;
            continue;
        }
        bool decoded = false;
        for (const auto& entity : named) {
            if (static_cast<size_t>(e - p) >= entity.length &&
                std::memcmp(p, entity.name, entity.length) == 0) {
                const char* after = p + entity.length;
                if (after == e || *after == ';' || !is_letter_or_digit(*after)) {
                    *out++ = entity.byte;
                    p = after;
                    if (p < e && *p == ';')
                        ++p;
                    decoded = true;
                }
                break;
            }
        }
        if (!decoded)
            *out++ = '&';
    }
    return out;
}

} // namespace

void text_pool_append(text_pool& pool, const char* begin, const char* end, int flags) {
    if (flags & POOL_TRIM_BLANKS) {
        while (begin < end && is_space(*begin))
            ++begin;
        while (end > begin && is_space(end[-1]))
            --end;
    }
    // Decoding never makes a text longer.
    pool_reserve(pool, (end - begin) + 1);
    char* start = pool.contents + pool.used;
    char* out;
    if (flags & POOL_DECODE_ENTITIES) {
        out = decode_entities(begin, end, start);
    } else {
        std::memcpy(start, begin, end - begin);
        out = start + (end - begin);
    }
    if (flags & POOL_LOWERCASE) {
        for (char* c = start; c < out; ++c)
            *c = ascii_lower(*c);
    }
    *out++ = '\0';
    pool.used = out - pool.contents;
}

int name_in_list_nocase(const html_name_list* list, std::string_view name) {
    if (!list)
        return 1;
    for (const std::string& entry : *list) {
        if (equal_nocase(entry, name))
            return 1;
    }
    return 0;
}

int64_t skip_markup_declaration(std::string_view text, int64_t bang) {
    return scan_declaration(text.data(), text.data() + text.size(), text.data() + bang, nullptr);
}

void html_walk_tags(std::string_view text_view, const html_name_list* wanted_tags,
                    const html_name_list* wanted_attributes, html_tag_callback callback,
                    void* closure) {
    if (text_view.empty())
        return;
    const char* const text = text_view.data();
    const char* const end = text + text_view.size();

    text_pool pool;
    attribute_array attributes;
    resume_marks tag_marks;
    resume_marks declaration_marks;
    // The end of the last unquoted value read and where its run of bytes began: an
    // unquoted value that starts inside that run ends at the same place.
    const char* unquoted_run_begin = text;
    const char* unquoted_run_end = text;

    const char* p = text;
    for (;;) {
        pool.used = 0;
        attributes.clear();

        const char* lt = static_cast<const char*>(std::memchr(p, '<', end - p));
        if (!lt)
            return;
        const char* tag_start = lt;
        p = lt + 1;
        if (p >= end)
            return;
        if (*p == '!') {
            p = text + scan_declaration(text, end, p, &declaration_marks);
            continue;
        }
        int is_end_tag = 0;
        if (*p == '/') {
            is_end_tag = 1;
            ++p;
            if (p >= end)
                return;
        }
        const char* name_begin = p;
        while (p < end && is_name_char(*p))
            ++p;
        if (p >= end)
            return;
        if (p == name_begin)
            continue; // not a tag; search again from here
        const char* name_end = p;
        p = skip_space(p, end);
        if (p >= end)
            return;
        if (is_end_tag && !at_tag_close(p, end)) {
            p = tag_start + 1;
            continue;
        }

        std::string_view tag_name(name_begin, name_end - name_begin);
        bool wanted = name_in_list_nocase(wanted_tags, tag_name) != 0;
        if (wanted)
            text_pool_append(pool, name_begin, name_end, POOL_LOWERCASE);

        tag_marks.begin(tag_start - text);
        bool abandoned = false;
        bool dropped = false;
        for (;;) {
            // A parse that comes to a point where an abandoned one has been fails
            // the same way.
            if (tag_marks.marked(p - text)) {
                abandoned = true;
                break;
            }
            tag_marks.note(p - text);
            p = skip_space(p, end);
            if (p >= end)
                return;
            if (at_tag_close(p, end))
                break;
            const char* attr_begin = p;
            while (p < end && is_attr_name_char(*p))
                ++p;
            if (p >= end)
                return;
            if (p == attr_begin) {
                abandoned = true;
                break;
            }
            const char* attr_end = p;
            p = skip_space(p, end);
            if (p >= end)
                return;

            const char* value_begin;
            const char* value_end;
            const char* raw_begin;
            const char* raw_end;
            int flags;
            const bool has_value = !(is_attr_name_char(*p) || at_tag_close(p, end));
            if (!has_value) {
                // No value: the name stands for it.
                value_begin = raw_begin = attr_begin;
                value_end = raw_end = attr_end;
                flags = POOL_LOWERCASE;
            } else if (*p != '=') {
                abandoned = true;
                break;
            } else {
                p = skip_space(p + 1, end);
                if (p >= end)
                    return;
                if (*p == '"' || *p == '\'') {
                    char quote = *p;
                    raw_begin = p;
                    value_begin = p + 1;
                    const char* close = static_cast<const char*>(
                        std::memchr(value_begin, quote, end - value_begin));
                    const char* limit = close ? close : end;
                    // A line feed before the closing quote: look again for either the
                    // quote or a '>', and drop the tag at a '>'.
                    if (std::memchr(value_begin, '\n', limit - value_begin)) {
                        const char* gt = static_cast<const char*>(
                            std::memchr(value_begin, '>', limit - value_begin));
                        if (gt) {
                            p = gt;
                            dropped = true;
                            break;
                        }
                    }
                    if (!close)
                        return;
                    value_end = close;
                    p = raw_end = close + 1;
                    flags = POOL_DECODE_ENTITIES | POOL_TRIM_BLANKS;
                } else {
                    raw_begin = value_begin = p;
                    if (p >= unquoted_run_begin && p < unquoted_run_end) {
                        p = unquoted_run_end;
                    } else {
                        while (p < end && !has_class(*p, C_UNQUOTED_END))
                            ++p;
                        unquoted_run_begin = value_begin;
                        unquoted_run_end = p;
                    }
                    if (p >= end)
                        return;
                    if (p == value_begin) {
                        abandoned = true;
                        break;
                    }
                    value_end = raw_end = p;
                    flags = POOL_DECODE_ENTITIES;
                }
            }

            // Give up before storing anything when the parse has come to a point
            // where an abandoned one has been: many parses can read values that end
            // at the same place (each value starting inside the same long unquoted
            // run), and copying each of them would make the walk quadratic.
            if (tag_marks.marked(p - text)) {
                abandoned = true;
                break;
            }
            if (wanted &&
                name_in_list_nocase(wanted_attributes,
                                    std::string_view(attr_begin, attr_end - attr_begin))) {
                html_attribute& a = attributes.add();
                a.name_pool_offset = pool.used;
                text_pool_append(pool, attr_begin, attr_end, POOL_LOWERCASE);
                a.value_pool_offset = pool.used;
                text_pool_append(pool, value_begin, value_end, flags);
                a.value_raw_start = raw_begin - text;
                a.value_raw_length = raw_end - raw_begin;
                a.has_value = has_value;
            }
        }
        if (dropped)
            continue;
        if (abandoned) {
            tag_marks.fail();
            p = tag_start + 1;
            continue;
        }

        // p is at the '>' or at the '/' before it.
        const bool self_closed = *p == '/';
        const char* close = self_closed ? p + 1 : p;
        p = close + 1;
        if (wanted) {
            html_attribute* records = attributes.data();
            for (int i = 0; i < attributes.count(); ++i) {
                html_attribute& a = records[i];
                a.name = std::string_view(pool.contents + a.name_pool_offset);
                a.value = std::string_view(
                    pool.contents + a.value_pool_offset,
                    (i + 1 < attributes.count() ? records[i + 1].name_pool_offset : pool.used) -
                        a.value_pool_offset - 1);
            }
            html_tag tag;
            tag.name = std::string_view(pool.contents, name_end - name_begin);
            tag.is_end_tag = is_end_tag;
            tag.attribute_count = attributes.count();
            tag.attributes = records;
            tag.start = tag_start - text;
            tag.end = p - text;
            callback(tag, closure);
        }
        // "<script/>" is read as closed, as an XHTML page means it: the markup
        // after it stays markup.
        if (!is_end_tag && !self_closed && holds_raw_text(tag_name))
            p = raw_text_end(p, end, tag_name);
    }
}
