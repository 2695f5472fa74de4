/*
 * Defines the global settings record; a reset discards earlier changes before reading the
 * environment.
 */
#include "options.h"

#include <cstdlib>

#include "utils.h"

option_record opt;

void options_set_defaults() {
    opt = option_record{};
    const char* no_proxy = std::getenv("no_proxy");
    if (no_proxy && *no_proxy) {
        opt.noproxy = comma_list_split(no_proxy);
    }
}
