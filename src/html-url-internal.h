// Internals of link extraction exported for its tests: the extraction's
// closure and the scanner callback with its helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "html-parse.h"
#include "html-url.h"
#include "link.h"

// The state of one extraction, handed to the tag scanner as its closure.
struct link_scan {
    std::string_view text;                    // the document's contents
    std::optional<std::string> document_base; // set by the document's base tag
    link_list links;                          // the links found so far, in document order
    std::optional<std::string> parent_base;   // the caller's base URL, else the base option
    std::string document_name;                // the local file name (for messages)
    int requisites_only = 0;                  // only what the page needs to be shown
    int nofollow = 0;                         // a robots meta tag forbids following
    bool base_hrefs = false;                  // record the href of each base element too
};

// The scanner callback; closure is the link_scan.
void tag_links_collect(const html_tag& tag, void* closure);

// The index of the tag name in the table of link-bearing tags (ignoring case), or -1.
int known_tag_index(std::string_view name);

// The value of the tag's first attribute of that name (ignoring case), with its
// index in the tag's attributes when index is given; none when absent or
// written without a value.
std::optional<std::string_view> tag_attribute_value(const html_tag& tag, std::string_view name,
                                                    int* index = nullptr);

// Resolves the link text held by the tag's attribute attribute_index and appends it
// to scan.links; returns the new record, or null when the link was dropped.
link_position* link_list_append(link_scan& scan, std::string_view link_text, const html_tag& tag,
                                int attribute_index);
