// Fuzz target for what an FTP server controls: the three listing parsers, the
// reply reader, the announced size and the PASV parser.
//
// The first byte chooses the parser; the rest is the server's text. Besides
// running under the sanitizers it checks the promises the client relies on:
// no entry name can leave the directory or break a command line, sizes are
// never negative, and a reply line stays within its bound.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp-commands.h"
#include "fuzz_support.h"
#include "ftp-listing-internal.h"
#include "ftp-listing.h"
#include "options.h"
#include "rbuf.h"

namespace {

void check_entries(const ftp_entry_list& entries) {
    for (const ftp_file_entry& e : entries) {
        if (e.name.empty() || e.name == "." || e.name == ".." ||
            e.name.find_first_of(std::string_view("/\0\r\n", 4)) != std::string::npos)
            std::abort();
        if (e.perms < 0 || e.perms > 0777)
            std::abort();
        // A size the listing does not show plainly is unknown (0), never negative.
        if (e.size < 0)
            std::abort();
        if (e.type != SYMLINK && e.linkto)
            std::abort();
    }
}

ftp_entry_list parse(std::string_view text, int which) {
    std::string copy(text);
    FILE* stream = copy.empty() ? std::tmpfile() : fmemopen(copy.data(), copy.size(), "rb");
    if (!stream)
        return {};
    ftp_entry_list entries;
    switch (which) {
    case 0:
        entries = listing_parse_unix(stream, false, 1'700'000'000);
        break;
    case 1:
        entries = listing_parse_unix(stream, true, 1'700'000'000);
        break;
    case 2:
        entries = listing_parse_winnt(stream);
        break;
    default:
        entries = listing_parse_vms(stream);
    }
    std::fclose(stream);
    return entries;
}

// The reply reader over a memory file standing in for the control socket.
void read_replies(std::string_view text) {
    int fd = memfd_create("reply", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return;
    }
    read_buffer rb;
    read_buffer_init(rb, fd);
    std::string line;
    while (ftp_read_reply(rb, line) == RC_FTP_OK) {
        if (line.size() > ftp_reply_line_max || line.size() < 4)
            std::abort();
        (void)ftp_reply_size(line);
        ftp_pasv_address address{};
        (void)ftp_pasv_parse(line, address);
        (void)ftp_system_classify(line);
        std::optional<std::string> dir = ftp_pwd_directory(line);
        if (dir && (dir->empty() || !ftp_text_is_sendable(*dir)))
            std::abort();
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialised = [] {
        fuzz::quiet_defaults_once();
        options_settable().verbose = 0;
        setenv("TZ", "UTC", 1);
        return true;
    }();
    (void)initialised;
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    int which = data[0] % 8;
    if (which < 4) {
        check_entries(parse(text, which));
    } else if (which == 4) {
        read_replies(text);
    } else {
        if (ftp_reply_size(text) < 0)
            std::abort();
        ftp_pasv_address address{};
        (void)ftp_pasv_parse(text, address);
    }
    return 0;
}
