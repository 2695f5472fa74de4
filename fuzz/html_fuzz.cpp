// Fuzz target for the HTML tag scanner and the link extraction.
//
// Besides running both under the sanitizers and checking that every reported
// position lies in the text, it compares the scanner with a plain reference walk
// that resumes abandoned tags and malformed declarations by scanning again, with
// nothing remembered: the scanner's shortcuts must never change what is reported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "html-parse.h"
#include "html-url.h"
#include "options.h"

namespace {

// Plain comparisons, because isspace and its kind are undefined for a negative char, which a byte
// above 0x7F can be.
bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}
bool is_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}
// The colon counts in attribute names only, so "<svg:a>" is a tag named "svg" with a valueless
// attribute ":a".
bool is_attr_name(char c) {
    return is_name(c) || c == ':';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
std::string lowered(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = lower(c);
    return r;
}
// Decodes through the library's own text_pool_append, so the comparison with the scanner covers
// where a value begins and ends, not how its entities are decoded. The last byte counted in used
// is left out, so used must be at least 1 even for an empty value.
std::string pooled(std::string_view s, int flags) {
    text_pool pool;
    text_pool_append(pool, s.data(), s.data() + s.size(), flags);
    return std::string(pool.contents, pool.used - 1);
}

// One reported tag rendered as text.
std::string render(std::string_view name, int is_end, int64_t start, int64_t end,
                   const std::vector<std::string>& attributes) {
    // For example, <a href="x"> at the start of the text gives "a@0-12 href=[x]@8+3"; the end is
    // one past the '>'.
    std::string s = (is_end ? "/" : "") + std::string(name) + "@" + std::to_string(start) + "-" +
                    std::to_string(end);
    for (const std::string& a : attributes)
        s += " " + a;
    return s;
}

// The "(no value)" form keeps a bare "checked" apart from checked="checked", whose value is the
// same text.
std::string render_attribute(std::string_view name, std::string_view value, bool has_value,
                             int64_t raw_start, int64_t raw_length) {
    return std::string(name) + (has_value ? "=[" : "(no value)[") + std::string(value) + "]@" +
           std::to_string(raw_start) + "+" + std::to_string(raw_length);
}

// The reference walk: the rules of the scanner, followed literally. Comments and
// other declarations are skipped by the scanner's own skip_markup_declaration.
std::vector<std::string> reference_walk(std::string_view t, const html_name_list* tags,
                                        const html_name_list* attrs) {
    std::vector<std::string> out;
    const int64_t n = static_cast<int64_t>(t.size());
    if (n == 0)
        return out;
    // Lowering keeps the length, so an offset found here is valid in t as well.
    const std::string lower_text = lowered(t);
    // Needs p < n. A '/' without '>' right after it does not close, so "<br/ >" is abandoned in
    // the attribute loop.
    auto close_at = [&](int64_t p) {
        return t[p] == '>' || (t[p] == '/' && p + 1 < n && t[p + 1] == '>');
    };
    int64_t p = 0;
    for (;;) {
        int64_t lt = static_cast<int64_t>(t.find('<', p));
        if (lt < 0 || lt >= n)
            return out;
        p = lt + 1;
        if (p >= n)
            return out;
        if (t[p] == '!') {
            // The result must lie beyond lt, or the search would find this same '<' again.
            p = skip_markup_declaration(t, p);
            continue;
        }
        int is_end = 0;
        if (t[p] == '/') {
            is_end = 1;
            if (++p >= n)
                return out;
        }
        int64_t nb = p;
        while (p < n && is_name(t[p]))
            ++p;
        // A tag cut off by the end of the text is not reported, and nothing can follow it, so the
        // walk ends here and at the like tests below.
        if (p >= n)
            return out;
        if (p == nb)
            continue;
        std::string_view name = t.substr(nb, p - nb);
        while (p < n && is_space(t[p]))
            ++p;
        if (p >= n)
            return out;
        // An end tag takes blanks after its name but no attributes: "</a x>" is dropped, and the
        // search goes on just past its '<'.
        if (is_end && !close_at(p)) {
            p = lt + 1;
            continue;
        }
        // An unwanted tag is still walked to its end, since a '<' inside one of its quoted values
        // must not start another tag.
        bool wanted = name_in_list_nocase(tags, name);
        std::vector<std::string> found;
        bool again = false;
        for (;;) {
            while (p < n && is_space(t[p]))
                ++p;
            if (p >= n)
                return out;
            if (close_at(p))
                break;
            int64_t ab = p;
            while (p < n && is_attr_name(t[p]))
                ++p;
            if (p >= n)
                return out;
            if (p == ab) {
                // Going back to just after the '<' lets a tag inside the abandoned one count: in
                // '<a "<b>' the quote is no attribute name, and "<b>" is found next.
                p = lt + 1;
                again = true;
                break;
            }
            int64_t ae = p;
            while (p < n && is_space(t[p]))
                ++p;
            if (p >= n)
                return out;
            std::string value;
            int64_t raw_start, raw_length;
            // A name character or the tag's close after the name means there is no value, as for
            // "checked" in "<input checked disabled>". The lowered name then serves as the value,
            // and the raw region covers the name itself.
            const bool has_value = !(is_attr_name(t[p]) || close_at(p));
            if (!has_value) {
                value = lowered(t.substr(ab, ae - ab));
                raw_start = ab;
                raw_length = ae - ab;
            } else if (t[p] != '=') {
                p = lt + 1;
                again = true;
                break;
            } else {
                ++p;
                while (p < n && is_space(t[p]))
                    ++p;
                if (p >= n)
                    return out;
                if (t[p] == '"' || t[p] == '\'') {
                    char q = t[p];
                    int64_t vb = p + 1, e = vb;
                    bool newline = false;
                    // The first pass looks for the closing quote alone. If it meets a newline
                    // first, the scan restarts at vb, and from then on a '>' ends it too, even one
                    // before the newline. So "x>y" on one line is a whole value, while "x>y" with
                    // a newline before its closing quote stops at the '>' after x. A value may
                    // span lines if its quote comes before any '>'.
                    for (;;) {
                        if (e >= n)
                            return out;
                        if (!newline && t[e] == '\n') {
                            newline = true;
                            e = vb;
                            continue;
                        }
                        if (t[e] == q || (newline && t[e] == '>'))
                            break;
                        ++e;
                    }
                    if (t[e] == '>' && t[e] != q) {
                        // Unlike the other abandoned tags, this one resumes at the '>', so a '<'
                        // inside the broken value is not tried as a tag.
                        p = e;
                        again = true;
                        break;
                    }
                    value = pooled(t.substr(vb, e - vb), POOL_DECODE_ENTITIES | POOL_TRIM_BLANKS);
                    // The raw region takes in both quotes and the bytes as written, before
                    // decoding and trimming.
                    raw_start = vb - 1;
                    raw_length = e + 1 - raw_start;
                    p = e + 1;
                } else {
                    int64_t vb = p;
                    // A '/' does not end an unquoted value: "<a href=x/>" has the value "x/" and
                    // counts as not self-closed.
                    while (p < n && !is_space(t[p]) && t[p] != '>')
                        ++p;
                    if (p >= n)
                        return out;
                    // Only '>' can stand here, as in "<a href=>", and the whole tag is dropped.
                    if (p == vb) {
                        p = lt + 1;
                        again = true;
                        break;
                    }
                    value = pooled(t.substr(vb, p - vb), POOL_DECODE_ENTITIES);
                    raw_start = vb;
                    raw_length = p - vb;
                }
            }
            if (wanted && name_in_list_nocase(attrs, t.substr(ab, ae - ab)))
                found.push_back(render_attribute(lowered(t.substr(ab, ae - ab)), value, has_value,
                                                 raw_start, raw_length));
        }
        if (again)
            continue;
        const bool self_closed = t[p] == '/';
        int64_t gt = self_closed ? p + 1 : p;
        p = gt + 1;
        if (wanted)
            out.push_back(render(lowered(name), is_end, lt, p, found));
        const std::string element = lowered(name);
        if (!is_end && !self_closed &&
            (element == "script" || element == "style" || element == "textarea" ||
             element == "title")) {
            // Its text runs to "</" and its name in any case, then a blank, '/' or '>'.
            const std::string close = "</" + element;
            // Passes over a longer name such as "</titles>". On a match p stays on the '<', so the
            // outer loop reports the end tag itself: "<title><b></title>" gives title and /title
            // but no b. Without a match the rest of the text belongs to the element and the walk
            // ends.
            for (;;) {
                size_t at = lower_text.find(close, static_cast<size_t>(p));
                if (at == std::string::npos || at + close.size() >= t.size()) {
                    p = n;
                    break;
                }
                const char after = t[at + close.size()];
                p = static_cast<int64_t>(at);
                if (is_space(after) || after == '/' || after == '>')
                    break;
                ++p;
            }
        }
    }
}

struct collected {
    std::string_view text;
    std::vector<std::string> tags;
};

void collect(const html_tag& tag, void* closure) {
    auto& c = *static_cast<collected*>(closure);
    const int64_t n = static_cast<int64_t>(c.text.size());
    // The range tests come first, so that the two index reads after them stay inside the text.
    if (tag.start < 0 || tag.end > n || tag.start >= tag.end || c.text[tag.start] != '<' ||
        c.text[tag.end - 1] != '>')
        std::abort();
    std::vector<std::string> attributes;
    for (int i = 0; i < tag.attribute_count; ++i) {
        const html_attribute& a = tag.attributes[i];
        // A raw region must lie within its own tag, not merely within the text.
        if (a.value_raw_start < tag.start || a.value_raw_length < 0 ||
            a.value_raw_start + a.value_raw_length > tag.end)
            std::abort();
        attributes.push_back(
            render_attribute(a.name, a.value, a.has_value, a.value_raw_start, a.value_raw_length));
    }
    c.tags.push_back(render(tag.name, tag.is_end_tag, tag.start, tag.end, attributes));
}

const html_name_list link_tags = {"a", "base", "img", "link", "meta", "frame"};
const html_name_list link_attributes = {"href", "src", "content", "rel", "name", "http-equiv"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = [] {
        options_set_defaults();
        return true;
    }();
    (void)initialised;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // Every tag and attribute, and then the names the extraction asks for.
    for (int round = 0; round < 2; ++round) {
        const html_name_list* tags = round == 0 ? nullptr : &link_tags;
        const html_name_list* attrs = round == 0 ? nullptr : &link_attributes;
        collected got{text, {}};
        html_walk_tags(text, tags, attrs, collect, &got);
        // Compares ordered lists, so a missing, extra or reordered tag fails, as does a differing
        // position or value.
        if (got.tags != reference_walk(text, tags, attrs))
            std::abort();
    }

    for (int requisites_only = 0; requisites_only < 2; ++requisites_only) {
        // Starting at -1 shows whether the call sets the flag at all.
        int nofollow = -1;
        link_list links =
            html_text_links(text, "fuzz.html", "http://h/d/p.html", requisites_only, &nofollow);
        if (nofollow != 0 && nofollow != 1)
            std::abort();
        for (const link_position& l : links) {
            if (l.position < 0 || l.length < 0 ||
                l.position + l.length > static_cast<int64_t>(size))
                std::abort();
        }
    }
    // Runs the extraction with neither a base address nor a place for the nofollow flag; its
    // result is not checked.
    link_list without_base = html_text_links(text, "fuzz.html", std::nullopt, 0, nullptr);
    (void)without_base;
    return 0;
}
