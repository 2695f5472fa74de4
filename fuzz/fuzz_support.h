// Helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include "options.h"

namespace fuzz {

// The default settings with the messages off, set once for the whole run of a
// target.
inline void quiet_defaults_once() {
    static const bool done = [] {
        options_set_defaults();
        options_settable().quiet = 1;
        return true;
    }();
    (void)done;
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A file of this process (in memory where the system has /dev/shm) that
// holds the bytes; the same name is rewritten at each call with the same tag.
inline std::string file_holding(std::string_view bytes, const char* tag) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string name = std::string(dir) + "/vrelt-fuzz-" + tag + "-" + std::to_string(getpid());
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f)
        std::abort();
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
        std::abort();
    return name;
}

inline bool has_control_byte(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// A check that failed: libFuzzer keeps the input that got here.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

} // namespace fuzz
