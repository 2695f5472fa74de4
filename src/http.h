// The HTTP client: the one persistent connection, one HTTP/1.0 exchange, the
// retry loop of one HTTP or HTTPS URL.
#ifndef VRELT_HTTP_H
#define VRELT_HTTP_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "retr.h"
#include "status.h"

struct url_record;
struct ssl_st;

// ---------------------------------------------------------------- persistent connection

// Registers an idle connection for reuse; an other connection registered
// before is closed. `ssl` is the connection's TLS object or null.
void persistent_remember(std::string_view host, uint16_t port, int fd, ssl_st* ssl);
// Whether the registered connection can serve a request to host and port with
// that TLS use (for TLS the host name must be the one the certificate was
// checked for). A registered connection that the peer closed (or that
// holds unrequested bytes) is closed and forgotten.
bool persistent_usable(std::string_view host, uint16_t port, bool is_ssl);
// An idle connection handed over by the registration.
struct persistent_connection {
    int fd;
    ssl_st* ssl; // null without TLS
};
// Hands the registered connection over when persistent_usable says it can
// serve the request; the registration is then empty and the caller owns the
// connection (it may hand it back with persistent_remember).
std::optional<persistent_connection> persistent_take(std::string_view host, uint16_t port,
                                                     bool is_ssl);
// Drops the registration without closing anything.
void persistent_forget();
// Closes the registered connection, if any, and forgets it.
void persistent_close();
// The registered socket, or -1 (for tests).
int persistent_fd();

// ---------------------------------------------------------------- one exchange

// One record per download, owned by the retry loop.
struct http_transfer_info {
    int64_t received = 0;         // length of the local file after the body, offset included
    int64_t expected_length = -1; // length of the whole document; -1 unknown
    int64_t restart_offset = 0;   // in: where to continue; 0 when the answer has no range
    int body_status = -1;         // body copy result: 0, -1, -2, or the last read count
    std::optional<std::string> new_location;
    std::optional<std::string> last_modified_text;
    std::optional<std::string> status_message;
    int http_status = -1;
    int64_t download_ms = 0;
    int os_error = 0; // the errno value behind a failed read or write of the body or file
    bool refuse_truncation = false; // in: the continue option forbids rewriting the file
    // In: the offset is the size of a file the continue option found on disk
    // (not one this download wrote): a 416 without a total then says the file
    // is complete.
    bool offset_from_continue = false;
    // In: the local file whose size restart_offset is (none for an offset of
    // 0 and for the output document). An answer whose document goes to
    // another file (the html suffix added, or not) does not continue it.
    std::optional<std::string> offset_file;
    // Set by the exchange when the html suffix changed the local name to one
    // that must be looked at before a body is read (time-stamping compares
    // with it), or the document goes to another file than offset_file: nothing
    // was read, and the try is made again for the local name as it is now.
    bool local_name_changed = false;

    // Set by the exchange when it opened the local file for writing (the loop
    // continues only files that this download wrote).
    bool local_file_written = false;
    // In: the body goes into the shared output document at the end of what
    // it already holds; an answer without the asked range then fails the try
    // instead of writing the document a second time.
    bool into_output_document = false;
    // In: earlier tries left bytes of this document in the output document
    // (also when this try cannot continue them, as with saveheaders).
    bool output_document_held = false;
    // In: the URL's own credentials (its user and password, completed from
    // .netrc) may be sent: the document is on the origin of its redirection
    // chain.
    bool credentials_allowed = true;
    // In: the httpuser and httppasswd settings may complete them (or stand
    // alone): the document is on the site of a URL the user gave. The
    // Authorization and Cookie lines of the header option need both.
    bool login_settings_allowed = false;
};

// What the retry loop asks of one exchange.
struct exchange_asks {
    bool head_only = false; // send HEAD and read no body
    bool no_cache = false;  // send "Pragma: no-cache"
    // The server may be asked to continue a file; the exchange clears it when
    // an answer says "Accept-Ranges: none".
    bool accept_ranges = true;
};

// Performs one HTTP exchange for the connection record u (the proxy's record
// when u.proxied is set): connect (or reuse), send the request, read and
// judge the head, receive the body. `flags`: what the exchange found
// (DOC_HTML, DOC_RETRIEVED, DOC_HTML_SUFFIX_ADDED). Returns RC_TRANSFER_DONE
// when the answer was taken (a body or none), else the failure.
status_code http_transaction(url_record& u, http_transfer_info& info, exchange_asks& asks,
                             int& flags);

// ---------------------------------------------------------------- retry loop

// Retrieves one HTTP or HTTPS URL (request.url is the proxy's record when its
// proxied member is set), the client of retrieve_url for both schemes. On
// RC_NEW_LOCATION the result's url holds the location as the server gave it.
retrieval_result http_retrieve(const retrieval_request& request);

#endif
