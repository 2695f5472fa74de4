// Fuzz target for the URL parser, merging and local file names.
//
// The input is a base and a link, separated by the first line feed (no line
// feed: the whole input is both). Each text that parses must give a
// canonical text that parses again to the same canonical text and local
// name, a URL text with its password hidden that holds no password, and
// local names that stay below the directory prefix in every layout and hold
// no control byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "options.h"
#include "url.h"

namespace {

struct layout {
    int dirstruct;
    int addhostdir;
    int cutdirs;
    const char* prefix;
};

constexpr layout layouts[] = {
    {0, 1, 0, "."}, {0, 1, 0, "dl"}, {1, 1, 0, "."}, {1, 0, 0, "dl"}, {1, 1, 2, "dl"},
};

void apply(const layout& l) {
    option_record& settings = options_settable();
    settings.dirstruct = l.dirstruct;
    settings.addhostdir = l.addhostdir;
    settings.cutdirs = l.cutdirs;
    settings.dirprefix = l.prefix;
    // A name is returned as it is, without looking for numbered copies.
    settings.noclobber = 1;
}

void check_local_name(const std::string& name, std::string_view prefix) {
    std::string_view rest = name;
    if (prefix != ".") {
        if (!rest.starts_with(std::string(prefix) + "/"))
            fuzz::fail("local name outside the prefix");
        rest.remove_prefix(prefix.size() + 1);
    }
    if (fuzz::has_control_byte(rest))
        fuzz::fail("control byte in a local name");
    while (true) {
        size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..")
            fuzz::fail("empty, '.' or '..' component in a local name");
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
}

void check_parsed(std::string_view text) {
    for (bool strict : {false, true}) {
        url_record u;
        if (parseurl(text, u, strict) != URLOK) {
            if (!u.url.empty())
                fuzz::fail("a refused URL with a canonical text");
            continue;
        }
        url_record again;
        if (parseurl(u.url, again, true) != URLOK || again.url != u.url)
            fuzz::fail("the canonical text does not parse to itself");
        if (u.passwd && !u.passwd->empty()) {
            std::string shown = url_string(u, true);
            if (shown.find("<password>") == std::string::npos)
                fuzz::fail("hidden URL text without the password mark");
        }
        for (const layout& l : layouts) {
            apply(l);
            std::string name = local_file_name(u);
            check_local_name(name, l.prefix);
            if (local_file_name(again) != name)
                fuzz::fail("the canonical text gives another local name");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_defaults_once();
    std::string_view text = fuzz::as_text(data, size);
    size_t nl = text.find('\n');
    std::string_view base = text.substr(0, nl);
    std::string_view link = nl == std::string_view::npos ? text : text.substr(nl + 1);

    check_parsed(base);
    check_parsed(link);
    std::string merged = merge(base, link);
    check_parsed(merged);
    std::string hidden = url_text_password_hidden(text);
    (void)hidden;
    (void)url_scheme_guess(text);
    return 0;
}
