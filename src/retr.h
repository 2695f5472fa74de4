// The retrieval driver: the body copy and the other transfer helpers shared by the
// HTTP and FTP clients, the document flags, the count of retrievals, and the
// retrieval of one URL (proxy, dispatch by scheme, redirections) and of an input file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "status.h"

struct read_buffer;
struct url_record;

// Document flags: the bit set through which the protocol clients report what they
// fetched and the retry loops steer the HTTP exchange.
enum doc_flag : int {
    DOC_HTML = 0x01,              // the document is HTML
    DOC_RETRIEVED = 0x02,         // a document was received and stored
    DOC_HEAD_ONLY = 0x04,         // send HEAD and read no body
    DOC_NO_CACHE = 0x08,          // send "Pragma: no-cache"
    DOC_ACCEPT_RANGES = 0x10,     // the server may be asked to continue a file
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
// count reaches `expected`, and bytes past it are neither read nor written. One
// read asks for at most body_read_size bytes (and no more than are missing). With the
// verbose option the progress display is driven. Returns 0 at end of data, the
// positive count of the last read when the expected length was reached, -1 when a
// read failed (errno kept) and -2 when the stream took fewer bytes than given.
int body_to_file(int fd, FILE* out, int64_t* len, int64_t restval, int64_t expected,
                 read_buffer* rbuf, int use_expected);

// A download rate, "%.2f B/s" up to "%.2f GB/s" (units of powers of 1024); with
// `pad`, the fixed-width form "%7.2f ...". A duration of 0 counts as 1 millisecond.
std::string rate_text(int64_t bytes, int64_t msecs, int pad);

// Says, after a failed try, whether another one follows ("Giving up." at the last
// of `tries` tries, else "Retrying."; with `tries` 0 always "Retrying.").
void retry_message(int count, int tries);

// Adds to the run's download total; saturates (and sets the overflow flag) instead of
// wrapping, and changes nothing once saturated.
void downloaded_add(uint64_t bytes);

// 1 when a quota is set and the total is strictly above it, else 0.
int quota_exceeded();

// Waits before try number `count` (from 1) of a document: never before the first
// try of the run; with waitretry before a retry min(count - 1, waitretry) seconds;
// else wait seconds. Sleeps its full time also when signals interrupt it.
void wait_between_retrievals(int count);

// The sleep that wait_between_retrievals uses (seconds); an empty function restores
// the real one. Tests install a recorder here.
void retr_set_sleeper(std::function<void(int seconds)> sleeper);

// The protocol entry points that retrieve_url dispatches to: the HTTP retry loop
// (which returns RC_NEW_LOCATION with the location in `newloc` on a redirection)
// and the FTP driver, and the registration of a retrieved document for link
// conversion (`html`: also as an HTML document). They start as the real ones;
// tests replace them.
struct protocol_clients {
    std::function<status_code(url_record& u, std::string& newloc, int* dt)> http;
    std::function<status_code(url_record& u, int* dt)> ftp;
    std::function<void(const std::string& url, const std::string& file, bool html)> registrar;
};
protocol_clients& retrieve_url_clients();
// Puts the real clients back.
void retrieve_url_clients_reset();

// Retrieves one URL, following redirections. `file` receives the local file name
// (empty when there is none), `newloc` the final URL (the text as given when no
// redirection happened, else the canonical text of the last location); both are
// cleared on entry and filled only on the normal end. `refurl` is the referring URL
// (empty: the referer option); `dt` receives the document flags of the last
// protocol retrieval. Any of the three pointers may be null.
status_code retrieve_url(std::string_view origurl, std::string* file, std::string* newloc,
                         std::string_view refurl, int* dt);

// Retrieves every URL of the input file `file` (a plain list, or with `html` the
// links of an HTML document), recursing into HTML documents when recursion is on and
// removing each downloaded file with deleteafter. The quota stops the loop. `count`
// receives how many URLs were handed to retrieve_url. Returns the result of the last
// of them, RC_QUOTA_EXCEEDED when the quota stopped the loop, RC_RETRIEVAL_OK when
// the file yielded no URL.
status_code retrieve_from_file(const std::string& file, bool html, int* count);
