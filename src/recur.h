// Recursive retrieval: following the links of retrieved HTML documents.
#pragma once

#include <string>

#include "status.h"

// Retrieves what the HTML document saved as `file`, retrieved from `this_url`,
// links to, within the recursion's limits.
status_code recursive_retrieve(const std::string& file, const std::string& this_url);
// The next recursive_retrieve starts a new recursion (a new set of seen URLs).
void recursion_reset();
// Frees the recursion's tables and the registries of downloaded documents.
void recursion_cleanup();
