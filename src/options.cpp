#include "options.h"

#include <cstdlib>

#include "utils.h"

namespace {
option_record settings;
} // namespace

const option_record& opt = settings;

option_record& options_settable() {
    return settings;
}

void options_set_defaults() {
    settings = option_record{};
    const char* no_proxy = std::getenv("no_proxy");
    if (no_proxy && *no_proxy) {
        settings.noproxy = comma_list_split(no_proxy);
    }
}

void options_dirprefix_trim() {
    std::optional<std::string>& prefix = settings.dirprefix;
    if (prefix && prefix->size() > 1 && (prefix->back() == '/' || prefix->back() == '\\'))
        prefix->pop_back();
}
