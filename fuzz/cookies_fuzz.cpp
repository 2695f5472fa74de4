// Fuzz target for Set-Cookie values and the cookie file.
//
// Each input line is a Set-Cookie value from one of a few documents. The
// Cookie header built afterwards is one line without control bytes; the store
// saved, loaded and saved again gives the same lines (a cookie file keeps what
// it was given); and the input read as a cookie file loads and saves without
// fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cookies.h"
#include "fuzz_support.h"
#include "options.h"
#include "url.h"

namespace {

url_record document(const char* host, int port, const char* path) {
    url_record u;
    u.proto = url_scheme::http;
    u.host = host;
    u.port = static_cast<uint16_t>(port);
    u.path = path;
    return u;
}

// The cookie lines of a saved file (not its comment head), sorted: chains
// may come out in another order after a load.
std::vector<std::string> saved_lines(const std::string& file) {
    std::vector<std::string> lines;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f)
        return lines;
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.front() != '#')
            lines.emplace_back(line);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

void check_round_trip(const char* tag) {
    std::string first = fuzz::file_holding("", tag);
    std::remove(first.c_str());
    cookies_save(first);
    std::vector<std::string> before = saved_lines(first);
    cookies_free_all();
    cookies_load(first);
    std::string second = first + ".again";
    std::remove(second.c_str());
    cookies_save(second);
    if (saved_lines(second) != before)
        fuzz::fail("the cookie file changed on a load and a save");
    std::remove(first.c_str());
    std::remove(second.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_defaults_once();
    std::string_view text = fuzz::as_text(data, size);

    const url_record documents[] = {document("www.example.com", 80, "/d/p.html"),
                                    document("a.b.example.com", 8080, "/"),
                                    document("10.0.0.1", 443, "/x/")};
    cookies_free_all();
    std::string_view rest = text;
    for (size_t i = 0; !rest.empty(); ++i) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        set_cookie_header_handler(line, const_cast<url_record*>(&documents[i % 3]));
    }
    for (const url_record& u : documents) {
        for (bool secure : {false, true}) {
            std::optional<std::string> header = cookie_header_build(u.host, u.port, u.path, secure);
            if (header &&
                (!header->starts_with("Cookie: ") || !header->ends_with("\r\n") ||
                 fuzz::has_control_byte(std::string_view(*header).substr(0, header->size() - 2))))
                fuzz::fail("a Cookie header that is not one line");
        }
    }
    check_round_trip("set");

    cookies_free_all();
    cookies_load(fuzz::file_holding(text, "file"));
    check_round_trip("file");
    cookies_free_all();
    return 0;
}
