// The main program: configuration, set-up, the retrieval of every URL
// argument and of the input file, the summary, and the clean-up.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "convert.h"
#include "cookies.h"
#include "ftp.h"
#include "host.h"
#include "html-url.h"
#include "http.h"
#include "init.h"
#include "log.h"
#include "main.h"
#include "netrc.h"
#include "options.h"
#include "os2/process.h"
#include "os2/title.h"
#include "recur.h"
#include "retr.h"
#include "run-state.h"
#include "status.h"
#include "url.h"
#include "utils.h"

namespace {

const char* const system_string = "os2_emx";

// The pointer belongs to exec_name and is good until that string is next assigned.
const char* name() {
    return exec_name.c_str();
}

// One command-line option and what it does.
enum option_kind {
    OPT_SET,       // option_set(key, value) with the fixed value
    OPT_ARGUMENT,  // option_set(key, argument)
    OPT_APPEND,    // the log file, opened for appending
    OPT_WAITRETRY, // the retry wait, given on the command line
    OPT_EXECUTE,   // a startup-file line
    OPT_NO,        // a group of -n letters
    OPT_HELP,
    OPT_VERSION,
};

// A row of the option table. `value` is filled in for OPT_SET alone; the kinds with an argument
// take their text from the command line. `key` is null where option_set is not called with a fixed
// key: help, version, execute and the -n group.
struct command_line_option {
    const char* long_name;
    char short_name; // 0 when there is none
    option_kind kind;
    const char* key;
    const char* value;
};

// command_line_parse builds the code of a long-only option from the row's position here, at run
// time, so rows may be added or compiled out freely. A row with a short letter also needs that
// letter in short_options, or the short form is rejected.
const command_line_option command_line_options[] = {
    {"background", 'b', OPT_SET, "background", "on"},
    {"backup-converted", 'K', OPT_SET, "backupconverted", "on"},
    {"continue", 'c', OPT_SET, "continue", "on"},
    {"convert-links", 'k', OPT_SET, "convertlinks", "on"},
    {"debug", 'd', OPT_SET, "debug", "on"},
    {"delete-after", 0, OPT_SET, "deleteafter", "on"},
    {"dont-remove-listing", 0, OPT_SET, "removelisting", "off"},
    {"follow-ftp", 0, OPT_SET, "followftp", "on"},
    {"force-directories", 'x', OPT_SET, "dirstruct", "on"},
    {"force-hier", 0, OPT_SET, "dirstruct", "on"},
    {"force-html", 'F', OPT_SET, "forcehtml", "on"},
    {"help", 'h', OPT_HELP, nullptr, nullptr},
    {"html-extension", 'E', OPT_SET, "htmlextension", "on"},
    {"ignore-length", 0, OPT_SET, "ignorelength", "on"},
    {"mirror", 'm', OPT_SET, "mirror", "on"},
#ifdef VRELT_HAVE_SSL
    {"no-check-certificate", 0, OPT_SET, "checkcertificate", "off"},
#endif
    {"no-clobber", 0, OPT_SET, "noclobber", "on"},
    {"no-directories", 0, OPT_SET, "dirstruct", "off"},
    {"no-host-directories", 0, OPT_SET, "addhostdir", "off"},
    {"no-host-lookup", 0, OPT_SET, "simplehostcheck", "on"},
    {"no-http-keep-alive", 0, OPT_SET, "httpkeepalive", "off"},
    {"no-parent", 0, OPT_SET, "noparent", "on"},
    {"non-verbose", 0, OPT_SET, "verbose", "off"},
#ifdef VRELT_HAVE_PARSEFILE
    {"parse-files", 0, OPT_SET, "parsefile", "on"},
#endif
    {"passive-ftp", 0, OPT_SET, "passiveftp", "on"},
    {"page-requisites", 'p', OPT_SET, "pagerequisites", "on"},
    {"quiet", 'q', OPT_SET, "quiet", "on"},
    {"recursive", 'r', OPT_SET, "recursive", "on"},
    {"relative", 'L', OPT_SET, "relativeonly", "on"},
    {"retr-symlinks", 0, OPT_SET, "retrsymlinks", "on"},
    {"save-headers", 's', OPT_SET, "saveheaders", "on"},
    {"server-response", 'S', OPT_SET, "serverresponse", "on"},
    {"span-hosts", 'H', OPT_SET, "spanhosts", "on"},
    {"spider", 0, OPT_SET, "spider", "on"},
    {"timestamping", 'N', OPT_SET, "timestamping", "on"},
    {"verbose", 'v', OPT_SET, "verbose", "on"},
    {"version", 'V', OPT_VERSION, nullptr, nullptr},

    {"accept", 'A', OPT_ARGUMENT, "accept", nullptr},
    {"append-output", 'a', OPT_APPEND, "logfile", nullptr},
    {"backups", 0, OPT_ARGUMENT, "backups", nullptr},
    {"base", 'B', OPT_ARGUMENT, "base", nullptr},
    {"bind-address", 0, OPT_ARGUMENT, "bindaddress", nullptr},
    {"cache", 'C', OPT_ARGUMENT, "cache", nullptr},
    {"cookies", 0, OPT_ARGUMENT, "cookies", nullptr},
    {"cut-dirs", 0, OPT_ARGUMENT, "cutdirs", nullptr},
    {"directory-prefix", 'P', OPT_ARGUMENT, "dirprefix", nullptr},
    {"domains", 'D', OPT_ARGUMENT, "domains", nullptr},
    {"dot-style", 0, OPT_ARGUMENT, "dotstyle", nullptr},
    {"execute", 'e', OPT_EXECUTE, nullptr, nullptr},
    {"exclude-directories", 'X', OPT_ARGUMENT, "excludedirectories", nullptr},
    {"exclude-domains", 0, OPT_ARGUMENT, "excludedomains", nullptr},
    {"follow-tags", 0, OPT_ARGUMENT, "followtags", nullptr},
    {"glob", 'g', OPT_ARGUMENT, "glob", nullptr},
    {"header", 0, OPT_ARGUMENT, "header", nullptr},
    {"htmlify", 0, OPT_ARGUMENT, "htmlify", nullptr},
    {"http-passwd", 0, OPT_ARGUMENT, "httppasswd", nullptr},
    {"http-user", 0, OPT_ARGUMENT, "httpuser", nullptr},
    {"ignore-tags", 'G', OPT_ARGUMENT, "ignoretags", nullptr},
    {"include-directories", 'I', OPT_ARGUMENT, "includedirectories", nullptr},
    {"input-file", 'i', OPT_ARGUMENT, "input", nullptr},
    {"level", 'l', OPT_ARGUMENT, "reclevel", nullptr},
    {"load-cookies", 0, OPT_ARGUMENT, "loadcookies", nullptr},
    {"no", 'n', OPT_NO, nullptr, nullptr},
    {"output-document", 'O', OPT_ARGUMENT, "outputdocument", nullptr},
    {"output-file", 'o', OPT_ARGUMENT, "logfile", nullptr},
    {"proxy", 'Y', OPT_ARGUMENT, "useproxy", nullptr},
    {"use-proxy", 0, OPT_ARGUMENT, "useproxy", nullptr},
    {"proxy-passwd", 0, OPT_ARGUMENT, "proxypasswd", nullptr},
    {"proxy-user", 0, OPT_ARGUMENT, "proxyuser", nullptr},
    {"quota", 'Q', OPT_ARGUMENT, "quota", nullptr},
    {"reject", 'R', OPT_ARGUMENT, "reject", nullptr},
    {"save-cookies", 0, OPT_ARGUMENT, "savecookies", nullptr},
    {"timeout", 'T', OPT_ARGUMENT, "timeout", nullptr},
    {"tries", 't', OPT_ARGUMENT, "tries", nullptr},
    {"user-agent", 'U', OPT_ARGUMENT, "useragent", nullptr},
    {"referer", 0, OPT_ARGUMENT, "referer", nullptr},
#ifdef VRELT_HAVE_SSL
    {"sslcertfile", 0, OPT_ARGUMENT, "sslcertfile", nullptr},
    {"sslcertkey", 0, OPT_ARGUMENT, "sslcertkey", nullptr},
#endif
    {"wait", 'w', OPT_ARGUMENT, "wait", nullptr},
    {"waitretry", 0, OPT_WAITRETRY, "waitretry", nullptr},
};

// A colon marks a letter that takes an argument. This must agree with the row's kind, from which
// the long form's argument is worked out; otherwise -t and --tries would read the command line
// differently. W has no row and is skipped by the parser.
const char* const short_options =
    "hpVqvdkKsxmNWrHSLcFbEY:G:g:T:U:O:l:n:i:o:a:t:D:A:R:P:B:e:Q:X:I:w:C:";

// Values that getopt_long returns for options without a short form.
constexpr int long_only_base = 256;

// The -n letters: letter, key, value.
struct no_letter {
    char letter;
    const char* key;
    const char* value;
};
// Case counts here: h turns host lookup off, while H turns host directories off. Each letter also
// has a long option in the main table that makes the same setting, so a change to one belongs in
// the other too.
const no_letter no_letters[] = {
    {'v', "verbose", "off"},   {'h', "simplehostcheck", "on"}, {'H', "addhostdir", "off"},
    {'d', "dirstruct", "off"}, {'c', "noclobber", "on"},       {'r', "removelisting", "off"},
    {'p', "noparent", "on"},   {'k', "httpkeepalive", "off"},
};

void try_help_print() {
    std::printf("\nTry `%s --help' for more options.\n", name());
}

// A usage error: usage and Try lines, status 1.
[[noreturn]] void usage_error() {
    usage_print();
    try_help_print();
    std::exit(1);
}

// A value the user gave that its parser refuses (the parser has said why)
// ends the run before anything is retrieved: going on with the old value
// would drop what the user asked for, a wait or a quota, say.
void option_apply(std::string_view key, std::string_view value) {
    if (!option_set(key, value))
        std::exit(1);
}

void execute_line(const char* line) {
    std::string key, value;
    int parsed = startup_line_parse(line, key, value);
    if (parsed == -1)
        return;
    if (parsed == 0) {
        std::fprintf(stderr, "%s: %s: invalid command\n", name(), line);
        std::exit(1);
    }
    option_apply(key, value);
}

void no_letters_apply(const char* letters) {
    for (const char* p = letters; *p; ++p) {
        const no_letter* found = nullptr;
        for (const no_letter& n : no_letters)
            if (n.letter == *p)
                found = &n;
        if (!found) {
            std::printf("%s: illegal option -- `-n%c'\n", name(), *p);
            usage_error();
        }
        option_apply(found->key, found->value);
    }
}

// One option line of the help text.
struct help_line {
    const char* short_form; // "-t,", "-nv,", "-O" or ""
    const char* long_form;  // "tries=NUMBER"
    const char* description;
};

struct help_section {
    const char* heading;
    // Fixed by hand and not computed from the rows, since the conditional rows would otherwise
    // shift the column between builds. It should exceed the widest row, or the descriptions no
    // longer line up.
    size_t description_column; // the same in every build
    std::vector<help_line> lines;
};

// Builds the whole text anew at each call, which is cheap enough because help_print runs it once
// and the program then ends.
std::vector<help_section> help_sections() {
    return {
        {"Startup:",
         26,
         {
             {"-V,", "version", "display the version of Vrelt and exit."},
             {"-h,", "help", "print this help."},
             {"-b,", "background", "go to the background after start-up."},
             {"-e,", "execute=COMMAND", "execute a `.vreltrc'-style command."},
         }},
        {"Logging and input file:",
         29,
         {
             {"-o,", "output-file=FILE", "log messages to FILE."},
             {"-a,", "append-output=FILE", "append messages to FILE."},
             {"-d,", "debug", "print debug output."},
             {"-q,", "quiet", "quiet (no output)."},
             {"-v,", "verbose", "be verbose (this is the default)."},
             {"-nv,", "non-verbose", "turn off verboseness, without being quiet."},
             {"-i,", "input-file=FILE", "download the URLs found in FILE."},
             {"-F,", "force-html", "treat the input file as HTML."},
             {"-B,", "base=URL", "resolve relative links of the -F -i file against URL."},
#ifdef VRELT_HAVE_SSL
             {"", "sslcertfile=FILE", "optional client certificate."},
             {"", "sslcertkey=KEYFILE", "optional key file for this certificate."},
#endif
#ifdef VRELT_HAVE_PARSEFILE
             {"", "parse-file", "do additional url parse to get normal file names."},
#endif
         }},
        {"Download:",
         31,
         {
             {"", "bind-address=ADDRESS", "bind to ADDRESS (host name or IP) on the local host."},
             {"-t,", "tries=NUMBER", "set number of retries to NUMBER (0 unlimits)."},
             {"-O", "output-document=FILE", "write documents to FILE."},
             {"-nc,", "no-clobber", "do not overwrite existing files or make numbered copies."},
             {"-c,", "continue", "continue a partially downloaded file."},
             {"", "dot-style=STYLE", "set the style of the dot display."},
             {"-N,", "timestamping", "do not fetch files that are not newer than the local ones."},
             {"-S,", "server-response", "print the server's responses."},
             {"", "spider", "do not download anything."},
             {"-T,", "timeout=SECONDS", "set the read timeout to SECONDS."},
             {"-w,", "wait=SECONDS", "wait SECONDS between retrievals."},
             {"", "waitretry=SECONDS", "wait 1...SECONDS between retries of a retrieval."},
             {"-Y,", "proxy=on/off", "turn the proxy on or off."},
             {"-Q,", "quota=NUMBER", "set the retrieval quota to NUMBER."},
         }},
        {"Directories:",
         34,
         {
             {"-nd", "no-directories", "do not create directories."},
             {"-x,", "force-directories", "force the creation of directories."},
             {"-nH,", "no-host-directories", "do not create host directories."},
             {"-P,", "directory-prefix=PREFIX", "save files to PREFIX/..."},
             {"", "cut-dirs=NUMBER", "ignore NUMBER remote directory components."},
         }},
        {"HTTP options:",
         31,
         {
             {"", "http-user=USER", "set the HTTP user to USER."},
             {"", "http-passwd=PASS", "set the HTTP password to PASS."},
             {"-C,", "cache=on/off", "allow or refuse server-cached data (normally allowed)."},
             {"-E,", "html-extension", "save all text/html documents with the .html extension."},
             {"", "ignore-length", "ignore the `Content-Length' header field."},
             {"", "header=STRING", "insert STRING among the headers."},
             {"", "proxy-user=USER", "set USER as the proxy user name."},
             {"", "proxy-passwd=PASS", "set PASS as the proxy password."},
             {"", "referer=URL", "include a `Referer: URL' header in the HTTP request."},
             {"-s,", "save-headers", "save the HTTP headers to the file."},
             {"-U,", "user-agent=AGENT", "identify as AGENT instead of Vrelt/VERSION."},
             {"", "no-http-keep-alive", "disable HTTP keep-alive (persistent connections)."},
             {"", "cookies=off", "do not use cookies."},
             {"", "load-cookies=FILE", "load cookies from FILE before the session."},
             {"", "save-cookies=FILE", "save cookies to FILE after the session."},
#ifdef VRELT_HAVE_SSL
             {"", "no-check-certificate", "accept any server certificate, unverified."},
#endif
         }},
        {"FTP options:",
         30,
         {
             {"-nr,", "dont-remove-listing", "do not remove the `.listing' files."},
             {"-g,", "glob=on/off", "turn file name globbing on or off."},
             {"", "passive-ftp", "use the \"passive\" transfer mode."},
             {"", "retr-symlinks", "when recursing, fetch the files that links point to."},
         }},
        {"Recursive retrieval:",
         27,
         {
             {"-r,", "recursive", "recursive web-suck -- use with care!"},
             {"-l,", "level=NUMBER", "maximum recursion depth (inf or 0 for infinite)."},
             {"", "delete-after", "delete the local files after downloading them."},
             {"-k,", "convert-links", "convert non-relative links to relative ones."},
             {"-K,", "backup-converted", "before converting file X, back up as X.orig."},
             {"-m,", "mirror", "shortcut option equivalent to -r -N -l inf -nr."},
             {"-p,", "page-requisites", "get everything needed to display the HTML pages."},
         }},
        {"Recursive accept/reject:",
         35,
         {
             {"-A,", "accept=LIST", "comma-separated list of accepted extensions."},
             {"-R,", "reject=LIST", "comma-separated list of rejected extensions."},
             {"-D,", "domains=LIST", "comma-separated list of accepted domains."},
             {"", "exclude-domains=LIST", "comma-separated list of rejected domains."},
             {"", "follow-ftp", "follow FTP links from HTML documents."},
             {"", "follow-tags=LIST", "comma-separated list of followed HTML tags."},
             {"-G,", "ignore-tags=LIST", "comma-separated list of ignored HTML tags."},
             {"-H,", "span-hosts", "go to foreign hosts when recursive."},
             {"-L,", "relative", "follow relative links only."},
             {"-I,", "include-directories=LIST", "list of allowed directories."},
             {"-X,", "exclude-directories=LIST", "list of excluded directories."},
             {"-nh,", "no-host-lookup", "do not look up host names."},
             {"-np,", "no-parent", "do not ascend to the parent directory."},
         }},
    };
}

} // namespace

void usage_print() {
    std::printf("Usage: %s [OPTION]... [URL]...\n", name());
}

// Assembles each section in one string and prints it in one go. Every row has three parts: the
// short form, the long form behind two dashes, and the description at the section's column.
void help_print() {
    std::printf("Kesto Vrelt %s, a non-interactive network retriever.\n", version_string);
    usage_print();
    std::printf("\nMandatory arguments to long options are mandatory for short options too.\n\n");
    constexpr size_t short_column = 7; // "  -nv, "
    for (const help_section& section : help_sections()) {
        std::string text = section.heading;
        text += '\n';
        for (const help_line& line : section.lines) {
            std::string row = "  ";
            row += line.short_form;
            // Pads the short form to 7 characters, so the long forms line up whether or not there
            // is a short one. Resizing also cuts: a short form of more than 5 characters would
            // lose its end.
            row.resize(short_column, ' ');
            row += "--";
            row += line.long_form;
            // Pads up to the description, with at least one blank after a long form that reaches
            // the column. For -nv the row is 7 + 2 + 11 = 20 characters long and is filled up to
            // 29.
            row.resize(std::max(section.description_column, row.size() + 1), ' ');
            row += line.description;
            text += row;
            text += '\n';
        }
        text += '\n';
        // Printed as plain text, so a percent sign in a description would not be read as a format.
        std::fputs(text.c_str(), stdout);
    }
    std::printf("Mail bug reports and suggestions to <vrelt-bugs@kesto.example>.\n");
}

void version_print() {
    std::printf("Kesto Vrelt %s\n\n", version_string);
    std::printf("Copyright (C) the Kesto Vrelt developers.\n"
                "This program is distributed in the hope that it will be useful,\n"
                "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
                "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.\n");
    std::printf("\nWritten by the Kesto Vrelt developers.\n");
}

// Keeps what follows the last slash: "/usr/bin/vrelt" gives "vrelt", and a name without a slash is
// taken whole. A null argument gives an empty name.
void exec_name_set(const char* argv0) {
    std::string_view arg = argv0 ? argv0 : "";
    size_t slash = arg.rfind('/');
    exec_name = std::string(slash == std::string_view::npos ? arg : arg.substr(slash + 1));
}

command_line command_line_parse(int argc, char** argv) {
    command_line result;
    std::vector<option> long_options;
    for (size_t i = 0; i < std::size(command_line_options); ++i) {
        const command_line_option& o = command_line_options[i];
        bool takes_argument = o.kind != OPT_SET && o.kind != OPT_HELP && o.kind != OPT_VERSION;
        int value = o.short_name ? o.short_name : long_only_base + static_cast<int>(i);
        long_options.push_back(
            {o.long_name, takes_argument ? required_argument : no_argument, nullptr, value});
    }
    long_options.push_back({nullptr, 0, nullptr, 0});

    optind = 0; // start afresh (GNU: also re-reads POSIXLY_CORRECT)
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options.data(), nullptr)) != -1) {
        if (c == 'W')
            continue;
        const command_line_option* found = nullptr;
        if (c >= long_only_base &&
            c < long_only_base + static_cast<int>(std::size(command_line_options))) {
            found = &command_line_options[c - long_only_base];
        } else {
            for (const command_line_option& o : command_line_options)
                if (o.short_name && o.short_name == c)
                    found = &o;
        }
        if (!found) // unknown option, ambiguous abbreviation or missing argument
            usage_error();
        switch (found->kind) {
        case OPT_SET:
            option_apply(found->key, found->value);
            break;
        case OPT_ARGUMENT:
            option_apply(found->key, optarg);
            break;
        case OPT_APPEND:
            option_apply(found->key, optarg);
            result.append_log = true;
            break;
        case OPT_WAITRETRY:
            option_apply(found->key, optarg);
            result.waitretry_given = true;
            break;
        case OPT_EXECUTE:
            execute_line(optarg);
            break;
        case OPT_NO:
            no_letters_apply(optarg);
            break;
        case OPT_HELP:
            help_print();
            std::exit(0);
        case OPT_VERSION:
            version_print();
            std::exit(0);
        }
    }
    for (int i = optind; i < argc; ++i)
        result.urls.emplace_back(argv[i]);
    return result;
}

void options_derive(bool waitretry_given) {
    option_record& settings = options_settable();
    if (settings.reclevel == 0)
        settings.reclevel = -1;
    if (settings.pagerequisites && !settings.recursive) {
        settings.recursive = 1;
        settings.reclevel = 0;
        if (!settings.no_dirs)
            settings.dirstruct = 1;
    }
    if (settings.verbose == -1)
        settings.verbose = !settings.quiet;
    if (settings.wait && !waitretry_given)
        option_set("waitretry", number_to_text(settings.wait));
    options_dirprefix_trim();
}

// Rejects settings that contradict each other, wherever they came from, and a run with nothing to
// fetch. An undecided verbose of -1 would count as true in the first test and make a plain -q
// fail, hence the call after options_derive.
void options_check(const command_line& line) {
    if (opt.verbose && opt.quiet) {
        std::printf("Can't be verbose and quiet at the same time.\n");
        usage_print();
        std::exit(1);
    }
    if (opt.timestamping && opt.noclobber) {
        std::printf("Can't timestamp and not clobber old files at the same time.\n");
        usage_print();
        std::exit(1);
    }
    if (line.urls.empty() && !opt.input) {
        std::printf("%s: missing URL\n", name());
        usage_error();
    }
}

namespace {

// Where the next write to `fd` lands when it is a regular file: its offset,
// or for a descriptor that appends (a shell's `>>`, `-c`) its end, where the
// offset says nothing. None for anything else, which cannot be rewound.
std::optional<int64_t> output_start_offset(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_APPEND))
        return static_cast<int64_t>(st.st_size);
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    if (offset < 0)
        return std::nullopt;
    return static_cast<int64_t>(offset);
}

} // namespace

void output_document_open() {
    if (!opt.outputdocument)
        return;
    const std::string& file = *opt.outputdocument;
    if (file == "-") {
        // The shell's file may hold what came before this run (a heading, the
        // documents of earlier runs): this run's output begins where it stands.
        std::fflush(stdout);
        run.output_document_stream = stdout;
        run.output_document_start = output_start_offset(STDOUT_FILENO);
        return;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (opt.alwaysrest ? O_APPEND : O_TRUNC);
    int fd = open(file.c_str(), flags, 0666);
    FILE* stream = fd < 0 ? nullptr : fdopen(fd, opt.alwaysrest ? "ab" : "wb");
    if (!stream) {
        std::perror(file.c_str());
        if (fd >= 0)
            close(fd);
        std::exit(1);
    }
    // What goes through the stream (a saved head, an FTP index page) is
    // gathered into few large writes; the body copy writes the bodies past
    // it, in large writes of its own. The buffer has static storage so that
    // it outlives the stream however the program ends (exit flushes the
    // stream last).
    static char stream_buffer[256 * 1024];
    std::setvbuf(stream, stream_buffer, _IOFBF, sizeof stream_buffer);
    run.output_document_stream = stream;
    run.output_document_start = output_start_offset(fd);
    run.output_document_is_file = run.output_document_start.has_value();
}

// Runs inside a signal handler, so it does no more than record the signal. errno is put back
// because the interrupted code may be about to read it.
void signal_redirect_output(int signal_number) {
    int saved_errno = errno;
    // The handler stays installed (no SA_RESETHAND); the log switches files at
    // its next call, never in the middle of one.
    log_redirect_request(signal_number);
    errno = saved_errno;
}

namespace {

void handler_install(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // System calls such as read that the signal interrupts are restarted where the system allows
    // it, so they need not fail with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

// Whether the output document is the standard output: "-", or a name of the
// same file (/dev/stdout, /dev/fd/1, the file the output is redirected to).
bool output_document_on_standard_output() {
    if (!opt.outputdocument)
        return false;
    if (*opt.outputdocument == "-")
        return true;
    struct stat named, out;
    return stat(opt.outputdocument->c_str(), &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
           named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

void signals_install_redirection() {
    // The old action of SIGHUP is learned by setting a new one, and ignoring it meanwhile means
    // that a signal arriving in between does not kill the program.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &previous);
    // A SIGHUP that was already ignored, as under nohup, stays ignored, so closing the terminal
    // then starts no redirection.
    if (previous.sa_handler != SIG_IGN)
        handler_install(SIGHUP, signal_redirect_output);
    handler_install(SIGUSR1, signal_redirect_output);
    // Writing to a connection closed by the other side now fails with EPIPE, which the caller can
    // handle, and does not end the program.
    handler_install(SIGPIPE, SIG_IGN);
}

} // namespace

protocol_clients program_protocol_clients() {
    return protocol_clients{http_retrieve, ftp_retrieve,
                            [](const std::string& url, const std::string& file, int flags) {
                                download_register(url, file);
                                if (flags & DOC_HTML)
                                    html_download_register(url, file,
                                                           (flags & DOC_HTML_SUFFIX_ADDED) != 0);
                            }};
}

void options_cleanup() {
    recursion_cleanup();
    host_caches_free();
    netrc_list_free();
    if (run.output_document_stream) {
        std::fclose(run.output_document_stream);
        run.output_document_stream = nullptr;
    }
    link_tables_free();
    downloaded_files_free();
    cookies_free_all();
    options_settable() = option_record{};
    run = run_state{};
}

int main_program(int argc, char** argv) {
    // Before anything opens a file or a socket, which would take the number
    // of a standard stream that the program was started without.
    standard_descriptors_fill();
    exec_name_set(argc > 0 ? argv[0] : nullptr);
    memory_handler_install();
    // A write past the file size limit then fails with EFBIG and is reported
    // as any failed write, its file kept, instead of ending the program.
    handler_install(SIGXFSZ, SIG_IGN);
    host_caches_init();

    retrieve_url_clients_install(program_protocol_clients());
    options_initialize();
    command_line line = command_line_parse(argc, argv);
    options_derive(line.waitretry_given);
    options_check(line);

    // In the background the log is opened before the copy is made, and kept by it.
    if (opt.background) {
        if (auto chosen = background_spawn(opt.logfile, line.append_log,
                                           output_document_on_standard_output()))
            options_settable().logfile = *chosen;
    }

    if (output_document_on_standard_output())
        termination_message_to_standard_error();
    termination_handler_install();

    title_update(TITLE_INIT);
    if (!line.urls.empty())
        title_update(TITLE_URL, url_text_password_hidden(line.urls.front()));

    // Installed before anything is printed: a user who sees the program's first
    // line and sends SIGHUP or SIGUSR1 must get the redirection, not an ended run.
    signals_install_redirection();
    if (!opt.background)
        log_open(opt.logfile, line.append_log);
    log_debug("DEBUG output created by Vrelt %s on %s.\n\n", version_string, system_string);

    output_document_open();

    status_code status = RC_RETRIEVAL_OK;
    recursion_reset();
    // Every argument's site is the user's before a page of an earlier one links to it.
    for (const std::string& url : line.urls)
        user_url_note(url);
    for (const std::string& url : line.urls)
        status = retrieve_user_url(url, "main");

    if (opt.input) {
        int count = 0;
        status = retrieve_from_file(*opt.input, opt.forcehtml, &count);
        if (count == 0)
            log_format(LEVEL_NOT_QUIET, "No URLs found in %s.\n", opt.input->c_str());
    }

    if (opt.recursive || line.urls.size() > 1 || (opt.input && run.downloaded != 0)) {
        std::string bytes =
            run.downloaded_overflow ? std::string("<overflow>") : long_long_legible(run.downloaded);
        log_format(LEVEL_NOT_QUIET, "\nFINISHED --%s--\nDownloaded: %s bytes in %d files\n",
                   time_text().c_str(), bytes.c_str(), run.downloaded_files);
        if (quota_exceeded())
            log_format(LEVEL_NOT_QUIET, "Download quota (%s bytes) EXCEEDED!\n",
                       number_legible(opt.quota).c_str());
    }

    if (opt.savecookies)
        cookies_save(*opt.savecookies);
    if (opt.convertlinks && !opt.deleteafter)
        links_convert_all();

    log_close();
    title_update(TITLE_RESTORE);
    const bool local_write_failed = run.local_write_failed;
    options_cleanup();
    return status == RC_RETRIEVAL_OK && !local_write_failed ? 0 : 1;
}
