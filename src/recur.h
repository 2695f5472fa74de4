// Recursive retrieval: following the links of retrieved HTML documents depth
// first, within the depth, host, domain, directory and file-name limits and
// robots.txt.
//
// One recursion lasts from the first recursive_retrieve after recursion_reset
// until the next reset; later calls (the later URL arguments) continue it: a
// URL met once, accepted or refused, is not considered again, and each site's
// robots.txt is read once. Links are retrieved through retrieve_url; the
// recursion converts no page itself (links_convert_all does, at the end of the
// run, from what retrieve_url registered).
#pragma once

#include <string>

#include "status.h"

// Walks from the HTML document saved as `file`, retrieved from `this_url` (the
// final URL after redirections). Files fetched only to be scanned (refused by
// the accept/reject lists), and with deleteafter every retrieved file, are
// removed after their links were followed, but only files that this run saved.
// With an output document nothing is followed (the pages are in its stream):
// "Not following links: the documents go to `%s'.\n" once per run.
// Returns RC_RETRIEVAL_OK; RC_QUOTA_EXCEEDED when the quota is exceeded (at the
// call or at its end); RC_DEPTH_EXCEEDED when the depth limit keeps even the
// first page from being scanned.
status_code recursive_retrieve(const std::string& file, const std::string& this_url);
// The next recursive_retrieve starts a new recursion (a new set of seen URLs,
// robots.txt read anew). The registries of downloaded documents stay.
void recursion_reset();
// Frees the recursion's tables and the registries of downloaded documents;
// the next recursive_retrieve starts a new recursion. Called once at exit.
void recursion_cleanup();
