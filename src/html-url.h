// Link extraction: the links of a saved HTML document, resolved against its base,
// with the byte position and length of each link's raw value in the file, and
// whether a robots meta tag forbids following them.
#ifndef VRELT_HTML_URL_H
#define VRELT_HTML_URL_H

#include <optional>
#include <string>
#include <string_view>

#include "html-parse.h"
#include "link.h"

// The links of the HTML file in document order; empty when it has none or cannot
// be read (then "%s: %s\n" is logged and `*unreadable`, when given, is set).
// base (else the base option) resolves relative links. When nofollow is given
// it receives the robots no-follow flag (it is left alone when the file cannot
// be read).
link_list html_file_links(const std::string& file, std::optional<std::string_view> base,
                          int requisites_only, int* nofollow, bool* unreadable = nullptr);

// The same for a document already in memory; document_name names it in messages.
link_list html_text_links(std::string_view text, const std::string& document_name,
                          std::optional<std::string_view> base, int requisites_only, int* nofollow);

// The links that conversion rewrites in a document in memory: those of
// html_text_links (not only requisites) and, in document order among them,
// the href of every base element, marked is_base_href, its url the base it sets.
link_list html_text_links_to_convert(std::string_view text, const std::string& document_name,
                                     std::optional<std::string_view> base);

// The wanted tag and attribute names, shaped by the followtags and ignoretags
// options; built at the first extraction, freed by the clean-up at exit (after
// which the next extraction builds them anew).
void link_tables_init();
void link_tables_free();

#endif
