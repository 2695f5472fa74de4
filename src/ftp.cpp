#include "ftp.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "connect.h"
#include "ftp-commands.h"
#include "ftp-listing.h"
#include "host.h"
#include "log.h"
#include "netrc.h"
#include "options.h"
#include "run-state.h"
#include "rbuf.h"
#include "url.h"
#include "utils.h"

namespace {

// ---------------------------------------------------------------- the connection record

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
    // Where that pass wrote from (0 when a refused REST made it start over).
    int64_t opened_at = 0;
    // The file's whole size as the last pass's RETR reply announced it, when
    // that pass read from byte 0 (0: none announced). After REST a server
    // announces either the whole size or what is left, so only a pass from
    // the start tells which the file has; and it is fresher than a listing.
    int64_t announced_whole = 0;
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

// ---------------------------------------------------------------- small helpers

void control_close(ftp_connection& con) {
    if (!read_buffer_is_open(con.control))
        return;
    close(con.control.fd);
    log_debug("Closing fd %d\n", con.control.fd);
    read_buffer_close(con.control);
}

ftp_connection::~ftp_connection() {
    control_close(*this);
}

// A failed step: ends the open announcement line, then its message.
void step_failed(const char* format, ...) __attribute__((format(printf, 1, 2)));
void step_failed(const char* format, ...) {
    log_text(LEVEL_VERBOSE, "\n");
    va_list args;
    va_start(args, format);
    log_format_va(LEVEL_NOT_QUIET, format, args);
    va_end(args);
}

// Step announcements and their "done", left out when the command operations
// log every command and reply themselves.
void announce(const char* format, ...) __attribute__((format(printf, 1, 2)));
void announce(const char* format, ...) {
    if (opt.serverresponse)
        return;
    va_list args;
    va_start(args, format);
    log_format_va(LEVEL_VERBOSE, format, args);
    va_end(args);
}

std::string dotted(const std::array<unsigned char, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// The messages of the two failures every command step shares.
status_code command_failed(status_code st, ftp_connection& con) {
    if (st == RC_RESPONSE_ERROR)
        step_failed("Error in server response, closing control connection.\n");
    else
        step_failed("Write failed, closing control connection.\n");
    control_close(con);
    return st;
}

bool is_symlink(const std::string& name) {
    struct stat st;
    return lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The client's own files are never written through a symbolic link found in the tree.
bool refuse_symlink(const std::string& name) {
    if (!is_symlink(name))
        return false;
    planted_link_report(name);
    return true;
}

void mode_set_nofollow(const std::string& name, int mode) {
    if (fchmodat(AT_FDCWD, name.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) != 0)
        log_debug("chmod %s: %s\n", name.c_str(), std::strerror(errno));
}

// An existing file its owner cannot write (a read-only copy of an earlier
// run) gets the owner's write bit and keeps its other bits: a resumed or
// repeated download leaves the mode the user gave the file.
void owner_write_ensure(const std::string& name) {
    struct stat st;
    if (lstat(name.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR))
        mode_set_nofollow(name, static_cast<int>((st.st_mode & 07777) | S_IWUSR));
}

void time_set_nofollow(const std::string& name, time_t t) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        log_format(LEVEL_NOT_QUIET, "utime(%s): %s\n", name.c_str(), std::strerror(errno));
}

mode_t current_umask() {
    mode_t mask = umask(022);
    umask(mask);
    return mask;
}

bool into_output_document() {
    return run.output_document_stream != nullptr;
}

// The TYPE letter of the URL (";type=a"), binary unless it names another.
char transfer_type(const url_record& u) {
    return static_cast<char>(
        std::toupper(static_cast<unsigned char>(u.ftp_type ? u.ftp_type : 'I')));
}

// A size the listing vouches for as the file's own: a link's listed size is
// that of the link, not of the file a RETR of it delivers.
int64_t listed_size(const ftp_file_entry* entry) {
    return entry && entry->type == PLAINFILE && entry->size > 0 ? entry->size : 0;
}

// ---------------------------------------------------------------- the transfer pass

status_code pass_connect(const url_record& u, ftp_connection& con) {
    log_format(LEVEL_VERBOSE, "Connecting to %s:%hu... ", u.host.c_str(), u.port);
    int sock = -1;
    status_code st = connect_to_host(sock, u.host, u.port);
    switch (st) {
    case RC_OK:
        break;
    case RC_HOST_ERROR:
        step_failed("%s: %s\n", u.host.c_str(), resolver_error_text(resolver_last_error()));
        return st;
    case RC_CONNECTION_REFUSED:
        step_failed("Connection to %s:%hu refused.\n", u.host.c_str(), u.port);
        return st;
    case RC_SOCKET_ERROR:
        step_failed("socket: %s\n", std::strerror(errno));
        return st;
    default:
        step_failed("connect: %s\n", std::strerror(errno));
        return RC_CONNECT_ERROR;
    }
    read_buffer_init(con.control, sock);
    log_text(LEVEL_VERBOSE, "connected!\n");
    return RC_OK;
}

status_code pass_login(ftp_connection& con) {
    log_format(LEVEL_VERBOSE, "Logging in as %s ... ", con.user.c_str());
    if (opt.serverresponse)
        log_text(LEVEL_ALWAYS, "\n");
    status_code st = ftp_cmd_login(con.control, con.user, con.passwd);
    switch (st) {
    case RC_FTP_OK:
        announce("Logged in!\n");
        return RC_OK;
    case RC_LOGIN_INCORRECT:
        step_failed("Login incorrect.\n");
        break;
    case RC_LOGIN_REFUSED:
        step_failed("The server refuses login.\n");
        break;
    case RC_SERVER_ERROR:
        step_failed("Error in server greeting.\n");
        break;
    default:
        return command_failed(st, con);
    }
    control_close(con);
    return st;
}

// "[ANON.PUB]" becomes "/ANON/PUB": the rest of the client thinks in Unix paths.
void vms_directory_to_unix(std::string& dir) {
    size_t open = dir.find('[');
    size_t close = open == std::string::npos ? open : dir.find(']', open);
    if (close == std::string::npos) {
        log_debug("Initial VMS directory not in the form [...]!\n");
        return;
    }
    log_debug("Preprocessing the initial VMS directory\n");
    log_debug("  old = '%s'\n", dir.c_str());
    std::string unix_form = "/" + dir.substr(open + 1, close - open - 1);
    std::replace(unix_form.begin(), unix_form.end(), '.', '/');
    dir = unix_form;
    log_debug("  new = '%s'\n\n", dir.c_str());
}

status_code pass_system_and_directory(const url_record& u, ftp_connection& con) {
    announce("==> SYST ... ");
    status_code st = ftp_cmd_syst(con.control, con.server_kind);
    if (st == RC_SERVER_ERROR)
        step_failed("Server error, can't determine system type.\n");
    else if (st != RC_FTP_OK)
        return command_failed(st, con);
    announce("done.    ");

    announce("==> PWD ... ");
    st = ftp_cmd_pwd(con.control, con.initial_dir);
    if (st == RC_SERVER_ERROR) {
        step_failed("Error in server response, closing control connection.\n");
        control_close(con);
        return st;
    }
    if (st != RC_FTP_OK)
        return command_failed(st, con);
    if (con.server_kind == SYST_VMS && con.initial_dir)
        vms_directory_to_unix(*con.initial_dir);
    announce("done.\n");

    const char type = transfer_type(u);
    announce("==> TYPE %c ... ", type);
    st = ftp_cmd_type(con.control, type);
    if (st == RC_UNKNOWN_TYPE) {
        step_failed("Unknown type `%c', closing control connection.\n", type);
        control_close(con);
        return st;
    }
    if (st != RC_FTP_OK)
        return command_failed(st, con);
    announce("done.  ");
    return RC_OK;
}

// The CWD argument: relative directories are taken from the login directory,
// and a VMS server gets its own bracket syntax.
std::string cwd_target(const url_record& u, const ftp_connection& con) {
    std::string target = u.dir;
    if (target[0] != '/' && con.initial_dir) {
        const std::string& initial = *con.initial_dir;
        target = initial + (initial.size() == 1 ? "" : "/") + u.dir;
        log_debug("Prepended initial PWD to relative path:\n");
        log_debug("  old: '%s'\n  new: '%s'\n", u.dir.c_str(), target.c_str());
    }
    // A VMS target that does not start with '/' (a login directory not in
    // bracket form) is sent as it is.
    if (con.server_kind == SYST_VMS && target[0] == '/') {
        std::string vms = target;
        vms[0] = '[';
        std::replace(vms.begin() + 1, vms.end(), '/', '.');
        vms += ']';
        log_debug("Changed file name to VMS syntax:\n");
        log_debug("  Unix: '%s'\n  VMS: '%s'\n", target.c_str(), vms.c_str());
        target = vms;
    }
    return target;
}

status_code pass_cwd(const url_record& u, ftp_connection& con) {
    if (u.dir.empty()) {
        log_text(LEVEL_VERBOSE, "==> CWD not needed.\n");
        return RC_OK;
    }
    log_debug("changing working directory\n");
    std::string target = cwd_target(u, con);
    announce("==> CWD %s ... ", target.c_str());
    status_code st = ftp_cmd_cwd(con.control, target);
    if (st == RC_NO_SUCH_FILE) {
        step_failed("No such directory `%s'.\n\n", u.dir.c_str());
        control_close(con);
        return st;
    }
    if (st != RC_FTP_OK)
        return command_failed(st, con);
    announce("done.\n");
    return RC_OK;
}

// The data ports of one pass, closed when the pass ends.
struct data_ports {
    int sock = -1;
    bool passive = false;
    ~data_ports() { data_ports_close(sock); }
    void close() {
        data_ports_close(sock);
        sock = -1;
    }
};

// Passive mode: the data connection goes to the control connection's own
// peer with the port the reply names, so a reply cannot steer the client to
// another host. False when PORT should be tried instead.
status_code pass_passive(const url_record& u, ftp_connection& con, data_ports& data,
                         bool& fallback) {
    fallback = false;
    announce("==> PASV ... ");
    ftp_pasv_address address{};
    status_code st = ftp_cmd_pasv(con.control, address);
    if (st == RC_PASV_REFUSED || st == RC_BAD_PASV_REPLY) {
        step_failed(st == RC_PASV_REFUSED ? "Cannot initiate PASV transfer.\n"
                                          : "Cannot parse PASV response.\n");
        fallback = true;
        return st;
    }
    if (st != RC_FTP_OK)
        return command_failed(st, con);
    std::optional<std::array<unsigned char, 4>> peer = socket_peer_address(con.control.fd);
    if (!peer) {
        step_failed("%s: %s\n", u.host.c_str(), std::strerror(errno));
        control_close(con);
        return RC_HOST_ERROR;
    }
    const std::string host = dotted(*peer);
    const uint16_t port = static_cast<uint16_t>(address[4] * 256 + address[5]);
    log_debug("Will try connecting to %s:%hu.\n", host.c_str(), port);
    st = connect_to_host(data.sock, host, port);
    switch (st) {
    case RC_OK:
        data.passive = true;
        announce("done.    ");
        return RC_OK;
    case RC_HOST_ERROR:
        step_failed("%s: %s\n", host.c_str(), resolver_error_text(resolver_last_error()));
        break;
    case RC_SOCKET_ERROR:
        step_failed("socket: %s\n", std::strerror(errno));
        break;
    case RC_CONNECTION_REFUSED:
        step_failed("Connection to %s:%hu refused.\n", host.c_str(), port);
        break;
    default:
        step_failed("connect: %s\n", std::strerror(errno));
        st = RC_CONNECT_ERROR;
    }
    control_close(con);
    data.close();
    return st;
}

status_code pass_active(const url_record& u, ftp_connection& con, data_ports& data) {
    announce("==> PORT ... ");
    status_code st = ftp_cmd_port(con.control);
    switch (st) {
    case RC_FTP_OK:
        announce("done.    ");
        return RC_OK;
    case RC_HOST_ERROR:
        step_failed("%s: %s\n", u.host.c_str(), resolver_error_text(resolver_last_error()));
        break;
    case RC_SOCKET_ERROR:
        step_failed("socket: %s\n", std::strerror(errno));
        break;
    case RC_LOCAL_ADDRESS_ERROR:
    case RC_BIND_ERROR:
    case RC_LISTEN_ERROR:
        step_failed("Bind error (%s).\n", std::strerror(errno));
        data.close();
        return st;
    case RC_PORT_REJECTED:
        step_failed("Invalid PORT.\n");
        break;
    default:
        data.close();
        return command_failed(st, con);
    }
    control_close(con);
    data.close();
    return st;
}

status_code pass_data_connection(const url_record& u, ftp_connection& con, data_ports& data) {
    if (opt.passiveftp > 0) {
        bool fallback = false;
        status_code st = pass_passive(u, con, data, fallback);
        if (!fallback)
            return st;
    }
    return pass_active(u, con, data);
}

status_code pass_rest(const url_record& u, ftp_connection& con, data_ports& data,
                      int64_t& restval) {
    announce("==> REST %lld ... ", static_cast<long long>(restval));
    status_code st = ftp_cmd_rest(con.control, restval);
    if (st == RC_REST_FAILED) {
        if (opt.alwaysrest && (con.cmd & APPEND_ONLY)) {
            log_format(LEVEL_NOT_QUIET, "\nREST failed; will not truncate `%s'.\n",
                       u.local->c_str());
            control_close(con);
            data.close();
            return RC_CANNOT_CONTINUE;
        }
        log_text(LEVEL_VERBOSE, "\nREST failed, starting from scratch.\n");
        restval = 0;
        return RC_OK;
    }
    if (st != RC_FTP_OK) {
        data.close();
        return command_failed(st, con);
    }
    announce("done.    ");
    return RC_OK;
}

// RETR or LIST, up to the preliminary reply; `expected` gets the announced size.
status_code pass_transfer_command(const url_record& u, ftp_connection& con, data_ports& data,
                                  int64_t restval, int64_t& expected) {
    status_code st;
    if (con.cmd & DO_RETR) {
        if (opt.verbose && !opt.serverresponse) {
            if (restval)
                log_text(LEVEL_VERBOSE, "\n");
            log_format(LEVEL_VERBOSE, "==> RETR %s ... ", u.file.c_str());
        }
        st = ftp_cmd_retr(con.control, u.file);
        if (st == RC_NO_SUCH_FILE) {
            step_failed("No such file `%s'.\n\n", u.file.c_str());
            data.close();
            return st;
        }
    } else {
        announce("==> LIST ... ");
        st = ftp_cmd_list(con.control, std::nullopt);
        if (st == RC_NO_SUCH_FILE) {
            step_failed("No such file or directory `%s'.\n\n", ".");
            data.close();
            return st;
        }
    }
    if (st != RC_FTP_OK) {
        data.close();
        return command_failed(st, con);
    }
    announce("done.\n");
    expected = ftp_reply_size(last_reply_line);
    return RC_OK;
}

// The listing file: created anew, never the output document, never through
// a symbolic link. Null on failure (reported; errno set).
FILE* listing_file_open(const std::string& name) {
    if (parent_directories_make(name) != 0)
        return nullptr;
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!out) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        log_format(LEVEL_NOT_QUIET, "%s: %s\n", name.c_str(), std::strerror(err));
        errno = err;
    }
    return out;
}

// Where the data goes: the listing file, or the document's destination (the
// retry loop's, which commits a replacement once the file is whole).
struct pass_output {
    document_destination& document;
    FILE* listing = nullptr;
    FILE* stream() const { return listing ? listing : document.stream(); }
    // Closes (or flushes); the errno of a failure, else 0.
    int finish() {
        if (listing) {
            FILE* f = listing;
            listing = nullptr;
            return std::fclose(f) == 0 ? 0 : errno;
        }
        return document.close() ? 0 : document.os_error();
    }
    ~pass_output() {
        if (listing)
            std::fclose(listing);
    }
};

// Opens where the data goes: 0, or the errno value of a failure, which has
// been reported as "NAME: ERROR\n".
int pass_output_open(const url_record& u, ftp_connection& con, int64_t restval, pass_output& out) {
    const std::string& local = *u.local;
    const bool own_file = (con.cmd & DO_LIST) || !into_output_document();
    if (own_file) {
        if (refuse_symlink(local))
            return EEXIST;
        // An existing read-only copy must still be rewritable; a replacement
        // leaves the old copy as it is.
        const bool replaced = !(con.cmd & DO_LIST) && update_replaces(local, restval);
        if (!replaced)
            owner_write_ensure(local);
    }
    if (con.cmd & DO_LIST) {
        out.listing = listing_file_open(local);
        return out.listing ? 0 : errno;
    }
    return out.document.open(local, restval) == RC_OK ? 0 : out.document.os_error();
}

void length_line(int64_t len, int64_t restval, int64_t expected) {
    if (len) {
        log_format(LEVEL_VERBOSE, "Length: %s", number_legible(len).c_str());
        if (restval)
            log_format(LEVEL_VERBOSE, " [%s to go]", number_legible(len - restval).c_str());
        log_text(LEVEL_VERBOSE, "\n");
    } else if (expected) {
        log_format(LEVEL_VERBOSE, "Length: %s", number_legible(expected).c_str());
        if (restval)
            log_format(LEVEL_VERBOSE, " [%s to go]", number_legible(expected - restval).c_str());
        log_text(LEVEL_VERBOSE, " (unauthoritative)\n");
    }
}

void listing_echo(const std::string& name) {
    FILE* in = std::fopen(name.c_str(), "rb");
    if (!in) {
        log_format(LEVEL_ALWAYS, "%s: %s\n", name.c_str(), std::strerror(errno));
        return;
    }
    while (std::optional<std::string> line = line_read(in))
        log_format(LEVEL_ALWAYS, "%s\n", line->c_str());
    std::fclose(in);
}

// The data transfer and the final reply; the data connection is open.
status_code pass_transfer(const url_record& u, ftp_connection& con, data_ports& data, int64_t& len,
                          int64_t restval, int64_t expected, document_destination& document) {
    if (!data.passive) {
        int sock = -1;
        if (data_port_accept(sock, con.control.fd) != RC_ACCEPT_OK) {
            log_format(LEVEL_NOT_QUIET, "accept: %s\n", std::strerror(errno));
            return RC_ACCEPT_ERROR;
        }
        data.sock = sock;
    }
    pass_output out{document};
    if (int error = pass_output_open(u, con, restval, out); error != 0) {
        // The document fails as an HTTP document that cannot be written does.
        write_failure_report((con.cmd & DO_LIST) ? *u.local : written_name(*u.local), error);
        control_close(con);
        data.close();
        return RC_FILE_OPEN_ERROR;
    }
    con.file_opened = true;
    con.opened_at = restval;
    length_line(len, restval, expected);
    if (len)
        expected = len;

    timer clock = timer_new();
    int res = body_to_file(data.sock, out.stream(), &len, restval, expected, &con.control, 0);
    int read_errno = errno;
    con.transfer_ms = timer_elapsed_ms(clock);
    const std::string now = time_text();
    const std::string rate = rate_text(len - restval, con.transfer_ms, 0);
    data.close();

    int write_errno = out.finish();
    if (res == BODY_WRITE_ERROR && write_errno == 0)
        write_errno = read_errno ? read_errno : EIO;
    if (write_errno) {
        // The output document, when it took the body, is what failed.
        const std::string failed = out.listing ? *u.local : written_name(*u.local);
        step_failed("%s: %s, closing control connection.\n", failed.c_str(),
                    std::strerror(write_errno));
        local_write_failure_note();
        control_close(con);
        return RC_FILE_WRITE_ERROR;
    }
    const bool read_failed = res == BODY_READ_ERROR;
    if (read_failed) {
        log_format(LEVEL_NOT_QUIET, "%s (%s) - Data connection: %s; ", now.c_str(), rate.c_str(),
                   std::strerror(read_errno));
        if (opt.serverresponse)
            log_text(LEVEL_ALWAYS, "\n");
    }

    std::string reply;
    status_code st = ftp_read_reply(con.control, reply);
    read_buffer_discard(con.control);
    if (st != RC_FTP_OK || reply[0] != '2') {
        if (!read_failed)
            log_format(LEVEL_NOT_QUIET, "%s (%s) - ", now.c_str(), rate.c_str());
        if (st != RC_FTP_OK) {
            log_text(LEVEL_NOT_QUIET, "Control connection closed.\n");
            control_close(con);
        } else {
            log_text(LEVEL_NOT_QUIET, "Data transfer aborted.\n");
        }
        return RC_TRANSFER_INCOMPLETE;
    }
    if (read_failed)
        return RC_TRANSFER_INCOMPLETE;
    // A server that takes a REST past the end of its file sends nothing and
    // announces the whole size: the file to be continued is the longer one.
    if ((con.cmd & DO_RETR) && opt.alwaysrest && restval > 0 && len == restval && expected > 0 &&
        expected < restval) {
        longer_local_file_report(*u.local);
        return RC_CANNOT_CONTINUE;
    }
    // A binary file shorter than the size announced for it was cut off, even
    // when the server says it is done: the next try continues it. In ASCII
    // mode line ends change the count, so there the size proves nothing.
    const int64_t whole = con.announced_whole ? con.announced_whole : expected;
    if ((con.cmd & DO_RETR) && transfer_type(u) == 'I' && whole > 0 && len < whole) {
        log_format(LEVEL_NOT_QUIET, "%s (%s) - Transfer ended short: %s of %s bytes.\n",
                   now.c_str(), rate.c_str(), number_legible(len).c_str(),
                   number_legible(whole).c_str());
        return RC_TRANSFER_INCOMPLETE;
    }
    return RC_TRANSFER_DONE;
}

// One pass over the control connection, as con.cmd asks: RC_TRANSFER_DONE
// when it ran to its end, else the failure of the step that failed. `len` is
// the file's full length when known (else 0) and receives the bytes in the
// local file after a transfer. A file goes through `document`, which the
// caller commits once the file is whole.
status_code ftp_run_commands(const url_record& u, int64_t& len, int64_t restval,
                             ftp_connection& con, document_destination& document) {
    const int cmd = con.cmd;
    assert(u.local && "u->local != NULL");
    assert(!((cmd & DO_LIST) && (cmd & DO_RETR)));
    assert((cmd & (DO_LIST | DO_CWD | DO_RETR | DO_LOGIN)) != 0);
    con.transfer_ms = 0;
    con.file_opened = false;
    con.announced_whole = 0;
    status_code st;

    if (cmd & DO_LOGIN) {
        if ((st = pass_connect(u, con)) != RC_OK || (st = pass_login(con)) != RC_OK ||
            (st = pass_system_and_directory(u, con)) != RC_OK)
            return st;
    }
    if (cmd & DO_CWD) {
        if ((st = pass_cwd(u, con)) != RC_OK)
            return st;
    } else {
        log_text(LEVEL_VERBOSE, "==> CWD not required.\n");
    }
    if (!(cmd & (DO_RETR | DO_LIST)))
        return RC_TRANSFER_DONE;

    data_ports data;
    if ((st = pass_data_connection(u, con, data)) != RC_OK)
        return st;
    if (restval && (cmd & DO_RETR) && (st = pass_rest(u, con, data, restval)) != RC_OK)
        return st;
    int64_t expected = 0;
    if ((st = pass_transfer_command(u, con, data, restval, expected)) != RC_OK)
        return st;
    if ((cmd & DO_RETR) && !restval)
        con.announced_whole = expected;
    if (len && restval && expected && expected == len - restval) {
        // The server announced only the bytes still to come.
        log_debug("Lying FTP server found, adjusting.\n");
        expected = len;
    }
    st = pass_transfer(u, con, data, len, restval, expected, document);
    if (st != RC_TRANSFER_DONE)
        return st;
    if (!(cmd & KEEP_CONTROL_OPEN))
        control_close(con);
    if (opt.serverresponse && (cmd & DO_LIST))
        listing_echo(*u.local);
    return RC_TRANSFER_DONE;
}

// ---------------------------------------------------------------- the per-file retry loop

enum class try_verdict { success, retry, give_up };

// What went wrong in a pass worth another try, for the line of a file that
// is given up.
std::string pass_failure(status_code st, const url_record& u, int64_t len) {
    switch (st) {
    case RC_TRANSFER_INCOMPLETE:
        return "Transfer ended at byte " + std::to_string(len);
    case RC_SOCKET_ERROR:
    case RC_CONNECT_ERROR:
        return "Connection to " + u.host + ":" + std::to_string(u.port) + " failed";
    case RC_LOCAL_ADDRESS_ERROR:
    case RC_BIND_ERROR:
    case RC_LISTEN_ERROR:
    case RC_ACCEPT_ERROR:
        return "Data connection failed";
    case RC_LOGIN_REFUSED:
        return "Login refused";
    case RC_PORT_REJECTED:
        return "Data port refused";
    case RC_UNKNOWN_TYPE:
        return "Transfer type refused";
    case RC_RESPONSE_ERROR:
        return "Invalid server response";
    case RC_SERVER_ERROR:
        return "Server error";
    case RC_WRITE_FAILED:
        return "Failed writing a command";
    default:
        return "Error " + std::to_string(static_cast<int>(st));
    }
}

// `whole_size`: the file's size as the listing or the server's announcement
// gave it, 0 when unknown.
try_verdict judge_pass(status_code st, int64_t whole_size, int64_t len) {
    switch (st) {
    case RC_TRANSFER_DONE:
        return try_verdict::success;
    case RC_TRANSFER_INCOMPLETE:
        // Only a known size makes a transfer whose end was not confirmed
        // whole; VMS listings give every file the size 0.
        return whole_size > 0 && len == whole_size ? try_verdict::success : try_verdict::retry;
    case RC_SOCKET_ERROR:
    case RC_CONNECT_ERROR:
    case RC_LOCAL_ADDRESS_ERROR:
    case RC_BIND_ERROR:
    case RC_LISTEN_ERROR:
    case RC_ACCEPT_ERROR:
    case RC_LOGIN_REFUSED:
    case RC_PORT_REJECTED:
    case RC_UNKNOWN_TYPE:
    case RC_RESPONSE_ERROR:
    case RC_SERVER_ERROR:
    case RC_WRITE_FAILED:
        return try_verdict::retry;
    default:
        return try_verdict::give_up;
    }
}

struct loop_result {
    status_code status = RC_RETRIEVAL_OK;
    bool wrote = false; // this call transferred the file (or listing) completely
};

void request_bits(ftp_connection& con) {
    const bool closed = !read_buffer_is_open(con.control);
    if (con.flags & OWN_CONNECTION) {
        con.cmd = DO_RETR | KEEP_CONTROL_OPEN | (closed ? DO_LOGIN | DO_CWD : 0);
        return;
    }
    con.cmd = (con.cmd & ~(DO_LOGIN | DO_CWD)) | (closed ? DO_LOGIN : 0) |
              ((con.flags & CWD_DONE) ? 0 : DO_CWD);
}

// Retrieves one file (or, with DO_LIST, one listing) with retries.
loop_result ftp_loop_internal(url_record& u, const ftp_file_entry* entry, ftp_connection& con) {
    if (!u.local)
        u.local = local_file_name(u);
    if (no_clobber_skips(*u.local, "File `%s' already there, not retrieving.\n"))
        return {};
    const bool listing = con.cmd & DO_LIST;
    // A listing always goes to its own file.
    const bool shared_output = !listing && into_output_document();
    const std::string written = listing ? *u.local : written_name(*u.local);
    if (con.flags & OWN_CONNECTION)
        con.flags = OWN_CONNECTION;
    const int keep_open = con.cmd & KEEP_CONTROL_OPEN;
    const std::string url_text = url_string(u, true);

    bool wrote_any = false;      // a pass of this call opened the destination
    int64_t bytes_in_output = 0; // this file's bytes in the output document
    int64_t held_before_run = 0; // bytes a continued file held before this run
    // The file's whole size, from the listing or from an announcement of a
    // try from byte 0: a try after REST is complete only when it reaches it.
    int64_t whole_size = listed_size(entry);
    int64_t len = 0, restval = 0;
    std::string now, rate;
    int count = 0;
    document_destination document;
    for (;;) {
        ++count;
        wait_between_retrievals(count);
        request_bits(con);
        // Only what this retrieval wrote is continued (or, with alwaysrest,
        // the local file the user asked to continue); a listing never is.
        restval = 0;
        if (!listing) {
            if (shared_output)
                restval = wrote_any ? bytes_in_output : 0;
            else if (wrote_any || opt.alwaysrest)
                restval = regular_file_size(*u.local).value_or(0);
        }
        con.cmd &= ~APPEND_ONLY;
        if (opt.alwaysrest && restval > 0)
            con.cmd |= APPEND_ONLY;
        now = time_text();
        announce_try(now, url_text, count, written);
        if (opt.alwaysrest && whole_size > 0 && restval > whole_size) {
            longer_local_file_report(written);
            return {RC_CANNOT_CONTINUE, false};
        }

        len = whole_size;
        status_code st = ftp_run_commands(u, len, restval, con, document);
        if (con.announced_whole)
            whole_size = con.announced_whole;
        // A replacement of the saved copy is no part of the file to continue:
        // until it is whole the old copy is the local file.
        if (con.file_opened && !document.replacing()) {
            if (con.opened_at == 0)
                held_before_run = 0;
            else if (!wrote_any)
                held_before_run = con.opened_at;
            wrote_any = true;
            bytes_in_output = len;
        }
        now = time_text();
        rate = rate_text(len - restval, con.transfer_ms, 0);
        if (read_buffer_is_open(con.control))
            con.flags |= CWD_DONE;
        else
            con.flags &= ~CWD_DONE;

        try_verdict verdict = judge_pass(st, whole_size, len);
        if (verdict == try_verdict::success) {
            if (document.commit())
                break;
            write_failure_report(written, document.os_error());
            return {RC_FILE_WRITE_ERROR, false};
        }
        document.discard();
        if (verdict == try_verdict::give_up)
            return {st, false};
        if (!try_failed(count, opt.tries, url_text, pass_failure(st, u, len), "URL: ")) {
            if (con.flags & OWN_CONNECTION)
                control_close(con);
            return {RC_TRIES_EXHAUSTED, false};
        }
    }

    if (written != "-")
        downloaded_file_note(DOWNLOADED_NORMALLY, written);
    if (con.flags & OWN_CONNECTION)
        control_close(con);
    saved_report report;
    report.time = now;
    report.rate = rate;
    report.written = written;
    report.url_text = url_text;
    report.length = len;
    report.count = count;
    report.url_label = "URL: ";
    report_saved(report);
    if (!listing || !opt.removelisting)
        download_count(static_cast<uint64_t>(std::max<int64_t>(len - held_before_run, 0)));
    // With an output document the body is not a file of this retrieval's own.
    if (!listing && opt.deleteafter && !shared_output)
        delete_after_remove(written, "ftp_loop_internal");
    con.cmd = (con.cmd & ~KEEP_CONTROL_OPEN) | keep_open;
    return {RC_RETRIEVAL_OK, true};
}

// ---------------------------------------------------------------- listings, globbing, recursion

enum class glob_action { match, all, one };

// The file of a listing that is not kept: one of its own beside where
// `listing_name` would be, so that a .listing of the user's is neither
// written nor removed. RC_OK, or RC_FILE_OPEN_ERROR after the failure was
// reported as for a listing that cannot be written.
status_code listing_temporary_make(const std::string& listing_name, temporary_file& file) {
    if (parent_directories_make(listing_name) != 0) {
        write_failure_report(listing_name, errno);
        return RC_FILE_OPEN_ERROR;
    }
    const int fd = file.create(listing_name, ".listing-");
    if (fd < 0) {
        const int error = errno;
        log_format(LEVEL_NOT_QUIET, "%s: %s\n", listing_name.c_str(), std::strerror(error));
        write_failure_report(listing_name, error);
        return RC_FILE_OPEN_ERROR;
    }
    close(fd);
    return RC_OK;
}

status_code ftp_fetch_listing(url_record& u, ftp_connection& con, ftp_entry_list& entries) {
    const std::optional<std::string> kept_local = u.local;
    con.flags &= ~OWN_CONNECTION;
    con.cmd = (con.cmd | DO_LIST | KEEP_CONTROL_OPEN) & ~DO_RETR;

    url_record listing_url = u;
    listing_url.file = ".listing";
    const std::string listing_name = local_file_name(listing_url);
    // A kept listing is .listing itself, and so is one under no-clobber,
    // which never writes over an earlier one but parses it again.
    temporary_file temporary;
    if (opt.removelisting && !opt.noclobber) {
        if (status_code made = listing_temporary_make(listing_name, temporary); made != RC_OK) {
            con.cmd &= ~DO_LIST;
            return made;
        }
    }
    const std::string name = temporary.active() ? temporary.name() : listing_name;
    u.local = name;
    log_debug("Using `%s' as listing tmp file.\n", name.c_str());
    loop_result r = ftp_loop_internal(u, nullptr, con);
    u.local = kept_local;

    entries.clear();
    if (r.status == RC_RETRIEVAL_OK)
        entries = listing_parse(name, con.server_kind);
    // Only a listing this fetch wrote is removed: with no-clobber an earlier
    // one was parsed again and stays. An own file the listing never filled
    // goes with `temporary`.
    if (opt.removelisting && r.wrote) {
        const int error =
            temporary.active() ? temporary.remove() : (unlink(name.c_str()) == 0 ? 0 : errno);
        if (error == 0)
            log_format(LEVEL_VERBOSE, "Removed `%s'.\n", name.c_str());
        else
            log_format(LEVEL_NOT_QUIET, "unlink: %s\n", std::strerror(error));
    }
    con.cmd &= ~DO_LIST;
    return r.status;
}

status_code ftp_fetch_matching(url_record& u, ftp_connection& con, glob_action action);

// The time-stamp decision for a plain file whose local copy exists.
bool timestamp_wants(const ftp_file_entry& e, const std::string& local, ftp_system_kind kind) {
    std::optional<local_copy> copy = timestamp_local_copy(local, backup_lookup::none);
    if (!copy)
        return true;
    // A size the listing did not show is no size to compare: the time alone
    // decides, or every run would fetch the file again.
    const bool size_known = (kind == SYST_UNIX || kind == SYST_WINDOWS_NT) && e.size_known;
    const bool same_size = !size_known || e.size == copy->size;
    const bool newer = e.tstamp == -1 || e.tstamp > copy->mtime;
    if (newer && same_size) {
        log_format(LEVEL_VERBOSE, "Remote file is newer than local file `%s' -- retrieving.\n\n",
                   local.c_str());
    } else if (!same_size) {
        log_format(LEVEL_VERBOSE, "The sizes do not match (local %lld) -- retrieving.\n\n",
                   static_cast<long long>(copy->size));
    } else {
        log_format(LEVEL_VERBOSE, "Remote file no newer than local file `%s' -- not retrieving.\n",
                   local.c_str());
        return false;
    }
    return true;
}

// Gives a file this entry's retrieval wrote completely the listing's time and mode.
void entry_stamp(const ftp_file_entry& e, const std::string& local, bool wrote, bool skipped_link) {
    const bool shared_output = into_output_document();
    if (!skipped_link && e.tstamp != -1 && wrote) {
        if (!shared_output)
            time_set_nofollow(local, e.tstamp);
        else if (run.output_document_is_file && opt.outputdocument)
            time_set_nofollow(*opt.outputdocument, e.tstamp);
    } else if (e.tstamp == -1) {
        log_format(LEVEL_NOT_QUIET, "%s: corrupt time-stamp.\n", local.c_str());
    }
    if (e.type == PLAINFILE && wrote && e.perms && !shared_output) {
        static const mode_t mask = current_umask();
        mode_set_nofollow(local, e.perms & 0777 & ~static_cast<int>(mask));
    } else {
        log_debug("Unrecognized permissions for %s.\n", local.c_str());
    }
}

status_code ftp_descend_directories(url_record& u, const ftp_entry_list& entries,
                                    ftp_connection& con) {
    for (const ftp_file_entry& e : entries) {
        if (quota_exceeded())
            break;
        if (e.type != DIRECTORY)
            continue;
        const std::string old_dir = u.dir;
        const std::string new_dir =
            (old_dir.empty() || old_dir == "/") ? old_dir + e.name : old_dir + "/" + e.name;
        log_debug("Composing new CWD relative to the initial directory.\n");
        log_debug("  odir = '%s'\n  f->name = '%s'\n  u->dir = '%s'\n\n", old_dir.c_str(),
                  e.name.c_str(), new_dir.c_str());
        if (new_dir.size() > ftp_directory_max) {
            log_format(LEVEL_VERBOSE, "Not descending to `%s' as its name is too long.\n",
                       new_dir.c_str());
            continue;
        }
        if (!directory_acceptable(new_dir)) {
            log_format(LEVEL_VERBOSE, "Not descending to `%s' as it is excluded/not-included.\n",
                       new_dir.c_str());
            continue;
        }
        u.dir = new_dir;
        con.flags &= ~CWD_DONE;
        ftp_fetch_matching(u, con, glob_action::all);
        u.dir = old_dir;
    }
    return quota_exceeded() ? RC_QUOTA_EXCEEDED : RC_RETRIEVAL_OK;
}

// Says that the files of the directory of `u` after one that could not be
// written are not retrieved (its subdirectories still are).
void directory_unfinished_report(const url_record& u) {
    url_record directory = u;
    directory.file.clear();
    log_format(LEVEL_NOT_QUIET,
               "Not retrieving the remaining files of `%s': a file could not be written.\n",
               url_string(directory, true).c_str());
}

status_code ftp_fetch_entries(url_record& u, const ftp_entry_list& entries, ftp_connection& con) {
    assert(!entries.empty() && "f != NULL");
    ++con.depth;
    con.flags &= ~OWN_CONNECTION;
    con.cmd = (con.cmd & ~DO_LIST) | DO_RETR | KEEP_CONTROL_OPEN;
    status_code result = RC_RETRIEVAL_OK;
    for (const ftp_file_entry& e : entries) {
        if (quota_exceeded()) {
            --con.depth;
            return RC_QUOTA_EXCEEDED;
        }
        const std::string kept_file = u.file;
        const std::optional<std::string> kept_local = u.local;
        u.file = e.name;
        u.local = local_file_name(u);
        const std::string local = *u.local;
        bool wanted = true;
        if (opt.timestamping && e.type == PLAINFILE)
            wanted = timestamp_wants(e, local, con.server_kind);

        loop_result r;
        bool skipped_link = false;
        switch (e.type) {
        case PLAINFILE:
            if (wanted) {
                r = ftp_loop_internal(u, &e, con);
                result = r.status;
            } else {
                r.wrote = false;
            }
            break;
        case SYMLINK:
            if (opt.retrsymlinks) {
                r = ftp_loop_internal(u, &e, con);
                result = r.status;
            } else {
                skipped_link = true;
                r.wrote = false;
                log_format(LEVEL_NOT_QUIET, "Symlinks not supported, skipping symlink `%s'.\n",
                           local.c_str());
            }
            break;
        case DIRECTORY:
            r.wrote = false;
            if (!con.recursive)
                log_format(LEVEL_NOT_QUIET, "Skipping directory `%s'.\n", e.name.c_str());
            break;
        default:
            r.wrote = false;
            log_format(LEVEL_NOT_QUIET, "%s: unknown/unsupported file type.\n", e.name.c_str());
        }
        if (r.status == RC_RETRIEVAL_OK && e.type != DIRECTORY)
            entry_stamp(e, local, r.wrote, skipped_link);
        u.file = kept_file;
        u.local = kept_local;
        if (result == RC_HOST_ERROR)
            break;
        if (result == RC_FILE_WRITE_ERROR) {
            // A full disk fails every file that follows; the user learns
            // which directory the mirror is missing files of.
            directory_unfinished_report(u);
            break;
        }
    }
    if (con.recursive) {
        if (opt.reclevel == -1 || con.depth < opt.reclevel)
            result = ftp_descend_directories(u, entries, con);
        else
            log_debug("Will not retrieve dirs since depth is %d (max %d).\n", con.depth,
                      opt.reclevel);
    }
    --con.depth;
    return result;
}

// Fetches the listing and the entries the action keeps. Returns the
// listing's failure; else, for a plain file name, the status of that file's
// retrieval; else RC_QUOTA_EXCEEDED or RC_RETRIEVAL_OK.
status_code ftp_fetch_matching(url_record& u, ftp_connection& con, glob_action action) {
    con.cmd |= KEEP_CONTROL_OPEN;
    ftp_entry_list entries;
    status_code st = ftp_fetch_listing(u, con, entries);
    if (st != RC_RETRIEVAL_OK)
        return st;
    if (!opt.accept.empty() || !opt.reject.empty()) {
        std::erase_if(entries, [](const ftp_file_entry& e) {
            if (e.type == DIRECTORY || file_name_acceptable(e.name))
                return false;
            log_format(LEVEL_VERBOSE, "Rejecting `%s'.\n", e.name.c_str());
            return true;
        });
    }
    if (!u.file.empty() && action != glob_action::all) {
        std::erase_if(entries, [&](const ftp_file_entry& e) {
            return fnmatch(u.file.c_str(), e.name.c_str(), 0) != 0;
        });
    }
    const bool one_named_file = action == glob_action::one && !u.file.empty();
    status_code fetched = RC_RETRIEVAL_OK;
    if (!entries.empty()) {
        fetched = ftp_fetch_entries(u, entries, con);
    } else if (action == glob_action::match) {
        // Like a missing file: the URL names nothing that was retrieved.
        log_format(LEVEL_NOT_QUIET, "No matches on pattern `%s'.\n", u.file.c_str());
        return RC_NO_SUCH_FILE;
    } else if (u.file.empty()) {
        // An empty directory (or one whose files were all rejected) is done:
        // there is no file of its own to request, and a RETR needs a name.
    } else {
        con.flags |= OWN_CONNECTION;
        return ftp_loop_internal(u, nullptr, con).status;
    }
    if (quota_exceeded())
        return RC_QUOTA_EXCEEDED;
    return one_named_file ? fetched : RC_RETRIEVAL_OK;
}

// ---------------------------------------------------------------- the entry point

bool url_is_sendable(const url_record& u) {
    return ftp_text_is_sendable(u.dir) && ftp_text_is_sendable(u.file) &&
           (!u.user || ftp_text_is_sendable(*u.user)) &&
           (!u.passwd || ftp_text_is_sendable(*u.passwd));
}

// The URL's credentials, completed from .netrc; the login and passwd options
// only on the site of a URL the user gave, anonymous elsewhere, so that a link
// or a redirection never carries them to another server.
void credentials_fix(const url_record& u, bool on_user_site, ftp_connection& con) {
    std::optional<std::string> user = u.user, passwd = u.passwd;
    netrc_lookup(u.host, user, passwd, 1);
    static const option_record defaults;
    if (!user)
        user = on_user_site ? opt.login : defaults.login;
    if (!passwd)
        passwd = on_user_site ? opt.passwd : defaults.passwd;
    assert(user && passwd && "user && passwd");
    con.user = *user;
    con.passwd = *passwd;
}

status_code directory_index(url_record& u, ftp_connection& con, retrieval_result& result) {
    ftp_entry_list entries;
    status_code st = ftp_fetch_listing(u, con, entries);
    if (st != RC_RETRIEVAL_OK || !opt.htmlify)
        return st;
    // The document's local name, as for a file; the page itself goes to the
    // output document when there is one.
    const std::string local_name = u.local ? *u.local : local_file_name(u);
    const std::string name = opt.outputdocument ? *opt.outputdocument : local_name;
    st = listing_write_html_index(name, u, entries);
    if (st == RC_FTP_OK) {
        result.local_file = local_name;
        if (opt.verbose) {
            if (!opt.outputdocument) {
                struct stat sb;
                long long size =
                    stat(name.c_str(), &sb) == 0 ? static_cast<long long>(sb.st_size) : -1;
                log_format(LEVEL_NOT_QUIET, "Wrote HTML-ized index to `%s' [%lld].\n", name.c_str(),
                           size);
            } else {
                log_format(LEVEL_NOT_QUIET, "Wrote HTML-ized index to `%s'.\n", name.c_str());
            }
        }
    }
    return st;
}

} // namespace

retrieval_result ftp_retrieve(const retrieval_request& request) {
    retrieval_result result;
    url_record u = *request.url;
    ftp_connection con;
    credentials_fix(u, request.on_user_site, con);
    // A CR or LF would end a command early and let the URL send a command of
    // its own choosing (ftp://h/a%0D%0ADELE%20b): nothing of it is sent.
    if (!url_is_sendable(u) || !ftp_text_is_sendable(con.user) ||
        !ftp_text_is_sendable(con.passwd)) {
        log_format(LEVEL_NOT_QUIET,
                   "%s: CR, LF or NUL in the URL cannot be sent to an FTP server.\n",
                   url_string(u, true).c_str());
        result.status = RC_UNEXPECTED_RESPONSE;
        return result;
    }
    con.recursive = request.recursive;

    status_code st;
    if (u.file.empty() && !request.recursive) {
        st = directory_index(u, con, result);
    } else if ((opt.glob && has_wildcards(u.file)) || request.recursive || opt.timestamping) {
        const bool pattern = opt.glob && has_wildcards(u.file);
        st = ftp_fetch_matching(u, con, pattern ? glob_action::match : glob_action::one);
        if (st == RC_QUOTA_EXCEEDED)
            st = RC_RETRIEVAL_OK;
        if (!pattern && !u.file.empty())
            result.local_file = local_file_name(u);
    } else {
        st = ftp_loop_internal(u, nullptr, con).status;
        result.local_file = u.local;
    }
    if (st == RC_FTP_OK)
        st = RC_RETRIEVAL_OK;
    if (st == RC_RETRIEVAL_OK)
        result.flags |= DOC_RETRIEVED;
    result.status = st;
    return result;
}
