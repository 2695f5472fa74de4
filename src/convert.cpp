#include "convert.h"

#include "log.h"
#include "options.h"

// Link conversion is not available yet: nothing is registered, and a request
// to convert says so.

void download_register(const std::string&, const std::string&) {}

void html_download_register(const std::string&, const std::string&) {}

void links_convert_all() {
    log_text(LEVEL_NOT_QUIET, "Converting links is not available; links were left unchanged.\n");
}
