// The FTP client's connection record and request bits, shared by its layers
// (transfer pass, per-file retry loop, listings and recursion) and its tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ftp-commands.h"
#include "rbuf.h"

// Flags of a connection.
enum ftp_connection_flag : int {
    // The per-file retry loop sets the request bits of each try itself and
    // closes the control connection after a success.
    OWN_CONNECTION = 1,
    // The server's working directory is already the URL's directory.
    CWD_DONE = 2,
};

// What the next transfer pass does.
enum ftp_request_bit : int {
    DO_LOGIN = 1, // connect, log in, SYST, PWD, TYPE
    DO_CWD = 2,   // change to the URL's directory
    DO_RETR = 4,  // retrieve the URL's file
    DO_LIST = 8,  // retrieve a listing of the current directory
    KEEP_CONTROL_OPEN = 0x10,
    APPEND_ONLY = 0x20, // with alwaysrest: a refused REST ends the pass instead of truncating
};

// The FTP connection of one URL: one control connection serves the URL's
// listing, its files and its subdirectories.
struct ftp_connection {
    int flags = OWN_CONNECTION;
    int cmd = 0;
    read_buffer control; // fd -1 while closed
    int64_t transfer_ms = 0;
    ftp_system_kind server_kind = SYST_UNIX;
    std::optional<std::string> initial_dir; // in Unix form
    // Credentials of the URL, fixed before the first pass.
    std::string user;
    std::string passwd;
    // Set by a pass that opened its local file (or the output document): the
    // retry loop continues and stamps only what its own retrieval wrote.
    bool file_opened = false;
    // Nesting of listings being worked through.
    int depth = 0;
    // The client may descend into directories.
    bool recursive = false;

    ftp_connection() = default;
    ftp_connection(const ftp_connection&) = delete;
    ftp_connection& operator=(const ftp_connection&) = delete;
    // Closes a control connection still open.
    ~ftp_connection();
};

// The longest remote directory the recursion enters: a server inventing
// ever deeper directories must not lead it on without end.
inline constexpr size_t ftp_directory_max = 4096;
