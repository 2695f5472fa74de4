// Fuzz target for the rewrite of a page's links.
//
// A random page gets random marks (positions, lengths, conversions), or the
// links that extraction finds in it for conversion with random conversions. The
// rewrite must replace exactly the regions that a plain greedy walk over the
// marks in position order accepts, write every byte outside them once and in
// order, and write each replacement as quote, new value, old fragment, quote.
// An extracted link's region is an attribute's value: '=' and blanks come just
// before it, so a rewrite never replaces an attribute's name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "convert-internal.h"
#include "html-url.h"
#include "options.h"

namespace {

struct reader {
    const uint8_t* data;
    size_t size;
    uint8_t byte() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
};

// `what` names the broken promise for the reader of the crash's stack.
[[noreturn]] void fail([[maybe_unused]] const char* what) {
    std::abort();
}

size_t fragment_start(std::string_view value) {
    for (size_t i = 0; i < value.size(); ++i)
        if (value[i] == '#' && (i == 0 || value[i - 1] != '&'))
            return i;
    return std::string_view::npos;
}

// Whether only blanks stand between an '=' and the position.
bool after_equals_sign(std::string_view text, int64_t position) {
    size_t at = static_cast<size_t>(position);
    while (at > 0 && std::string_view(" \t\n\v\f\r").find(text[at - 1]) != std::string_view::npos)
        --at;
    return at > 0 && text[at - 1] == '=';
}

// The replacement of the raw value text[position, position + length) by value.
std::string expected_replacement(std::string_view text, const link_position& link,
                                 std::string_view value) {
    std::string_view raw = text.substr(link.position, link.length);
    std::string_view proper = raw;
    std::string quote = link.write_unquoted ? "" : "\"";
    bool was_unquoted = true;
    if (!link.write_unquoted && !raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
        quote = std::string(1, raw[0]);
        proper = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view();
        was_unquoted = false;
    }
    std::string out = quote + std::string(value);
    size_t f = fragment_start(proper);
    if (f != std::string_view::npos) {
        for (char c : proper.substr(f)) {
            if (c == '"' && was_unquoted && quote == "\"")
                out += "&quot;";
            else
                out += c;
        }
    }
    return out + quote;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialized = false;
    if (!initialized) {
        options_set_defaults();
        initialized = true;
    }
    reader in{data, size};
    const bool extracted = in.byte() & 1;
    const size_t mark_count = in.byte() % 24;
    std::vector<uint8_t> mark_bytes;
    for (size_t i = 0; i < mark_count * 5; ++i)
        mark_bytes.push_back(in.byte());
    std::string_view text(reinterpret_cast<const char*>(in.data), in.size);

    link_list links;
    if (extracted) {
        links = html_text_links_to_convert(text, "p.html", "http://h/d/p.html");
        for (const link_position& link : links)
            if (!link.write_unquoted && !after_equals_sign(text, link.position))
                fail("extracted region is no attribute value");
    } else {
        for (size_t i = 0; i < mark_count; ++i) {
            reader m{mark_bytes.data() + i * 5, 5};
            link_position& link = links.emplace_back();
            link.position = static_cast<int64_t>(m.word() % (text.size() + 4));
            link.length = static_cast<int64_t>(m.byte() % 40);
            link.write_unquoted = m.byte() & 1;
        }
    }
    for (size_t i = 0; i < links.size(); ++i) {
        uint8_t choice = i < mark_bytes.size() ? mark_bytes[mark_bytes.size() - 1 - i] : 1;
        link_position& link = links[i];
        link.url = "http://h/x";
        link.conversion = static_cast<link_conversion>(choice % 3);
        if (link.conversion == CONVERT_TO_LOCAL)
            link.local_file = "L";
    }

    std::vector<rewrite_span> spans;
    std::string out = page_links_rewrite(text, links, "p.html", &spans);

    // The greedy walk over the marks in position order.
    std::vector<const link_position*> order;
    for (const link_position& link : links)
        order.push_back(&link);
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return a->position < b->position; });
    std::vector<const link_position*> accepted;
    int64_t written = 0;
    const int64_t length = static_cast<int64_t>(text.size());
    for (const link_position* link : order) {
        if (link->position >= length || link->length > length - link->position)
            break;
        if (link->conversion == CONVERT_NONE || link->position < written)
            continue;
        accepted.push_back(link);
        written = link->position + link->length;
    }
    if (accepted.size() != spans.size())
        fail("accepted regions");

    size_t at = 0; // position in out
    int64_t kept = 0;
    for (size_t i = 0; i < accepted.size(); ++i) {
        const link_position& link = *accepted[i];
        if (spans[i].start != link.position || spans[i].end != link.position + link.length)
            fail("span");
        std::string_view gap = text.substr(kept, link.position - kept);
        if (out.compare(at, gap.size(), gap) != 0)
            fail("kept bytes");
        at += gap.size();
        std::string value = link.conversion == CONVERT_TO_LOCAL ? "L" : "http://h/x";
        std::string replacement = expected_replacement(text, link, value);
        if (out.compare(at, replacement.size(), replacement) != 0)
            fail("replacement");
        at += replacement.size();
        kept = link.position + link.length;
    }
    std::string_view tail = text.substr(kept);
    if (out.size() != at + tail.size() || out.compare(at, tail.size(), tail) != 0)
        fail("tail");
    return 0;
}
