// Fuzz target for startup-file lines: each input line is split into a key
// and a value, and a known key's value goes through its parser, as the
// startup file's reader does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "init-internal.h"
#include "init.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    options_set_defaults();
    options_settable().quiet = 1;
    std::string_view rest = fuzz::as_text(data, size);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        std::string key, value;
        int result = startup_line_parse(line, key, value);
        if (result == 1) {
            if (command_find(key) < 0)
                fuzz::fail("a line accepted with an unknown key");
            option_set(key, value);
        }
    }
    return 0;
}
