// The one record of every setting the user gave, and its defaults. What the
// run accumulates lives apart (run-state.h).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Flags are 0 (off) or 1 (on); an empty list means "none".
struct option_record {
    int verbose = -1; // -1 until the main program decides, then 0 or 1
    int quiet = 0;
    int tries = 20; // 0: unlimited
    int background = 0;
    int killlonger = 0;
    int ignorelength = 0;
    int recursive = 0;
    int spanhosts = 0;
    int relativeonly = 0;
    int noparent = 0;
    int simplehostcheck = 0;
    int reclevel = 5; // -1: unlimited
    int dirstruct = 0;
    int no_dirs = 0;
    int cutdirs = 0;
    int addhostdir = 1;
    int noclobber = 0;
    std::optional<std::string> dirprefix = std::string(".");
    std::optional<std::string> logfile; // none: the standard error
    std::optional<std::string> input;   // "-": the standard input
    int forcehtml = 0;
    int spider = 0;
    std::vector<std::string> accept;
    std::vector<std::string> reject;
    std::vector<std::string> excludedirectories;
    std::vector<std::string> includedirectories;
    std::vector<std::string> domains;
    std::vector<std::string> excludedomains;
    std::vector<std::string> followtags;
    std::vector<std::string> ignoretags;
    int followftp = 0;
    int retrsymlinks = 0;
    std::optional<std::string> outputdocument; // "-": the standard output
    int alwaysrest = 0;
    std::optional<std::string> login = std::string("anonymous");
    std::optional<std::string> passwd = std::string("-qzax@");
    int netrc = 1;
    int glob = 1;
    int passiveftp = 0; // 2 always, 1 on, 0 off, -1 never
    std::optional<std::string> httpuser;
    std::optional<std::string> httppasswd;
    std::optional<std::string> header; // extra request lines, each ending with CR LF
    int httpkeepalive = 1;
    int useproxy = 1;
    int cache = 1;
    std::optional<std::string> httpproxy;
    std::optional<std::string> ftpproxy;
    std::optional<std::string> httpsproxy;
    std::vector<std::string> noproxy;
    std::optional<std::string> base;
    std::optional<std::string> proxyuser;
    std::optional<std::string> proxypasswd;
    int timeout = 900; // seconds; 0: no limit
    int wait = 0;      // seconds
    int waitretry = 0; // seconds
    int robots = 1;
    int64_t quota = 0; // bytes; 0: none
    int serverresponse = 0;
    int saveheaders = 0;
    int debug = 0;
    int timestamping = 0;
    int backupconverted = 0;
    int backups = 0;
    std::optional<std::string> useragent; // none: the built-in one
    std::optional<std::string> referer;
    int convertlinks = 0;
    int removelisting = 1;
    int htmlify = 1;
    int64_t dotbytes = 1024;
    int dotsinline = 50;
    int dotspacing = 10;
    int deleteafter = 0;
    int htmlextension = 0;
    int pagerequisites = 0;
    std::optional<sockaddr_in> bindaddress;
#ifdef VRELT_HAVE_SSL
    std::optional<std::string> sslcertfile;
    std::optional<std::string> sslcertkey;
#endif
    int checkcertificate = 1; // verify the server's certificate
    int cookies = 1;
    std::optional<std::string> loadcookies;
    std::optional<std::string> savecookies;
#ifdef VRELT_HAVE_PARSEFILE
    int parsefile = 0;
#endif
};

// The settings as the user gave them, for every module to read. Only the
// configuration (the command table, the startup files and the main program's
// option steps) writes them, through options_settable(); tests set them the
// same way.
extern const option_record& opt;
option_record& options_settable();

// Every field to its default; `noproxy` from the no_proxy variable when set.
void options_set_defaults();

// A directory prefix longer than one character loses one final '/' or '\\'
// (the option keeps the shorter text for the rest of the run).
void options_dirprefix_trim();
