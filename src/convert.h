// Link conversion: the registries of the documents downloaded in this run and
// the rewriting of the links of downloaded HTML pages so that the saved pages
// work locally.
//
// Every registration is ignored unless the convertlinks option is on. The
// registries live until recursion_cleanup (which calls conversion_cleanup).
// Each page is converted once, at the end of the run, from its downloaded
// bytes (a page kept from an earlier run, from its backup): a link to a
// document of the run becomes a relative path to its local file, a relative
// link to anything else becomes a complete URL, and every other byte of the
// page stays as it was. A page that cannot be rewritten keeps its bytes; the
// reason is logged, and the run ends with status 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Records that `url` (a canonical URL text) was saved as `file`. Both maps take
// the new pair; a key that is already present is replaced (the later download
// wins). Called by the retrieval for every canonical URL of a redirection chain.
void download_register(const std::string& url, const std::string& file);
// Records that the document saved as `file` is HTML, so links_convert_all
// converts it, and whether its ".html" was added by the retrieval
// (`html_suffix_added`), which names its backup. A file is held once, in the
// order of its first registration.
void html_download_register(const std::string& url, const std::string& file,
                            bool html_suffix_added = false);
// Forgets everything registered for `file` (the file was removed): links to its
// URLs are then made complete rather than local.
void download_unregister(const std::string& file);

// The name a page is backed up under before its links are converted (the
// backupconverted option): for a page whose ".html" was added by the retrieval
// (mode DOWNLOADED_HTML_EXTENSION), its last four characters become "orig";
// else ".orig" is added. Time-stamping compares with that backup.
std::string backup_name(const std::string& file, int mode);

// What the links of a saved page are read from: what the server sent.
struct page_source {
    std::string file;                // the page, or its backup
    std::string text;                // what that file holds
    std::optional<std::string> page; // the page's own text, when `file` is its backup
};

// Reads the source of the saved page `file` (downloaded from `url`, when
// known). With the backupconverted option, a page that this run did not
// download (time-stamping found it current, or no-clobber kept it) holds an
// earlier run's conversion, whose links name local files, and its backup
// (backup_name) the page as that run downloaded it. The backup is the source
// when it is one: a file that no document of this run holds and of which the
// page reads as a conversion (the same text, only link values rewritten to
// local paths or complete URLs). Otherwise the page itself. None when the
// page cannot be read ("%s: %s\n" logged, not quiet).
std::optional<page_source> page_source_read(const std::string& file,
                                            std::optional<std::string_view> url);

// Converts the links of every registered HTML document, in download order.
// Messages: "Converting %s... " and "nothing to do.\n" / "done.\n" (verbose),
// "Cannot convert links in %s: %s\n" and "Cannot back up %s as %s: %s\n"
// (not quiet). With the backupconverted option a page whose backup could not
// be made keeps its bytes ("Not converting %s: its backup could not be
// made\n"); so does a page whose name no longer holds a regular file ("Not
// converting %s: a symbolic link\n", "...: not a regular file\n"), which is
// never opened. A page left unconverted so, or one that could not be
// rewritten, counts as a local write failure of the run.
void links_convert_all();

// Frees the registries and the set of pages already backed up.
void conversion_cleanup();
