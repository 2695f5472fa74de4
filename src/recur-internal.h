// Internals of the recursion that the tests call: the bound on frames past the
// depth limit, robots.txt reading and testing, and the per-site store of
// robots.txt rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "url.h"

// How many levels of frames within frames the walk enters beyond the page
// that the depth limit leaves with its requisites only. A frame set rarely
// nests more than two or three deep, and browsers refuse to show frames nested
// much further; a server that answers every path with a page framing a
// relative URL (or a calendar framing next month) would otherwise lead the
// walk on without end, one new URL at each level.
inline constexpr int frame_nesting_limit = 5;

// How many frame pages past the depth limit the walk enters for one page that
// the limit leaves with its requisites, counted over that page's whole frame
// tree. The nesting bound alone lets a page whose every frame shows a few new
// frames grow by that factor at each level; a frame set with the iframes of
// its frames (players, widgets) rarely reaches a few dozen, and browsers cap
// the frames of one page too. A frame page past this count is still fetched as
// the requisite it is, but not scanned. The count is per page, not per run:
// every page at the limit gets its own frames' requisites.
inline constexpr int frame_pages_limit = 32;

// Forbidden path prefixes from the Disallow lines that apply to this program,
// in file order; empty means everything is allowed.
using robots_rules = std::vector<std::string>;

// Only this much of a robots.txt is read; a line cut there is dropped.
inline constexpr size_t robots_read_limit = 512 * 1024;

// The full agent name compared with User-agent values: the useragent option,
// else "Vrelt/<version>", lower-cased.
std::string robots_agent_name();

// The rules of a robots.txt text. Lines before the first User-agent line apply
// to everybody; a run of consecutive User-agent lines applies when any of them
// names this program ("*", a pattern matched against the full name when it
// holds '/', else against the product name, or a text found in the full name);
// an empty Disallow value drops the rules collected so far. A value is cut at a
// blank followed by '#' or by the end of the line. Debug lines: "Line: %s\n",
// "(chucked out)\n", "(chucking out since it is not applicable for Vrelt)\n".
robots_rules robots_parse_text(std::string_view text);
// The rules of the robots.txt saved as `file` (its first robots_read_limit
// bytes); none, silently, when it cannot be read.
robots_rules robots_parse(const std::string& file);

// Whether the record's escaped request path starts with none of the rules
// (byte-wise, case-sensitive). Debug lines: "Matching %s against: ", "%s " per
// rule, "matched.\n" / "not matched.\n".
bool robots_allows(const url_record& u, const robots_rules& rules);

// The record of the robots.txt (`file`) at the root of the site of the http or
// https URL `url`: scheme, user, password, host and port kept.
url_record robots_url_make(std::string_view url, std::string_view file);

// The rules of the site of `link` (an http or https record): fetched through
// retrieve_url the first time the site is met in the recursion ("Loading
// robots.txt; please ignore errors.\n", verbose), then kept. A failed
// retrieval allows everything on that site.
const robots_rules& robots_rules_for(const url_record& link);
// Forgets every site's rules.
void robots_store_clear();
