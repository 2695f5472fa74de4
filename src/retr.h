// The retrieval driver: the body copy and the other transfer helpers shared by the
// HTTP and FTP clients, the per-document toolkit of their retry loops, the document
// flags, the count of retrievals, the protocol clients' signature and dispatch
// table, and the retrieval of one URL (proxy, dispatch by scheme, redirections),
// of a URL the user gave and of an input file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "status.h"
#include "url.h"

struct read_buffer;

// Document flags: the bit set through which the protocol clients report what
// they found (what a client is asked travels in its request).
enum doc_flag : int {
    DOC_HTML = 0x01,              // the document is HTML
    DOC_RETRIEVED = 0x02,         // a document was received and stored
    DOC_HTML_SUFFIX_ADDED = 0x20, // ".html" was appended to the local file name
};

// Finished retrievals of the run (every call of retrieve_url that reached its normal
// end, whatever its result). A shared output document is truncated only while it is 0.
extern int retrieval_count;

// Results of body_to_file besides 0 (end of data) and a positive last read.
inline constexpr int BODY_READ_ERROR = -1;
inline constexpr int BODY_WRITE_ERROR = -2;

// The most that one read of the body copy asks for, and the size of its one
// static buffer. Far above a few KiB: on a fast connection the system calls per
// read set the cost per byte, and past this size the kernel's copy dominates.
inline constexpr int64_t body_read_size = 128 * 1024;

// Copies a response body into `out`: first what `rbuf` already holds (when it reads
// from `fd`), then what `fd` delivers. `*len` is set to `restval` and grows by every
// byte written, also on failure. With `use_expected`, the copy stops once the byte
// count reaches `expected`, and bytes past it are neither read nor written. One read
// asks for at most body_read_size bytes (and no more than are missing, nor than the
// copy's buffer has room for). With the verbose option the progress display is driven;
// the throttled display draws the end once more with every byte when the last update
// left some unshown. The stream's buffer is written out first; the body then goes past
// it, to the stream's descriptor with write(2) (a stream without one: through stdio). A
// regular file gets large writes, after each update of the throttled display, when the
// copy's buffer fills and at the end, and a termination signal meanwhile writes the
// bytes received before the program ends; anything else gets every read at once. Every
// byte is written when the copy returns. Returns 0 at end of data, the positive count
// of the last read when the expected length was reached, -1 when a read failed (errno
// kept) and -2 when a write failed (errno kept).
int body_to_file(int fd, FILE* out, int64_t* len, int64_t restval, int64_t expected,
                 read_buffer* rbuf, int use_expected);

// A download rate, "%.2f B/s" up to "%.2f GB/s" (units of powers of 1024); with
// `pad`, the fixed-width form "%7.2f ...". A duration of 0 counts as 1 millisecond.
std::string rate_text(int64_t bytes, int64_t msecs, int pad);

// Says, after a failed try, whether another one follows ("Giving up." at the last
// of `tries` tries, else "Retrying."; with `tries` 0 always "Retrying.").
void retry_message(int count, int tries);

// The end of a failed try, shared by every protocol's retry loop so that all of
// them decide alike: prints retry_message's line for try `count` of `tries`
// and returns true when another try follows (`tries` 0: always). Otherwise the
// URL is given up: the non-verbose mode, whose per-try messages are
// verbose-only, then gets one line at LEVEL_TERSE that names the URL and the
// last failure, "TIME LABELURL: FAILURE. Giving up.\n" (`url_text` with its
// password hidden, `failure` without a final period; `url_label` as in
// saved_report), and false is returned.
bool try_failed(int count, int tries, const std::string& url_text, const std::string& failure,
                std::string_view url_label = "URL:");

// Adds to the run's download total; saturates (and sets the overflow flag) instead of
// wrapping, and changes nothing once saturated.
void downloaded_add(uint64_t bytes);

// Whether a quota is set and the total is strictly above it.
bool quota_exceeded();

// Waits before try number `count` (from 1) of a document: never before the first
// try of the run; with waitretry before a retry min(count - 1, waitretry) seconds;
// else wait seconds. Sleeps its full time also when signals interrupt it.
void wait_between_retrievals(int count);

// The sleep that wait_between_retrievals uses (seconds); an empty function restores
// the real one. Tests install a recorder here.
void retr_set_sleeper(std::function<void(int seconds)> sleeper);

// ---------------------------------------------------------------- the per-document toolkit
//
// The pieces that every protocol's retry loop shares: each loop keeps its own
// tries and messages and calls these for the rest.

// The name a document is written under: the output document's name when one is
// set, else `local_file`.
std::string written_name(const std::string& local_file);

// Where a local name comes from. A name derived from a URL (a document, a
// listing, an index page, robots.txt) is under the server's control: a
// symbolic link in its last component is never followed, so that a link
// planted in the tree is neither written through nor replaced. A name the
// user gave (the output document, the log, cookie files) and every directory
// component are the user's own layout and are followed.
enum class name_origin { url, user };

// The size of `name` when it is a regular file, else none. For a name from
// a URL a symbolic link is not followed (and so has no size).
std::optional<int64_t> regular_file_size(const std::string& name,
                                         name_origin origin = name_origin::user);

// The no-clobber rule: true when the noclobber option is on and `local_file`
// exists. Then `notice` (a format with one %s, the name; the protocol's own
// wording) is printed at LEVEL_VERBOSE and the caller retrieves nothing.
bool no_clobber_skips(const std::string& local_file, const char* notice);

// Reports a document that could not be written where it was to go (`written`:
// the local file or the output document), with the errno value `os_error`:
// "\n" (verbose) and "Cannot write to `WRITTEN' (ERROR).\n" (not quiet). The
// run then ends with status 1 (local_write_failure_note).
void write_failure_report(const std::string& written, int os_error);
// Logs "NAME: a symbolic link, never written through\n" (not quiet): a link
// found in the tree at the name of a file to write is left as it is.
void planted_link_report(const std::string& name);

// Reports a continued download that is refused because the local file is
// longer than the whole document the server has: "NAME: The local file is
// longer than the remote file; refusing to continue.\n" (not quiet), then
// "\n" (verbose). The caller leaves the file as it is.
void longer_local_file_report(const std::string& local_file);

// Announces try `count` (from 1) of a document when the verbose option is on:
// "--TIME--  URL\n  MARK => `WRITTEN'\n", where MARK is eight blanks on the
// first try and "(try:%2d)" afterwards; the URL also goes into the title.
void announce_try(const std::string& time, const std::string& url_text, int count,
                  const std::string& written);

// A file of its own beside a target name, for a document or a listing that
// must not take the target's place before it is whole: created exclusively
// (mode 0600) in the target's directory, and known to the termination
// handler, which removes it (temporary_file_create: one at a time). Removed
// when its owner goes, unless it was renamed over the target.
class temporary_file {
  public:
    temporary_file() = default;
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
    ~temporary_file() { remove(); }

    // Makes the file beside `target`, named `prefix` and six random
    // characters: its descriptor, which the caller closes, or -1 with errno
    // set. An earlier file of this object is removed first.
    int create(const std::string& target, std::string_view prefix);
    // A file is made and neither renamed nor removed.
    bool active() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    // Renames the file over `target`, after which it is no longer this
    // object's: 0, or the errno value of the failure (the file stays).
    int rename_over(const std::string& target);
    // Removes the file, when there is one: 0, or the errno value of a failed unlink.
    int remove();

  private:
    std::string name_;
};

// Whether document_destination::open writes `local_file` as a replacement
// (see there): the timestamping option is on, no output document is set,
// the try writes from the start, and a regular file stands at the name (a
// symbolic link is not one).
bool update_replaces(const std::string& local_file, int64_t restart_offset);

// Where one try writes its document: the local file, or the shared output
// document. Closes an own file that is still open when destroyed, and removes
// a replacement that was not committed.
class document_destination {
  public:
    document_destination() = default;
    document_destination(const document_destination&) = delete;
    document_destination& operator=(const document_destination&) = delete;
    ~document_destination();

    // Opens the destination of a try that writes from `restart_offset` on (0:
    // from the start). Without an output document: makes the parent
    // directories of `local_file`, rotates its backups when it is rewritten
    // (backups option, offset 0), and opens it for appending (offset above 0)
    // or truncated. With an output document: its
    // stream; for an offset of 0 before the run's first finished retrieval,
    // one that holds output of this run is put back to where that output
    // began (run_state::output_document_start) and cut there, while a stream
    // that cannot seek is left as it is. Returns RC_OK, or
    // RC_FILE_OPEN_ERROR after printing "NAME: ERROR\n" (the error in os_error()):
    // the name of the file, or of the directory that could not be made (a file
    // in its place stays, and the error is ENOTDIR).
    // `origin` says where `local_file` comes from: for name_origin::url (the
    // default) a symbolic link in its last component fails the open
    // (planted_link_report, error EEXIST; also when continuing), before any
    // backup is rotated. A file whose backups could not be rotated
    // (backups_rotate) is not opened either (error EEXIST).
    // A time-stamping update (update_replaces) never writes over the saved
    // copy: the document goes to a temporary_file beside it, given the old
    // copy's permission bits, which takes the old copy's place only at
    // commit(); until then, and when the try fails or the program is ended
    // by a signal, the old copy stays as it was. A replacement left by an
    // earlier open is removed first.
    status_code open(const std::string& local_file, int64_t restart_offset,
                     name_origin origin = name_origin::url);
    // The stream to write to; null until open succeeded.
    FILE* stream() const { return stream_; }
    // Ends the writing: closes an own file, flushes the output document. False
    // when that failed or when any earlier write to the stream had failed (the
    // error in os_error(); EIO when the earlier failure left no error number).
    // The output document's error flag is cleared for the next document. Does
    // nothing a second time.
    bool close();
    // The document is a replacement not yet committed nor discarded.
    bool replacing() const { return replacement_.active(); }
    // Makes the whole document the local file: closes the stream when it is
    // still open (as close() does), then renames a replacement over the old
    // copy, after the backups are rotated (backups option), but only while a
    // regular file or nothing stands at the name. Otherwise (ELOOP for a
    // symbolic link, EISDIR for a directory, EEXIST for anything else), or
    // when the close or the rename fails, the replacement is removed, the
    // name is left as it is, and false is returned (the error in os_error()).
    bool commit();
    // Removes a replacement that is not to be committed (closed first).
    void discard();
    // The errno value of the last failure of open, close or commit, else 0.
    int os_error() const { return os_error_; }

  private:
    FILE* replacement_open(const std::string& local_file);

    FILE* stream_ = nullptr;
    bool owned_ = false;
    int os_error_ = 0;
    std::string target_; // the name a replacement is committed to
    temporary_file replacement_;
};

// The copy of a document that time-stamping compares with.
struct local_copy {
    std::string name; // the file looked at
    int64_t size = 0;
    time_t mtime = 0;
};
// Which backup time-stamping looks for before the file itself.
enum class backup_lookup {
    none,       // the file alone
    as_named,   // the backup that link conversion makes of the file: NAME.orig
    html_added, // the same for a file whose ".html" the retrieval added: its
                // ".html" replaced by ".orig"
};
// The local copy of `local_file` when it exists: with the backupconverted
// option, the backup that `backup` names when that exists; else the file.
// `local_file` is a name from a URL: a symbolic link is looked at, not followed.
std::optional<local_copy> timestamp_local_copy(const std::string& local_file, backup_lookup backup);
// Whether the remote time stamp is later than the local one, both compared as
// unsigned values of `bits` bits (64, or 32 for stamps read from listings, so
// that an unknown stamp of -1 counts as newer).
bool timestamp_newer(time_t remote, time_t local, int bits);
// Gives a complete download the remote time stamp: the local file, or with an
// output document that document when it is a regular file (a stream gets none).
// The local file's name comes from a URL: a symbolic link there gets the
// time itself, its target never does. The time is set exactly as given.
void timestamp_apply(const std::string& local_file, time_t remote_time);

// The success lines of a saved document: at LEVEL_VERBOSE "TIME (RATE) -
// `WRITTEN' saved [LENGTH/EXPECTED]\n\n" ("[LENGTH]" when the length was not
// known; a body that ran past the length given shows both numbers as they are),
// and at LEVEL_TERSE "TIME LABELURL [...] -> \"WRITTEN\" [COUNT]\n".
struct saved_report {
    std::string time;
    std::string rate;
    std::string written;
    std::string url_text; // password hidden
    int64_t length = 0;
    int64_t expected = -1;               // -1: unknown, "[LENGTH]" alone
    int count = 1;                       // the try that succeeded
    std::string_view url_label = "URL:"; // what precedes the URL in the terse line
};
void report_saved(const saved_report& report);

// Counts a saved document in the run's totals: one file more, `bytes` more
// (see downloaded_add).
void download_count(uint64_t bytes);
// Counts a saved document (download_count) and records `written` in the
// registry of saved files with `mode` (downloaded_file_note).
void download_record(download_mode mode, const std::string& written, uint64_t bytes);

// Why a retrieved file is removed: the deleteafter option, or the recursion's
// accept and reject lists refusing a page fetched only for its links.
enum class removal_reason { delete_after, rejected };

// Removes a retrieved file when this run saved it (the registry of saved files
// knows it): a file that was there before, that no-clobber or time-stamping
// left alone or that a failed retrieval only named is never removed. The debug
// line "Removing file due to --delete-after in WHERE():\n" (for a rejected
// page "recursive rejection criteria" in place of the option), then "Removing
// NAME.\n" ("Removing NAME since it should be rejected.\n") at LEVEL_VERBOSE;
// a failed unlink prints "unlink: ERROR\n" at LEVEL_NOT_QUIET. True when the
// file was removed. Shared by every caller that removes retrieved files.
bool saved_file_remove(const std::string& file, const char* where, removal_reason why);
// saved_file_remove for the deleteafter option.
void delete_after_remove(const std::string& file, const char* where);

// ---------------------------------------------------------------- protocol clients

// What the driver asks of a protocol client for one URL of a chain.
struct retrieval_request {
    // The record connected to: the proxy's record, with the document's record
    // in `proxied`, when a proxy serves the URL. Owned by the driver; valid for
    // the call. The client copies what it changes.
    const url_record* url = nullptr;
    // The referring URL of the document, or none.
    std::optional<std::string> referer;
    // Only the head of the document is wanted (HTTP: HEAD, no body). The spider
    // option asks the same of every document.
    bool head_only = false;
    // The client may recurse into the URL (FTP directories): the recursive
    // option, off for a URL reached by a redirection.
    bool recursive = false;
    // The document is on the origin of its redirection chain (same scheme,
    // host and port as the URL the caller gave): only there are the URL's own
    // credentials and the secrets of the header option sent.
    bool on_chain_origin = true;
    // The document is on the site (scheme, host and port) of a URL the user
    // gave (user_url_note): only there do the login settings apply (HTTP user
    // and password, FTP login and password) and the Authorization and Cookie
    // lines of the header option go, so that a link or a redirection never
    // carries them to another server.
    bool on_user_site = false;
};

// What a protocol client, or retrieve_url, hands back.
struct retrieval_result {
    status_code status = RC_RETRIEVAL_OK;
    // The local file name of the document, or none when there is none.
    std::optional<std::string> local_file;
    // A client: on RC_NEW_LOCATION the location the server gave (as given),
    // else empty. retrieve_url: the final URL of the chain (the text as given
    // without a redirection, else the canonical text of the last location),
    // empty when the call ended before its normal end.
    std::string url;
    // What the retrieval found: DOC_HTML, DOC_RETRIEVED, DOC_HTML_SUFFIX_ADDED.
    int flags = 0;
    // The errno value of a local file failure (RC_FILE_OPEN_ERROR,
    // RC_FILE_WRITE_ERROR), else 0.
    int os_error = 0;
};

// One client signature for every protocol.
using protocol_client = std::function<retrieval_result(const retrieval_request& request)>;

// The clients that retrieve_url dispatches to by the scheme of the record it
// connects to (a table row per scheme names the member: http and https to
// `http`, ftp to `ftp`; every proxied URL is an http record), and the
// registration of a retrieved document for link conversion (`html`: also as
// an HTML document), called once for each canonical URL of the redirection
// chain that led to the document, in request order. The main program installs the real ones; tests
// replace them. An empty member is a scheme nobody serves: calling it aborts.
struct protocol_clients {
    protocol_client http;
    protocol_client ftp;
    // Registers a retrieved document for link conversion; `flags` as the
    // client reported them (DOC_HTML, DOC_HTML_SUFFIX_ADDED).
    std::function<void(const std::string& url, const std::string& file, int flags)> registrar;
};
// The clients in use.
protocol_clients& retrieve_url_clients();
// Makes `clients` the ones in use and the ones that retrieve_url_clients_reset
// puts back.
void retrieve_url_clients_install(protocol_clients clients);
// Puts the installed clients back.
void retrieve_url_clients_reset();

// Says whether the caller already has the document of a URL (a canonical
// text), so that a redirection there need not fetch it again.
using known_document = std::function<bool(const std::string& url)>;

// Retrieves one URL, following redirections. `refurl` is the referring URL
// (empty: the referer option). The result's status is the client's result for
// the last URL of the chain on the normal end, else the driver's error
// (URL errors, RC_PROXY_ERROR, RC_NEW_LOCATION for a location that does not
// parse, RC_UNEXPECTED_RESPONSE for a cycle or too many redirections). On the
// normal end `local_file` is the last record's local file, `url` the final URL
// and `flags` those of the last protocol retrieval; otherwise all are empty.
// The client may recurse into the URL (FTP directories) when the recursive
// option is on and `may_recurse` holds; the recursion follows FTP links
// without. A redirection to a location that `known` (when given) says the
// caller has ends the chain at its normal end without requesting it:
// RC_RETRIEVAL_OK, `url` that location, no local file, no flags, nothing
// registered.
retrieval_result retrieve_url(std::string_view origurl, std::string_view refurl = {},
                              bool may_recurse = true, const known_document& known = {});

// Notes the site (scheme, host and port) of a URL that the user gave (an
// argument, a line of the input file) for the run: the login settings go to
// the documents on the noted sites, links and redirections included, and to
// no other. A text that does not parse notes nothing (its retrieval reports it).
void user_url_note(std::string_view url);

// Retrieves a URL that the user gave (an argument, a line of the input file):
// user_url_note, retrieve_url; with the recursive option, the recursion into the document
// when it is HTML; with the deleteafter option, the removal of its local file
// when this run saved it (delete_after_remove) and no output document took the
// body (`where` names the caller in the debug line of the removal). Returns the
// recursion's result when one ran, else the retrieval's.
status_code retrieve_user_url(const std::string& url, const char* where);

// Retrieves every URL of the input file `file` (a plain list, or with `html` the
// links of an HTML document, but for those in a scheme that no recognised prefix
// names, which are passed over), recursing into HTML documents when recursion is on and
// removing each downloaded file with deleteafter. Every URL of the file is
// noted (user_url_note) before the first is retrieved. The quota stops the loop. `count`
// receives how many URLs were handed to retrieve_url. Returns the result of the last
// of them, RC_QUOTA_EXCEEDED when the quota stopped the loop, RC_FILE_OPEN_ERROR
// when the file could not be read (the reader printed why; count 0),
// RC_RETRIEVAL_OK when it was read and yielded no URL.
status_code retrieve_from_file(const std::string& file, bool html, int* count);
