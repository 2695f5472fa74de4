// FTP directory listings: the parsers that turn a saved LIST reply (the
// ".listing" file) into entries, for the Unix long form (also used for
// Macintosh, imitating Windows NT and unknown servers), the Windows NT (DOS)
// form and the VMS form; and the HTML index page of a parsed listing.
//
// The parsers never hand out an entry whose name could leave the directory
// or break a command line: names that are empty, ".", "..", or hold '/', NUL,
// CR or LF are skipped with a verbose line, as are lines over
// listing_line_max bytes. Malformed lines are skipped one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ftp-commands.h"
#include "status.h"

struct url_record;

enum ftp_file_type {
    PLAINFILE = 0,
    DIRECTORY = 1,
    SYMLINK = 2,
    UNKNOWN = 3,
};

struct ftp_file_entry {
    ftp_file_type type = UNKNOWN;
    std::string name;                  // as listed, suffix marks and VMS versions removed
    int64_t size = 0;                  // bytes; 0 (unknown) for directories, VMS entries and when
                                       // the listing shows no plain number
    bool size_known = false;           // the listing wrote the size as a plain number
    time_t tstamp = -1;                // local-time modification time; -1 when none could be built
    int perms = 0;                     // the nine rwx bits
    std::optional<std::string> linkto; // target of a symbolic link
};

// The entries of one listing, in listing order.
using ftp_entry_list = std::vector<ftp_file_entry>;

inline constexpr size_t listing_line_max = 64 * 1024;

// Parses the listing file with the parser the server's kind chooses (Windows
// NT: the NT parser when the file starts with a digit, else the Unix parser
// with implicit permissions). A file that cannot be opened (it is opened
// without following a symbolic link) is reported with "%s: %s\n" and gives
// no entries.
ftp_entry_list listing_parse(const std::string& file, ftp_system_kind kind);

// Permission bits from an "rwxrwxrwx" text ("s" counts as "x"; shorter than 9: 0).
int mode_from_rwx(std::string_view text);
// Permission bits from a VMS protection text such as "RWED,RE,R" (owner, group, world).
int mode_from_vms_protection(std::string_view text);
// Removes one LF at the end, then one CR, and turns tabs into blanks; the new length.
size_t listing_line_tidy(std::string& line);

// Writes the HTML index of a directory's entries: into the open output
// document when there is one (flushed and left open), else into the named file,
// created or emptied without following a symbolic link. Names, link targets,
// the directory and the host are HTML-quoted, and the addresses %-encoded; no
// password is written. RC_FTP_OK; RC_FILE_OPEN_ERROR when the file cannot be
// created, RC_FILE_WRITE_ERROR when writing or closing it fails (both
// reported with "%s: %s\n", and the run then ends with status 1).
status_code listing_write_html_index(const std::string& file, const url_record& u,
                                     const ftp_entry_list& entries);
