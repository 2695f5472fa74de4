// The listing parsers on an open stream with the current time given, and the
// HTML page as a text, for the tests and the fuzz target.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "ftp-listing.h"

// `now` fixes the current year and month for Unix dates without a year.
ftp_entry_list listing_parse_unix(FILE* stream, bool implicit_perms, time_t now);
ftp_entry_list listing_parse_winnt(FILE* stream);
ftp_entry_list listing_parse_vms(FILE* stream);

// The whole HTML index page.
std::string listing_html_index(const url_record& u, const ftp_entry_list& entries);
