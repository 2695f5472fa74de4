// Link conversion: the registries of downloaded documents and the rewriting of
// links in downloaded pages so that they work locally.
#pragma once

#include <string>

// Records that `url` was saved as `file` (only while link conversion is on).
void download_register(const std::string& url, const std::string& file);
// Records that the document saved as `file` is HTML (only while link conversion is on).
void html_download_register(const std::string& url, const std::string& file);
// Converts the links of every registered HTML document.
void links_convert_all();
