// Internals of the HTTP client exported for its tests: the request builder
// and the response head reader, both usable without a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "headers.h"
#include "rbuf.h"

struct url_record;

// ---------------------------------------------------------------- the request builder

// Everything a request carries; the texts are final (no escaping is done).
struct http_request_fields {
    std::string_view method = "GET";
    std::string target;                 // the path, or the full URL to a proxy
    std::string user_agent;             // the User-Agent value
    std::string host;                   // the Host value without its port
    std::string port_text;              // ":PORT", empty for the scheme's default
    bool keep_alive = false;            // "Connection: Keep-Alive"
    std::optional<std::string> referer; // the Referer value
    // Whole lines, each ending with CR LF, as their builders made them.
    std::optional<std::string> cookie_lines;
    std::optional<std::string> authorization;
    std::optional<std::string> proxy_authorization;
    int64_t restart_offset = 0; // above 0: "Range: bytes=N-"
    bool no_cache = false;      // "Pragma: no-cache"
    std::string extra_lines;    // the header option's lines, each ending with CR LF
};

// The request bytes: request line, User-Agent, Host, Accept, then the
// optional lines in the order of the fields, and the empty line.
std::string http_request_build(const http_request_fields& fields);

// The request as the debug log shows it: the values of the credential lines
// (Authorization, Proxy-Authorization) written "<password>".
std::string request_for_log(const std::string& request);

// ---------------------------------------------------------------- the head reader

// What an answer's head said, as far as the client uses it.
struct response_head {
    int status = -1; // -1: no status line
    // The reason of the status line ("(no description)" when empty), or
    // "No data received" / "Malformed status line" when there was none.
    std::optional<std::string> status_message;
    int64_t content_length = -1; // -1 unknown (or ignored with ignorelength)
    std::optional<std::string> content_type;
    std::optional<std::string> location;
    std::optional<std::string> last_modified;
    std::optional<std::string> challenge; // WWW-Authenticate
    bool challenge_known = false;         // the program can answer the challenge kept
    content_range_value range;
    bool ranges_none = false;      // "Accept-Ranges: none"
    int keep_alive_seen = 0;       // a Keep-Alive header
    int connection_keep_alive = 0; // "Connection: Keep-Alive"
    std::string saved_head;        // every line with '\n' (saveheaders)
    int os_error = 0;              // the error of a failed read (EMSGSIZE for a head too long)
};

// What the reader looks for besides the fixed headers.
struct head_reading {
    bool may_resend = false;      // a reused connection: a close before the answer may be retried
    bool want_challenge = false;  // take WWW-Authenticate
    bool want_ranges = false;     // look for "Accept-Ranges: none"
    bool want_keep_alive = false; // take Keep-Alive and Connection
    url_record* cookie_doc = nullptr; // store Set-Cookie for this document (null: cookies off)
};

enum class head_outcome {
    complete,             // the head ended (also when there was no status line)
    closed_before_answer, // may_resend, and the peer closed before the first byte
    end_of_file,          // the data ended inside the head
    read_error,           // a read failed or the head is too long (os_error)
};

// Reads one response head out of `rb` into `head`. With the verbose option
// prints the status line (not with debug) and with serverresponse every
// further line ("\n%d %s", the line number and the line); Set-Cookie lines
// are handed to the cookie store while reading.
head_outcome response_head_read(read_buffer& rb, const head_reading& how, response_head& head);
