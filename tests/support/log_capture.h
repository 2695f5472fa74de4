// Sends the program's log into a temporary file while the owner lives. Header
// only: it calls the program's log functions, which the support library does
// not link; tests that include it do.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "log.h"
#include "test_data.h"

namespace vrelt_test {

class log_capture {
  public:
    log_capture() : stream_(std::tmpfile()) { log_open_stream(stream_, false); }
    ~log_capture() { log_close(); }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Everything logged so far.
    std::string text() const { return stream_text(stream_); }
    // What was logged since the last call.
    std::string take() {
        std::string all = text();
        std::string fresh = all.substr(taken_);
        taken_ = all.size();
        return fresh;
    }

  private:
    FILE* stream_;
    size_t taken_ = 0;
};

} // namespace vrelt_test
