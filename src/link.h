// One link found in a document or read from a plain list of URLs, and the
// list in which links travel from the extraction to the recursion, the
// retrieval of an input file and link conversion.
#ifndef VRELT_LINK_H
#define VRELT_LINK_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What link conversion does with a link.
enum link_conversion {
    CONVERT_NONE = 0,     // leave the link unchanged
    CONVERT_TO_LOCAL = 1, // point it to local_file, as a relative path
    CONVERT_TO_URL = 2,   // write the complete url
};

struct link_position {
    std::string url;                       // the link's absolute URL
    std::optional<std::string> local_file; // local file the link is to point to
    bool is_relative = false;              // the link text had no scheme and did not begin with '/'
    bool is_absolute = false;              // the link text began with a scheme prefix
    bool is_frame = false;                 // the src of a frame or iframe: a page shown in this one
    link_conversion conversion = CONVERT_NONE;
    int64_t position = 0; // byte offset of the attribute's raw value in the file
    int64_t length = 0;   // length of the raw value, its quotes included
    // The link's bytes stand inside a larger value (a meta refresh URL): conversion
    // writes the new link in their place without quotes.
    bool write_unquoted = false;
    // The link text was empty or only a fragment: it names the document it
    // resolves against (the page itself unless a base element names another).
    bool is_same_document = false;
    // The href of a base element: it names no document to fetch; conversion
    // points it at the page itself, from whose file every converted path is
    // computed.
    bool is_base_href = false;
};

// Links in document (or file) order.
using link_list = std::vector<link_position>;

#endif
