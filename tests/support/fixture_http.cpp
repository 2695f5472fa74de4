/*
 * Plays scripted answers to clients and records what they send. The http_script builders append
 * steps; for an accepted connection the base class calls accepted(), which makes its record slots,
 * and then serve() on a worker thread, which copies a script and runs its steps over a
 * server_stream. Incoming bytes gather in a buffer local to serve(), from which whole requests are
 * cut. Scripts and records are shared between the workers and the test's thread and are touched
 * only under mutex_, while reads, writes and pauses run without it.
 */
#include "fixture_http.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include "fixture_stream.h"

namespace vrelt_test {

namespace {

// The sizes are compared first: a string_view need not end in a null, so strncasecmp must be
// bounded by a length that both sides have.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A '\r' is dropped only at the back, where cutting CRLF text at '\n' leaves it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Header lines of a request text (after the request line, before the empty line).
std::optional<std::string> find_header(std::string_view text, std::string_view name) {
    // Starting at the first line feed skips the request line, so a colon in its URL cannot pass
    // for a header.
    size_t pos = text.find('\n');
    while (pos != std::string_view::npos) {
        size_t start = pos + 1;
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // recorded_request::header() passes the whole request, so the search must stop here or
        // body text could match as a header.
        if (trim(line).empty())
            break;
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequal(trim(line.substr(0, colon)), name))
            return std::string(trim(line.substr(colon + 1)));
        pos = end;
    }
    return std::nullopt;
}

// Length of the first complete request in buf, or 0 when it is not complete yet.
size_t complete_request_length(const std::string& buf) {
    size_t head_end = buf.find("\r\n\r\n");
    size_t sep = 4;
    size_t lf = buf.find("\n\n");
    // The earlier empty line ends the head, so a body that contains the other form does not move
    // the boundary.
    if (lf != std::string::npos && (head_end == std::string::npos || lf < head_end)) {
        head_end = lf;
        sep = 2;
    }
    if (head_end == std::string::npos)
        return 0;
    size_t total = head_end + sep;
    // For "POST / HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc" head_end is 34, total becomes 34 + 4 +
    // 3 = 41, and the request counts as complete once 41 bytes are buffered. Without the header
    // the request ends at the empty line.
    if (auto len = find_header(std::string_view(buf).substr(0, head_end), "Content-Length")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(len->c_str(), &end, 10);
        total += static_cast<size_t>(n);
    }
    // Bytes beyond total belong to the next request. A complete request is at least sep bytes
    // long, so 0 is free to mean "not yet".
    return buf.size() >= total ? total : 0;
}

} // namespace

std::string http_response(int code, std::string_view reason,
                          std::initializer_list<std::string_view> headers, std::string_view body,
                          bool with_length) {
    std::string r = "HTTP/1.0 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
    bool has_length = false;
    for (std::string_view h : headers) {
        r.append(h);
        r.append("\r\n");
        // 15 is the length of "Content-Length:". The colon is part of the comparison, so a longer
        // header name with the same beginning does not count.
        if (h.size() >= 15 && iequal(h.substr(0, 15), "Content-Length:"))
            has_length = true;
    }
    if (with_length && !has_length)
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n";
    r.append(body);
    return r;
}

http_script& http_script::read_request() {
    steps.push_back({http_step::kind::read_request, {}, 0, 0, {}});
    return *this;
}
http_script& http_script::send(std::string bytes) {
    steps.push_back({http_step::kind::send, std::move(bytes), 0, 0, {}});
    return *this;
}
http_script& http_script::send_chunked(std::string_view bytes, int64_t chunk_size, int pause_ms) {
    // A chunk_size of 0 or less sends everything at once. 10 bytes with chunk_size 4 become 4,
    // pause, 4, pause, 2; empty bytes add no step, which also keeps a step of 0 from looping.
    size_t step = chunk_size > 0 ? static_cast<size_t>(chunk_size) : bytes.size();
    for (size_t i = 0; i < bytes.size(); i += step) {
        if (i > 0)
            pause(pause_ms);
        send(std::string(bytes.substr(i, step)));
    }
    return *this;
}
http_script& http_script::pause(int ms) {
    steps.push_back({http_step::kind::pause, {}, ms, 0, {}});
    return *this;
}
http_script& http_script::respond(std::string response) {
    read_request();
    return send(std::move(response));
}
http_script& http_script::reply(std::function<std::string(const std::string&)> fn) {
    steps.push_back({http_step::kind::reply, {}, 0, 0, std::move(fn)});
    return *this;
}
http_script& http_script::hold() {
    steps.push_back({http_step::kind::hold, {}, 0, 0, {}});
    return *this;
}
http_script& http_script::close() {
    steps.push_back({http_step::kind::close, {}, 0, 0, {}});
    return *this;
}
http_script& http_script::close_without_notify() {
    steps.push_back({http_step::kind::close_without_notify, {}, 0, 0, {}});
    return *this;
}
http_script& http_script::send_record_prefix(std::string bytes, int64_t raw_bytes) {
    steps.push_back({http_step::kind::send_record_prefix, std::move(bytes), 0, raw_bytes, {}});
    return *this;
}

std::string recorded_request::request_line() const {
    size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::optional<std::string> recorded_request::header(std::string_view name) const {
    return find_header(text, name);
}

std::string recorded_request::body() const {
    size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos)
        return text.substr(end + 4);
    end = text.find("\n\n");
    return end == std::string::npos ? std::string() : text.substr(end + 2);
}

http_fixture::http_fixture(http_fixture_options options) : options_(options) {
    if (options_.tls)
        tls_server_context(options_.cert); // make the certificates before the first client
    // Must come last: from here on the acceptor thread may call accepted() and serve(), which use
    // the members of this class.
    start(options_.address);
}

http_fixture::~http_fixture() {
    // Joins the workers while the records and the serve() override still exist; the base
    // destructor would be too late for that.
    stop();
}

void http_fixture::add(http_script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
}

std::string http_fixture::url(std::string_view path, std::string_view host) const {
    return std::string(options_.tls ? "https://" : "http://") +
           std::string(host.empty() ? std::string_view(options_.address) : host) + ":" +
           std::to_string(port()) + std::string(path);
}

std::vector<recorded_request> http_fixture::requests() const {
    // Returns a copy, as workers may go on appending after the lock is released.
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> http_fixture::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> http_fixture::server_names() const {
    std::lock_guard lock(mutex_);
    return server_names_;
}

bool http_fixture::wait_for_requests(size_t n, int timeout_ms) const {
    return wait_until(
        [&] {
            // Locked anew for each poll, so workers can record requests between two polls.
            std::lock_guard lock(mutex_);
            return requests_.size() >= n;
        },
        timeout_ms);
}

http_script http_fixture::script_for(int index) {
    std::lock_guard lock(mutex_);
    if (scripts_.empty())
        return http_script().respond(http_response(404, "Not Found"));
    // Copied under the lock, so a later add() cannot disturb a running script. With two scripts,
    // connection 5 gets min(5, 1) = 1, the last one.
    return scripts_[std::min(static_cast<size_t>(index), scripts_.size() - 1)];
}

void http_fixture::accepted(int) {
    // The caller already holds mutex_, so locking it here would deadlock. One slot per connection
    // in both vectors keeps them indexable by connection number.
    received_.emplace_back();
    server_names_.emplace_back();
}

void http_fixture::serve(int index, unique_fd fd) {
    http_script script = script_for(index);
    server_stream stream(std::move(fd), &stop_,
                         options_.tls ? tls_server_context(options_.cert) : nullptr);
    std::string pending; // received, not yet taken as a request
    auto record = [&](size_t from) {
        std::lock_guard lock(mutex_);
        // The slot is looked up under the lock each time, because accepted() may reallocate the
        // vector for a new connection. Only bytes from `from` on are new; earlier ones are already
        // recorded.
        received_[static_cast<size_t>(index)].append(pending, from, std::string::npos);
    };
    // Reads until one complete request is buffered; returns it, or none at end of data.
    auto next_request = [&]() -> std::optional<std::string> {
        for (;;) {
            // The buffer is checked before reading: one read may have brought two requests, and
            // waiting for more bytes then could stall the script.
            if (size_t len = complete_request_length(pending)) {
                std::string req = pending.substr(0, len);
                pending.erase(0, len);
                std::lock_guard lock(mutex_);
                requests_.push_back({index, req});
                return req;
            }
            size_t before = pending.size();
            // End of data and failure are treated alike. A partial request then shows up in
            // received() but not in requests().
            if (stream.read_some(pending) <= 0)
                return std::nullopt;
            record(before);
        }
    };

    // A failed handshake leaves ok false, so no step runs and the connection goes straight to the
    // close below.
    bool ok = stream.handshake();
    if (ok && stream.tls()) {
        std::lock_guard lock(mutex_);
        server_names_[static_cast<size_t>(index)] = stream.server_name();
    }
    bool notify = true;
    for (size_t i = 0; ok && i < script.steps.size(); ++i) {
        const http_step& step = script.steps[i];
        switch (step.what) {
        case http_step::kind::read_request:
            ok = next_request().has_value();
            break;
        case http_step::kind::send:
            ok = stream.write(step.bytes);
            break;
        case http_step::kind::pause:
            ok = sleep_unless_stopped(step.ms, &stop_);
            break;
        case http_step::kind::reply:
            if (auto req = next_request())
                ok = stream.write(step.fn(*req));
            else
                ok = false;
            break;
        case http_step::kind::hold:
            // Bytes read while holding are recorded as received but not cut into requests.
            // Clearing ok afterwards skips any steps that follow.
            for (;;) {
                size_t before = pending.size();
                if (stream.read_some(pending) <= 0)
                    break;
                record(before);
            }
            ok = false;
            break;
        case http_step::kind::close:
            // Moves the index past the end so that the loop stops with ok and notify unchanged.
            i = script.steps.size();
            break;
        case http_step::kind::close_without_notify:
            notify = false;
            i = script.steps.size();
            break;
        case http_step::kind::send_record_prefix:
            ok = stream.write_record_prefix(step.bytes, step.raw_bytes);
            break;
        }
    }
    // Reached after the last step, an early close and a failure alike; only close_without_notify
    // turns notify off.
    stream.close(notify);
}

} // namespace vrelt_test
