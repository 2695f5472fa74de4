#include "recur.h"

#include "log.h"
#include "url.h"

// Recursive retrieval is not available yet: the start page is kept, nothing
// it links to is fetched, and the result says the recursion did not happen.

status_code recursive_retrieve(const std::string&, const std::string& this_url) {
    log_format(LEVEL_NOT_QUIET,
               "Recursive retrieval is not available; not following the links of %s.\n",
               url_text_password_hidden(this_url).c_str());
    return RC_DEPTH_EXCEEDED;
}

void recursion_reset() {}

void recursion_cleanup() {}
