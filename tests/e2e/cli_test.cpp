// The command line of the three programs as a user meets it: help and version
// texts, option errors, -e and -n, contradictions, the missing URL, and the
// set-up steps of a run. No test reaches beyond 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_http.h"
#include "process.h"

using vrelt_test::http_fixture;
using vrelt_test::http_response;
using vrelt_test::http_script;

namespace {

// Pairs a program's name, which the loops over `builds` use only to label failures, with the path
// handed to `run`.
struct build {
    const char* name;
    const char* path;
};
// Tests that loop over this table demand the same behaviour of all three programs. Tests of what
// differs between them name the path macros directly instead.
const build builds[] = {
    {"vreltssl", VRELTSSL_PATH}, {"vreltdot", VRELTDOT_PATH}, {"vrelt", VRELT_PATH}};

// Fixture behind every test here. GoogleTest constructs a new object for each TEST_F, so each test
// has its own sandbox object, while the runs inside one test share it: a file left by one run is
// there for the next, which some tests rely on and others must allow for.
class CommandLine : public ::testing::Test {
  protected:
    // Gives a modifiable starting point. Tests that need more than arguments change fields such as
    // argv0, env_set or stderr_terminal on the result and call process_run themselves; the others
    // go through `run`.
    process_options options(std::vector<std::string> args) const {
        return dir_.options(std::move(args));
    }
    // A run that reads URLs from a standard input that stays open, sent `sig`
    // after_ms milliseconds after its debug banner (printed once the signal
    // handlers are installed).
    process_options signalled_options(int sig, int after_ms) const {
        // "-i -" makes the program wait on the standard input, and "-d" makes it print the banner
        // that signal_on_output waits for. Dropping "-d" would leave the signal without its
        // trigger.
        process_options o = options({"-d", "-i", "-"});
        o.stdin_keep_open = true;
        o.signal_number = sig;
        o.signal_on_output = "DEBUG output created";
        o.signal_after = std::chrono::milliseconds(after_ms);
        return o;
    }
    process_result run(const char* program, std::vector<std::string> args) const {
        return process_run(program, options(std::move(args)));
    }
    // Without a path the SSL build is run, which is why "vreltssl" is also the default name in
    // `usage` and `try_line`. A test that runs another build has to pass that build's name to
    // both.
    process_result run(std::vector<std::string> args) const {
        return run(VRELTSSL_PATH, std::move(args));
    }
    std::string usage(const std::string& name = "vreltssl") const {
        return "Usage: " + name + " [OPTION]... [URL]...\n";
    }
    // The leading line feed produces the empty line between the usage line and this hint when the
    // two are joined as usage() + try_line(). Contradiction errors print the usage line alone, so
    // the two stay separate helpers.
    std::string try_line(const std::string& name = "vreltssl") const {
        return "\nTry `" + name + " --help' for more options.\n";
    }
    // A URL whose retrieval fails because nothing listens on the port. Tests that really try it
    // pass "-t 1" so the run gives up after one attempt. Each call asks for a port again, so a
    // test that needs the same dead URL twice keeps the result in a variable.
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/";
    }

    // Relative names on the command line are resolved in the sandbox's "work" directory, so a file
    // the program calls "log" is read here as "work/log".
    program_sandbox dir_;
};

// Line feeds are dropped and a final one adds no extra entry: "a\n\nb\n" gives "a", "", "b". The
// help tests count on this when they expect the closing line to be the last element.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The text without the lines that contain any of `drop`.
std::string without_lines(const std::string& text, const std::vector<std::string>& drop) {
    std::string result;
    for (const std::string& line : lines_of(text)) {
        bool keep = true;
        for (const std::string& d : drop)
            if (line.find(d) != std::string::npos)
                keep = false;
        // Each kept line gets a line feed back, so the result ends in one even if the text did
        // not. Comparing it with a program's output therefore also requires that output to end
        // with a line feed.
        if (keep)
            result += line + "\n";
    }
    return result;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "vrelt" to "vreltssl" ends after one pass. `from` must not be empty, since
// an empty text is found at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---------------------------------------------------------------- help and version

TEST_F(CommandLine, HelpText) {
    auto r = run({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = "Kesto Vrelt 1.7.1-pre1, a non-interactive network retriever.\n" +
                             usage() +
                             "\nMandatory arguments to long options are mandatory for short "
                             "options too.\n\nStartup:\n";
    // Comparing a cut of equal length, rather than searching, makes a failure show both texts and
    // pins the head to the very start of the output.
    EXPECT_EQ(r.out.substr(0, head.size()), head);

    // The sections, in order, each closed by an empty line.
    const char* headings[] = {"Startup:",
                              "Logging and input file:",
                              "Download:",
                              "Directories:",
                              "HTTP options:",
                              "FTP options:",
                              "Recursive retrieval:",
                              "Recursive accept/reject:"};
    size_t at = 0;
    for (const char* h : headings) {
        // Starting each search behind the previous heading is what checks the order: a heading
        // that appears too early is not found again. The line feeds on both sides make it a whole
        // line, not a phrase inside a description.
        size_t found = r.out.find(std::string("\n") + h + "\n", at);
        ASSERT_NE(found, std::string::npos) << h;
        // `found` is the line feed just before the heading, so the character before it must be a
        // line feed too for the line above to be empty. In "x\n\nStartup:" `found` is 2, and the
        // two characters from 1 are "\n\n".
        EXPECT_EQ(r.out.substr(found - 1, 2), "\n\n") << h;
        at = found + 1;
    }

    // Option lines: two blanks, the short form up to a fixed column, the long form.
    const char* prefixes[] = {
        "  -V,  --version ",
        "  -e,  --execute=COMMAND ",
        "  -nv, --non-verbose ",
        "  -t,  --tries=NUMBER ",
        "  -O   --output-document=FILE ",
        "  -nd  --no-directories ",
        "  -nH, --no-host-directories ",
        "       --bind-address=ADDRESS ",
        "       --parse-file ",
        "       --no-check-certificate ",
        "  -np, --no-parent ",
    };
    // The added line feed ties the prefix to the start of a line, and the blank at its end proves
    // that the long form stops there.
    for (const char* p : prefixes)
        EXPECT_NE(r.out.find(std::string("\n") + p), std::string::npos) << p;

    // Descriptions the program promises word for word.
    const char* descriptions[] = {
        "display the version of Vrelt and exit.\n",
        "execute a `.vreltrc'-style command.\n",
        "be verbose (this is the default).\n",
        "do additional url parse to get normal file names.\n",
        "set number of retries to NUMBER (0 unlimits).\n",
        "wait 1...SECONDS between retries of a retrieval.\n",
        "identify as AGENT instead of Vrelt/VERSION.\n",
        "recursive web-suck -- use with care!\n",
        "maximum recursion depth (inf or 0 for infinite).\n",
        "before converting file X, back up as X.orig.\n",
        "shortcut option equivalent to -r -N -l inf -nr.\n",
        "accept any server certificate, unverified.\n",
    };
    // The line feed at the end of each text makes sure that nothing follows the description on its
    // line.
    for (const char* d : descriptions)
        EXPECT_NE(r.out.find(d), std::string::npos) << d;

    // Within a section every description starts in one column.
    size_t column = 0;
    for (const std::string& line : lines_of(r.out)) {
        // The test for an empty line has to come first, because back() on an empty string is
        // undefined.
        if (line.empty() || line.back() == ':') {
            column = 0; // a new section
            continue;
        }
        // rfind with position 0 can match only at the start, so it serves as a "starts with" test
        // here and in the tests below. Lines that are neither form of option line, such as the
        // remark on mandatory arguments, are passed over.
        if (line.rfind("  -", 0) != 0 && line.rfind("       --", 0) != 0)
            continue;
        // The long form starts at index 7 with or without a short form, so the search for its end
        // starts there and skips the blanks before it. In "  -V,  --version " the long form fills
        // indexes 7 to 15 and the blank is found at 16.
        size_t long_end = line.find(' ', 7);
        ASSERT_NE(long_end, std::string::npos) << line;
        size_t description = line.find_first_not_of(' ', long_end);
        // 0 stands for "not known yet": the first option of a section sets the column and the rest
        // of that section is measured against it. Sections may therefore differ from each other.
        if (column == 0)
            column = description;
        EXPECT_EQ(description, column) << line;
    }
    EXPECT_NE(r.out.find("Mail bug reports and suggestions to"), std::string::npos);
}

// Checks the help text line by line against a table, so an added, dropped or moved option fails
// here even if the looser searches of HelpText still pass.
TEST_F(CommandLine, HelpListsEveryOptionInItsSectionAndOrder) {
    // Short form as printed ("" when there is none), then the long form.
    struct section {
        const char* heading;
        std::vector<std::pair<const char*, const char*>> options;
    };
    // The commas belong to the expectation: "-O" and "-nd" are printed without one. A new option
    // in the program needs a row at the same place here, since the walk below allows no extra
    // line.
    const std::vector<section> sections = {
        {"Startup:",
         {{"-V,", "version"}, {"-h,", "help"}, {"-b,", "background"}, {"-e,", "execute=COMMAND"}}},
        {"Logging and input file:",
         {{"-o,", "output-file=FILE"},
          {"-a,", "append-output=FILE"},
          {"-d,", "debug"},
          {"-q,", "quiet"},
          {"-v,", "verbose"},
          {"-nv,", "non-verbose"},
          {"-i,", "input-file=FILE"},
          {"-F,", "force-html"},
          {"-B,", "base=URL"},
          {"", "sslcertfile=FILE"},
          {"", "sslcertkey=KEYFILE"},
          {"", "parse-file"}}},
        {"Download:",
         {{"", "bind-address=ADDRESS"},
          {"-t,", "tries=NUMBER"},
          {"-O", "output-document=FILE"},
          {"-nc,", "no-clobber"},
          {"-c,", "continue"},
          {"", "dot-style=STYLE"},
          {"-N,", "timestamping"},
          {"-S,", "server-response"},
          {"", "spider"},
          {"-T,", "timeout=SECONDS"},
          {"-w,", "wait=SECONDS"},
          {"", "waitretry=SECONDS"},
          {"-Y,", "proxy=on/off"},
          {"-Q,", "quota=NUMBER"}}},
        {"Directories:",
         {{"-nd", "no-directories"},
          {"-x,", "force-directories"},
          {"-nH,", "no-host-directories"},
          {"-P,", "directory-prefix=PREFIX"},
          {"", "cut-dirs=NUMBER"}}},
        {"HTTP options:",
         {{"", "http-user=USER"},
          {"", "http-passwd=PASS"},
          {"-C,", "cache=on/off"},
          {"-E,", "html-extension"},
          {"", "ignore-length"},
          {"", "header=STRING"},
          {"", "proxy-user=USER"},
          {"", "proxy-passwd=PASS"},
          {"", "referer=URL"},
          {"-s,", "save-headers"},
          {"-U,", "user-agent=AGENT"},
          {"", "no-http-keep-alive"},
          {"", "cookies=off"},
          {"", "load-cookies=FILE"},
          {"", "save-cookies=FILE"},
          {"", "no-check-certificate"}}},
        {"FTP options:",
         {{"-nr,", "dont-remove-listing"},
          {"-g,", "glob=on/off"},
          {"", "passive-ftp"},
          {"", "retr-symlinks"}}},
        {"Recursive retrieval:",
         {{"-r,", "recursive"},
          {"-l,", "level=NUMBER"},
          {"", "delete-after"},
          {"-k,", "convert-links"},
          {"-K,", "backup-converted"},
          {"-m,", "mirror"},
          {"-p,", "page-requisites"}}},
        {"Recursive accept/reject:",
         {{"-A,", "accept=LIST"},
          {"-R,", "reject=LIST"},
          {"-D,", "domains=LIST"},
          {"", "exclude-domains=LIST"},
          {"", "follow-ftp"},
          {"", "follow-tags=LIST"},
          {"-G,", "ignore-tags=LIST"},
          {"-H,", "span-hosts"},
          {"-L,", "relative"},
          {"-I,", "include-directories=LIST"},
          {"-X,", "exclude-directories=LIST"},
          {"-nh,", "no-host-lookup"},
          {"-np,", "no-parent"}}},
    };
    auto r = run({"--help"});
    ASSERT_EQ(r.exit_status, 0);
    std::vector<std::string> lines = lines_of(r.out);
    // The four head lines, then each section: heading, options, empty line.
    ASSERT_GE(lines.size(), 5u);
    // Index 5 is "Startup:". Before it come the title (0), the usage line (1), an empty line (2),
    // the remark on mandatory arguments (3) and another empty line (4).
    size_t at = 5;
    for (const section& s : sections) {
        // The checks on `at` are ASSERTs because the next statement indexes with it; output that
        // is too short must end the test instead of reading past the vector.
        ASSERT_LT(at, lines.size());
        EXPECT_EQ(lines[at++], s.heading);
        for (const auto& [short_form, long_form] : s.options) {
            std::string prefix = std::string("  ") + short_form;
            // Pads the short form to the column of the long one: "  -V," has 5 characters and
            // gains 2 blanks, "  -nv," has 6 and gains 1, and an empty short form leaves 7 blanks.
            prefix.resize(7, ' ');
            prefix += std::string("--") + long_form + " ";
            ASSERT_LT(at, lines.size());
            EXPECT_EQ(lines[at].substr(0, prefix.size()), prefix) << s.heading;
            EXPECT_NE(lines[at].find_first_not_of(' ', prefix.size()), std::string::npos)
                << "no description: " << lines[at];
            ++at;
        }
        ASSERT_LT(at, lines.size());
        EXPECT_EQ(lines[at++], "") << s.heading;
    }
    // The closing line about problem reports, and nothing after it.
    ASSERT_EQ(at + 1, lines.size());
    EXPECT_EQ(lines[at].rfind("Mail bug reports and suggestions to ", 0), 0u) << lines[at];
}

TEST_F(CommandLine, HelpTextsOfTheThreeBuildsDiffer) {
    auto ssl = run(VRELTSSL_PATH, {"--help"});
    auto dot = run(VRELTDOT_PATH, {"-h"});
    auto plain = run(VRELT_PATH, {"--help"});
    ASSERT_EQ(ssl.exit_status, 0);
    ASSERT_EQ(dot.exit_status, 0);
    ASSERT_EQ(plain.exit_status, 0);

    // vreltdot: no parse-file line; otherwise the same text.
    EXPECT_EQ(dot.out.find("--parse-file"), std::string::npos);
    EXPECT_NE(dot.out.find("--sslcertfile=FILE"), std::string::npos);
    // With the program name made equal and the one line removed, the texts have to match byte for
    // byte, so any other difference between the builds fails here.
    EXPECT_EQ(replace_all(dot.out, "vreltdot", "vreltssl"),
              without_lines(ssl.out, {"--parse-file"}));

    // vrelt: no SSL lines; otherwise the same text.
    for (const char* gone : {"--sslcertfile", "--sslcertkey", "--no-check-certificate"})
        EXPECT_EQ(plain.out.find(gone), std::string::npos) << gone;
    EXPECT_NE(plain.out.find("--parse-file"), std::string::npos);
    // The longer search text is needed because "vrelt" alone also occurs elsewhere: the
    // description naming `.vreltrc' would become ".vreltsslrc" and the comparison would fail.
    EXPECT_EQ(replace_all(plain.out, "Usage: vrelt ", "Usage: vreltssl "),
              without_lines(ssl.out, {"--sslcertfile", "--sslcertkey", "--no-check-certificate"}));
}

TEST_F(CommandLine, VersionIsTheSameInEveryBuild) {
    // Filled by the first build of the table and then compared with the others, so the version
    // text may not contain anything that depends on the program, such as its name.
    std::string first;
    for (const build& b : builds) {
        auto r = run(b.path, {"--version"});
        EXPECT_EQ(r.exit_status, 0) << b.name;
        EXPECT_EQ(r.out.rfind("Kesto Vrelt 1.7.1-pre1\n\n", 0), 0u) << b.name;
        EXPECT_NE(r.out.find("WARRANTY"), std::string::npos) << b.name;
        if (first.empty())
            first = r.out;
        EXPECT_EQ(r.out, first) << b.name;
        // A URL behind -V changes nothing: the output is the version text alone.
        EXPECT_EQ(run(b.path, {"-V", "http://127.0.0.1:1/"}).out, first) << b.name;
    }
}

TEST_F(CommandLine, ProgramNameIsTheLastPathComponent) {
    auto o = options({});
    // The blank in the directory part shows that the name is cut at the last '/' and not at white
    // space. All three places where the name is printed must use the shortened form.
    o.argv0 = "/opt/some dir/renamed";
    auto r = process_run(VRELTSSL_PATH, o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "renamed: missing URL\n" + usage("renamed") + try_line("renamed"));
}

// ---------------------------------------------------------------- option errors

TEST_F(CommandLine, UsageErrorsEndWithStatusOne) {
    struct row {
        std::vector<std::string> args;
        const char* diagnostic; // part of the parser's message on the standard error
    };
    // Only a part of each diagnostic is compared, while the standard output is compared in full.
    // "--no-h" is ambiguous because --no-host-directories, --no-host-lookup and
    // --no-http-keep-alive all begin with it.
    const row rows[] = {
        {{"--frobnicate", url()}, "frobnicate"},
        {{"-j", url()}, "-- 'j'"},
        {{"--no-h", url()}, "ambiguous"},
        {{url(), "-t"}, "requires an argument"},
        {{url(), "--tries"}, "requires an argument"},
        {{"--version=3"}, "doesn't allow an argument"},
    };
    for (const row& r : rows) {
        auto result = run(r.args);
        EXPECT_EQ(result.exit_status, 1) << r.args[0];
        EXPECT_NE(result.err.find(r.diagnostic), std::string::npos) << result.err;
        // The exact comparison also shows that a usage error ends the program before the check for
        // a URL: the "--version=3" row has none, yet no "missing URL" line is expected.
        EXPECT_EQ(result.out, usage() + try_line()) << r.args[0];
    }
}

TEST_F(CommandLine, AbbreviationsAndAliases) {
    // An unambiguous prefix reaches its option; --parse-file is one only where it exists.
    EXPECT_EQ(run(VRELTSSL_PATH, {"--parse-file", "--vers"}).exit_status, 0);
    EXPECT_EQ(run(VRELT_PATH, {"--parse-file", "--vers"}).exit_status, 0);
    auto dot = run(VRELTDOT_PATH, {"--parse-file", "--vers"});
    EXPECT_EQ(dot.exit_status, 1);
    EXPECT_EQ(dot.out, usage("vreltdot") + try_line("vreltdot"));
    // SSL options exist only where there is SSL.
    EXPECT_EQ(run(VRELTDOT_PATH, {"--sslcertfile=x", "--no-check-certificate", "-V"}).exit_status,
              0);
    EXPECT_EQ(run(VRELT_PATH, {"--sslcertfile=x", "-V"}).exit_status, 1);
    EXPECT_EQ(run(VRELT_PATH, {"--no-check-certificate", "-V"}).exit_status, 1);
    // -W is accepted and does nothing.
    EXPECT_EQ(run({"-W", "-V"}).exit_status, 0);
}

TEST_F(CommandLine, PosixlyCorrectEndsTheOptionsAtTheFirstUrl) {
    // Mixed: -V after a URL is an option.
    EXPECT_EQ(run({url(), "-V"}).exit_status, 0);
    // With POSIXLY_CORRECT it is a second URL argument.
    auto o = options({"-t", "1", url(), "-V"});
    o.env_set["POSIXLY_CORRECT"] = "1";
    auto r = process_run(VRELTSSL_PATH, o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.find("Kesto Vrelt"), std::string::npos) << r.out;
    // The summary is the evidence that two URLs were counted. It is printed even though both fail,
    // and "-t 1" keeps those failures short.
    EXPECT_NE(r.err.find("\nFINISHED --"), std::string::npos) << r.err;
}

// A value that its option refuses ends the run before any request, wherever
// the option stands: its message on the standard error, nothing on the
// standard output (where a document may go).
TEST_F(CommandLine, BadValueEndsTheRunBeforeAnyRequest) {
    struct row {
        std::vector<std::string> options;
        std::string err;
    };
    const row rows[] = {
        {{"-t", "abc"}, "vreltssl: tries: Invalid specification `abc'.\n"},
        {{"-w", "1.5"}, "wait: Invalid specification `1.5'\n"},
        {{"--waitretry=2x"}, "waitretry: Invalid specification `2x'\n"},
        {{"-T", "30s"}, "timeout: Invalid specification `30s'\n"},
        {{"-Q", "bogus"}, "quota: Invalid specification `bogus'\n"},
        {{"-l", "bogus"}, "vreltssl: reclevel: Invalid specification `bogus'.\n"},
        {{"-Y", "maybe"}, "vreltssl: useproxy: Please specify on or off.\n"},
        {{"--htmlify=bogus"}, "vreltssl: htmlify: Please specify on or off.\n"},
        {{"--dot-style=tera"}, "vreltssl: dotstyle: Invalid specification `tera'.\n"},
        {{"--header=No colon"}, "vreltssl: header: Invalid specification `No colon'.\n"},
        {{"-U", ""}, "vreltssl: useragent: Invalid specification `'.\n"},
        // The first refusal ends the run; a good value before it changes nothing.
        {{"-t", "2", "--tries=x", "-w", "y"}, "vreltssl: tries: Invalid specification `x'.\n"},
    };
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "abc")));
    for (const row& r : rows) {
        std::vector<std::string> args = {server.url("/a.txt")};
        args.insert(args.end(), r.options.begin(), r.options.end());
        std::string options;
        for (const std::string& o : r.options)
            options += o + " ";
        SCOPED_TRACE(options);
        auto result = run(args);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.err, r.err);
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(server.connection_count(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("work")));
}

// ---------------------------------------------------------------- -e and -n

TEST_F(CommandLine, ExecuteLines) {
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string missing = "vreltssl: missing URL\n" + usage() + try_line();
    const row rows[] = {
        {{"-e", "robots = off"}, 1, missing, ""},
        {{"-e", ""}, 1, missing, ""},
        {{"-e", "   # a remark"}, 1, missing, ""},
        {{"--execute=Use_Proxy=off"}, 1, missing, ""},
        {{"-e", "nosuchkey = 1", url()}, 1, "", "vreltssl: nosuchkey = 1: invalid command\n"},
        {{"-e", "tries", url()}, 1, "", "vreltssl: tries: invalid command\n"},
        {{"-e", "tries = many", url()}, 1, "", "vreltssl: tries: Invalid specification `many'.\n"},
        {{"-e", "quota = 5kb", url()}, 1, "", "quota: Invalid specification `5kb'\n"},
        {{"-e", "header = X: \r\nY: 1", url()},
         1,
         "",
         "vreltssl: header: Invalid specification `X: \r\nY: 1'.\n"},
        // Lines are applied in order with the other options: this one reaches the check.
        {{"-e", "verbose = on", "-e", "quiet=on", url()},
         1,
         "Can't be verbose and quiet at the same time.\n" + usage(),
         ""},
    };
    for (const row& r : rows) {
        auto result = run(r.args);
        EXPECT_EQ(result.exit_status, r.status) << r.args[0] << " " << r.args[1 % r.args.size()];
        EXPECT_EQ(result.out, r.out) << r.args[1 % r.args.size()];
        EXPECT_EQ(result.err, r.err) << r.args[1 % r.args.size()];
    }
}

TEST_F(CommandLine, NoHomeExpansionOnTheCommandLine) {
    // The log file is "~/x" under the working directory, which has no "~".
    auto r = run({"-e", "logfile = ~/x", url()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("~/x: No such file or directory"), std::string::npos) << r.err;
    // home/x is where the log would have appeared if "~" had been expanded, so its absence is
    // checked in addition to the error message.
    EXPECT_FALSE(std::filesystem::exists(dir_.file("home/x")));
}

TEST_F(CommandLine, NoLetters) {
    // 'v' is a known letter and 'x' is not, and the message names only the unknown one, as "-nx"
    // rather than the whole "-nvx".
    auto bad = run({"-nvx", url()});
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.out, "vreltssl: illegal option -- `-nx'\n" + usage() + try_line());
    EXPECT_EQ(bad.err, "");

    // --no=LETTERS is the long spelling of -n; its errors are reported in the short form all the
    // same.
    auto bad2 = run({"--no=q", url()});
    EXPECT_EQ(bad2.exit_status, 1);
    EXPECT_EQ(bad2.out, "vreltssl: illegal option -- `-nq'\n" + usage() + try_line());

    // Every letter is known; an empty group does nothing.
    auto good = run({"-nvhHdcrpk", "--no=", "-V"});
    // Status 0 can come only from the -V at the end, so it shows that each letter in the group and
    // the empty group were passed without an error.
    EXPECT_EQ(good.exit_status, 0);
    // -nv is non-verbose: with -q there is no contradiction, with -v there is.
    EXPECT_EQ(run({"-nv", "-q"}).out, "vreltssl: missing URL\n" + usage() + try_line());
    EXPECT_EQ(run({"-nv", "-v", "-q", url()}).out,
              "Can't be verbose and quiet at the same time.\n" + usage());
}

// ---------------------------------------------------------------- checks

TEST_F(CommandLine, ContradictionsAndTheMissingUrl) {
    struct row {
        std::vector<std::string> args;
        std::string out;
    };
    // The second row has no URL but expects the contradiction, so contradictions are checked
    // before the missing URL. -m conflicts with --no-clobber because mirroring turns timestamping
    // on.
    const row rows[] = {
        {{"-v", "-q", url()}, "Can't be verbose and quiet at the same time.\n" + usage()},
        {{"--verbose", "--quiet"}, "Can't be verbose and quiet at the same time.\n" + usage()},
        {{"-N", "-nc", url()},
         "Can't timestamp and not clobber old files at the same time.\n" + usage()},
        {{"-m", "--no-clobber", url()},
         "Can't timestamp and not clobber old files at the same time.\n" + usage()},
        {{}, "vreltssl: missing URL\n" + usage() + try_line()},
        {{"-q", "-t", "3"}, "vreltssl: missing URL\n" + usage() + try_line()},
    };
    for (const row& r : rows) {
        auto result = run(r.args);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_EQ(result.out, r.out);
        EXPECT_EQ(result.err, "");
    }
    // Nothing was written anywhere.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("work")));
}

// ---------------------------------------------------------------- the main loop, with a server

TEST_F(CommandLine, ExitStatusIsThatOfTheLastUrl) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "abc")));
    // Kept in a variable so both runs meet the same dead URL, once before and once after the good
    // one. Only the order differs between them, which ties the exit status to the last URL.
    const std::string dead = url();
    auto ok_last = run({"-t", "1", dead, server.url("/a.txt")});
    EXPECT_EQ(ok_last.exit_status, 0) << ok_last.err;
    EXPECT_EQ(dir_.read("work/a.txt"), "abc");
    // Two URLs: the summary, with what was downloaded.
    EXPECT_NE(ok_last.err.find("\nDownloaded: 3 bytes in 1 files\n"), std::string::npos)
        << ok_last.err;

    // The good file is still saved, so status 1 speaks for the last URL alone and does not mean
    // that nothing was downloaded.
    auto failed_last = run({"-t", "1", server.url("/b.txt"), dead});
    EXPECT_EQ(failed_last.exit_status, 1) << failed_last.err;
    EXPECT_EQ(dir_.read("work/b.txt"), "abc");
}

TEST_F(CommandLine, OneUrlHasNoSummary) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "abc")));
    auto r = run({server.url("/a.txt")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("FINISHED"), std::string::npos) << r.err;
}

TEST_F(CommandLine, DeleteAfter) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "abc")));
    auto r = run({"--delete-after", server.url("/gone.txt")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Without this message the next check would prove little: a file that was never saved would be
    // absent as well.
    EXPECT_NE(r.err.find("Removing gone.txt.\n"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("work/gone.txt")));
}

// Only a file this run saved is removed: not the user's file that
// no-clobber kept, nor one that a failed retrieval only named.
TEST_F(CommandLine, DeleteAfterKeepsFilesThisRunDidNotSave) {
    struct keep_case {
        const char* name;
        std::vector<std::string> args;
        std::string answer;
        int status;
    };
    const keep_case cases[] = {
        {"no-clobber", {"-nc"}, http_response(200, "OK", {}, "new"), 0},
        {"failed retrieval", {}, http_response(404, "Not Found", {}, "gone"), 1},
    };
    for (const keep_case& c : cases) {
        SCOPED_TRACE(c.name);
        http_fixture server;
        server.add(http_script().respond(c.answer));
        dir_.write("work/f", "user's own");
        std::vector<std::string> args = c.args;
        args.push_back("--delete-after");
        args.push_back(server.url("/f"));
        auto r = run(args);
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_EQ(dir_.read("work/f"), "user's own");
        EXPECT_EQ(r.err.find("Removing"), std::string::npos) << r.err;
    }
}

TEST_F(CommandLine, DeleteAfterLeavesAloneWhatTheOutputDocumentDidNotWrite) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "abc")));
    // A file of the URL's local name (reused as it is, with the directory
    // structure on) that this run never writes.
    std::filesystem::create_directories(dir_.file("work/127.0.0.1"));
    dir_.write("work/127.0.0.1/kept.txt", "precious");
    auto r = run({"-x", "-O", "out", "--delete-after", server.url("/kept.txt")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(dir_.read("work/out"), "abc");
    EXPECT_EQ(dir_.read("work/127.0.0.1/kept.txt"), "precious");
    EXPECT_EQ(r.err.find("Removing"), std::string::npos) << r.err;
}

TEST_F(CommandLine, InputFileSummaryAndQuota) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "0123456789")));
    dir_.write("work/list", server.url("/one") + "\n" + server.url("/two") + "\n");
    // The body has 10 bytes and the quota is 5, yet the first file arrives complete: the quota is
    // applied between URLs and does not cut a transfer short. The summary therefore reports 10
    // bytes, and the exceeded quota gives status 1.
    auto r = run({"-Q", "5", "-i", "list"});
    // The quota stops the input file after its first URL.
    EXPECT_EQ(dir_.read("work/one"), "0123456789");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("work/two")));
    EXPECT_NE(r.err.find("\nFINISHED --"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Downloaded: 10 bytes in 1 files\nDownload quota (5 bytes) EXCEEDED!\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.exit_status, 1) << r.err;
}

TEST_F(CommandLine, SettingsReachTheRequest) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "x")));
    auto r = run(
        {"-q", "-U", "Tester/2", "--header=X-One: 1", "-e", "header = X-Two: 2", server.url("/x")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    auto requests = server.requests();
    // An ASSERT, because the lines below read the first request. The two extra headers come from
    // different options and must both arrive, so a later header setting adds to the earlier one
    // instead of replacing it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "Tester/2");
    EXPECT_EQ(requests[0].header("X-One"), "1");
    EXPECT_EQ(requests[0].header("X-Two"), "2");
}

// ---------------------------------------------------------------- a run

TEST_F(CommandLine, DebugBannerGoesToTheLog) {
    for (const build& b : builds) {
        // All three builds write to the same log name. Plain -o truncates the file, so the banner
        // is at its start in the second and third round too.
        auto r = run(b.path, {"-d", "-t", "1", "-o", "log", url()});
        EXPECT_EQ(r.exit_status, 1) << b.name; // nothing listens there
        auto log = dir_.read("work/log");
        ASSERT_TRUE(log.has_value()) << b.name;
        EXPECT_EQ(log->rfind("DEBUG output created by Vrelt 1.7.1-pre1 on os2_emx.\n\n", 0), 0u)
            << b.name << ": " << *log;
    }
}

TEST_F(CommandLine, AppendOutputAppends) {
    dir_.write("work/log", "old line\n");
    // The two options combine: the later -o decides the name, while the append mode set by -a
    // stays in force. Hence "log" keeps its old line and "other" is never created.
    auto r = run({"-a", "other", "-o", "log", "-d", "-t", "1", url()});
    EXPECT_EQ(r.exit_status, 1);
    auto log = dir_.read("work/log");
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->rfind("old line\nDEBUG output created by Vrelt", 0), 0u) << *log;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("work/other")));

    // The counterpart without -a: the log from the run above is overwritten, so the banner moves
    // to the start and "old line" is gone.
    auto truncated = run({"-o", "log", "-d", "-t", "1", url()});
    EXPECT_EQ(dir_.read("work/log")->rfind("DEBUG output created by Vrelt", 0), 0u);
}

TEST_F(CommandLine, LogFileThatCannotBeOpened) {
    auto r = run({"-o", "no/such/dir/log", url()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("no/such/dir/log: No such file or directory"), std::string::npos) << r.err;
}

TEST_F(CommandLine, OutputDocument) {
    dir_.write("work/out", "stale contents");
    auto r = run({"-q", "-t", "1", "-O", "out", url()});
    EXPECT_EQ(r.exit_status, 1);
    // Opened (truncated) before the retrieval.
    EXPECT_EQ(dir_.read("work/out"), "");

    dir_.write("work/out", "kept");
    // With -c the document is opened without being truncated, so a failed retrieval leaves the old
    // contents as they were.
    run({"-q", "-c", "-t", "1", "-O", "out", url()});
    EXPECT_EQ(dir_.read("work/out"), "kept");

    auto bad = run({"-q", "-O", "no/such/dir/out", url()});
    EXPECT_EQ(bad.exit_status, 1);
    // Quiet mode does not silence this error, and being the whole of the standard error it shows
    // that no retrieval was begun.
    EXPECT_EQ(bad.err, "no/such/dir/out: No such file or directory\n");
}

TEST_F(CommandLine, SummaryRules) {
    const std::string u = url();
    // One URL without recursion: no summary.
    auto one = run({"-t", "1", u});
    EXPECT_EQ(one.exit_status, 1);
    EXPECT_EQ(one.err.find("FINISHED --"), std::string::npos) << one.err;
    // Two URLs: a summary even when nothing was downloaded.
    auto two = run({"-t", "1", u, u});
    EXPECT_EQ(two.exit_status, 1);
    EXPECT_NE(two.err.find("\nFINISHED --"), std::string::npos) << two.err;
    EXPECT_NE(two.err.find("\nDownloaded: 0 bytes in 0 files\n"), std::string::npos) << two.err;
    // Page requisites turn recursion on, so one URL gets the summary too.
    auto requisites = run({"-t", "1", "-p", u});
    EXPECT_NE(requisites.err.find("\nFINISHED --"), std::string::npos) << requisites.err;
    // Quiet prints nothing of it.
    auto quiet = run({"-q", "-t", "1", u, u});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
}

TEST_F(CommandLine, InputFileWithoutUrls) {
    dir_.write("work/empty", "\n\n");
    // A file of blank lines holds no URLs, which is not treated as a failure. It does not count
    // towards the summary either: with one URL argument beside it, no "FINISHED" line appears.
    auto r = run({"-t", "1", url(), "-i", "empty"});
    // The input file's result replaces that of the failed URL argument.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("No URLs found in empty.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FINISHED"), std::string::npos) << r.err;
}

TEST_F(CommandLine, UnreadableInputFileEndsWithStatusOne) {
    for (const char* extra : {"", "-F"}) {
        SCOPED_TRACE(extra);
        std::vector<std::string> args = {"-i", "missing"};
        if (*extra)
            args.push_back(extra);
        auto r = run(args);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("missing: No such file or directory\n"), std::string::npos) << r.err;
    }
}

TEST_F(CommandLine, TerminationSignal) {
    // Reading URLs from a standard input that stays open keeps the program waiting.
    for (int sig : {SIGTERM, SIGINT}) {
        auto o = signalled_options(sig, 100);
        auto r = process_run(VRELTSSL_PATH, o);
        // Tells a real signal test from a run that ended before the banner appeared, in which case
        // the status below would say nothing about signal handling.
        EXPECT_TRUE(r.signal_sent) << sig;
        EXPECT_FALSE(r.timed_out) << sig;
        // Status 3 and the message on the standard output show that the program's own handler
        // ended it, not the default action of the signal.
        EXPECT_EQ(r.exit_status, 3) << sig;
        EXPECT_EQ(r.out, "\nTerminated by signal.\n") << sig;
    }
}

TEST_F(CommandLine, RedirectionSignalsDoNotEndTheProgram) {
    // With output not on a terminal SIGUSR1 and SIGHUP change nothing.
    for (int sig : {SIGUSR1, SIGHUP}) {
        auto o = signalled_options(sig, 50);
        // Ends the input after the signal so that the program can finish by itself. Without it the
        // run would go on waiting for URLs, since nothing else here ends it.
        o.stdin_close_after_signal = std::chrono::milliseconds(200);
        auto r = process_run(VRELTSSL_PATH, o);
        EXPECT_TRUE(r.signal_sent) << sig;
        EXPECT_EQ(r.exit_status, 0) << sig << r.err;
        EXPECT_NE(r.err.find("No URLs found in -.\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("redirecting"), std::string::npos) << r.err;
        // The default log name must not appear: a redirection would create it even if the message
        // about it were lost.
        EXPECT_FALSE(std::filesystem::exists(dir_.file("work/vrelt-log"))) << sig;
    }
}

TEST_F(CommandLine, RedirectionSignalOnATerminalMovesTheLogIntoANewFile) {
    // A symbolic link already holds the first name: it is neither followed nor reused.
    dir_.write("target", "untouched");
    // The link points outside "work" to an existing file, so following it would change "target".
    // The last check of the test looks for exactly that.
    std::filesystem::create_symlink(dir_.file("target"), dir_.file("work/vrelt-log"));
    for (int sig : {SIGUSR1, SIGHUP}) {
        auto o = signalled_options(sig, 50);
        // The one setting that differs from the previous test, and the reason why the log moves
        // here and stays where it is there.
        o.stderr_terminal = true;
        // The input then ends: the program logs again, and the log moves at that call.
        o.stdin_close_after_signal = std::chrono::milliseconds(200);
        auto r = process_run(VRELTSSL_PATH, o);
        ASSERT_TRUE(r.signal_sent) << sig;
        EXPECT_EQ(r.exit_status, 0) << sig << r.err;
        // The first round finds vrelt-log taken by the link and gets .1; the second finds .1 left
        // by the first and gets .2. The names therefore depend on the order of the signals in the
        // loop.
        const std::string name = sig == SIGUSR1 ? "vrelt-log.1" : "vrelt-log.2";
        const std::string signame = sig == SIGUSR1 ? "SIGUSR1" : "SIGHUP";
        EXPECT_NE(r.err.find(signame + " received, redirecting output to `" + name + "'.\n"),
                  std::string::npos)
            << r.err;
        // The message logged after the signal must be in the new file alone, not on the terminal
        // as well.
        EXPECT_EQ(r.err.find("No URLs found"), std::string::npos) << r.err;
        auto log = dir_.read("work/" + name);
        ASSERT_TRUE(log.has_value()) << name;
        // The file starts with the recent lines, then what followed the signal.
        EXPECT_EQ(log->rfind("DEBUG output created by Vrelt", 0), 0u) << *log;
        EXPECT_NE(log->find("No URLs found in -.\n"), std::string::npos) << *log;
    }
    EXPECT_EQ(dir_.read("target"), "untouched");
}

TEST_F(CommandLine, HangupIgnoredAtStartStaysIgnored) {
    auto o = options({"-d", "-i", "-"});
    o.stderr_terminal = true;
    // SIGHUP is already ignored when the program starts, as for a program run under nohup.
    // Everything else matches the terminal test above, where the same signal moves the log, so the
    // missing redirection can only come from this setting.
    o.ignored_signals = {SIGHUP};
    o.stdin_keep_open = true;
    o.signal_number = SIGHUP;
    o.signal_on_output = "DEBUG output created";
    o.signal_after = std::chrono::milliseconds(50);
    o.stdin_close_after_signal = std::chrono::milliseconds(200);
    auto r = process_run(VRELTSSL_PATH, o);
    ASSERT_TRUE(r.signal_sent);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("No URLs found in -.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("redirecting"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("work/vrelt-log")));
}

// ---------------------------------------------------------------- background start

// The invoking process ends once it has made the copy, which the test, a child
// subreaper, then inherits: the test waits for the copy's status and kills a copy
// still running when it ends.
class Background : public CommandLine {
  protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override {
        for (pid_t pid : copies_) {
            // Only a copy that is still a running child of this test.
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // Runs the invoking process (`program`, vreltssl or a shell that starts
    // it); returns when it has ended or, with `until_output_ends`, when
    // nothing holds its standard output and error open any more, as a caller
    // that reads them to their end waits.
    process_result start(process_options o, bool until_output_ends = false,
                         const char* program = VRELTSSL_PATH) {
        o.return_on_exit = !until_output_ends;
        o.time_limit = std::chrono::milliseconds(10000);
        process_result r = process_run(program, o);
        // On the standard error when the standard output carries the documents.
        const std::string marker = "Continuing in background. pid=";
        for (const std::string* stream : {&r.out, &r.err}) {
            size_t at = stream->find(marker);
            if (at == std::string::npos)
                continue;
            pid_t pid = static_cast<pid_t>(std::atoi(stream->c_str() + at + marker.size()));
            if (pid > 0)
                copies_.push_back(pid);
        }
        return r;
    }
    process_result start(std::vector<std::string> args, bool until_output_ends = false) {
        return start(options(std::move(args)), until_output_ends);
    }

    pid_t copy() const { return copies_.empty() ? 0 : copies_.back(); }

    // The copy's exit status, 128 + the signal that ended it, or -1 when it did
    // not end within the limit.
    int copy_status() {
        if (copy() <= 0)
            return -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t got = ::waitpid(copy(), &status, WNOHANG);
            if (got == copy()) {
                copies_.pop_back();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (got < 0)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string work_file(const std::string& name) const {
        return dir_.read("work/" + name).value_or("");
    }

    // Waits (bounded) until the file in the working directory holds `text`.
    bool wait_for_text(const std::string& name, const std::string& text) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (work_file(name).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The exit status of a copy whose pid line went into a file rather than
    // to the test: the child that the test, the subreaper, was left with once
    // the invoking process ended; -1 when none ended within the limit.
    int adopted_copy_status() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t got = ::waitpid(-1, &status, WNOHANG);
            if (got > 0)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (got < 0)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    std::string pid_line() const {
        return "Continuing in background. pid=" + std::to_string(copy()) + "\n";
    }

    std::vector<pid_t> copies_;
};

TEST_F(Background, ChosenLogReceivesTheWholeRun) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "one\n")));
    server.add(http_script().respond(http_response(200, "OK", {}, "two\n")));
    auto r = start({"-b", server.url("/a.txt"), server.url("/b.txt")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_GT(copy(), 0) << r.out;
    EXPECT_EQ(r.out, pid_line() + "Output will be written to `vrelt-log'.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(copy_status(), 0) << work_file("vrelt-log");
    EXPECT_EQ(work_file("a.txt"), "one\n");
    EXPECT_EQ(work_file("b.txt"), "two\n");
    std::string log = work_file("vrelt-log");
    EXPECT_NE(log.find("`a.txt' saved [4/4]"), std::string::npos) << log;
    const std::string summary = "Downloaded: 8 bytes in 2 files\n";
    ASSERT_GE(log.size(), summary.size()) << log;
    EXPECT_EQ(log.substr(log.size() - summary.size()), summary) << log;
}

TEST_F(Background, TakenLogNameGivesANumberedLog) {
    dir_.write("work/vrelt-log", "someone else's\n");
    auto r = start({"-b", url()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, pid_line() + "Output will be written to `vrelt-log.1'.\n");
    EXPECT_EQ(copy_status(), 1); // nothing listens at the URL
    EXPECT_EQ(work_file("vrelt-log"), "someone else's\n");
    EXPECT_NE(work_file("vrelt-log.1").find(" refused.\n"), std::string::npos)
        << work_file("vrelt-log.1");
}

TEST_F(Background, NamedLogPrintsOnlyThePidLine) {
    auto r = start({"-b", "-o", "log", url()});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, pid_line());
    EXPECT_EQ(copy_status(), 1);
    EXPECT_NE(work_file("log").find(" refused.\n"), std::string::npos) << work_file("log");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("work/vrelt-log")));
}

TEST_F(Background, LogThatCannotBeOpenedIsReportedInTheForeground) {
    std::filesystem::create_directory(dir_.file("work/logs"));
    auto r = start({"-b", "-o", "logs", url()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(copy(), 0);
    EXPECT_EQ(r.err, "logs: Is a directory\n");
}

TEST_F(Background, CopyReadsUrlsFromAPipe) {
    http_fixture server;
    server.add(http_script().respond(http_response(200, "OK", {}, "piped\n")));
    process_options o = options({"-b", "-o", "log", "-i", "-"});
    o.stdin_data = server.url("/p.txt") + "\n";
    auto r = start(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, pid_line());
    EXPECT_EQ(copy_status(), 0) << work_file("log");
    EXPECT_EQ(work_file("p.txt"), "piped\n");
}

TEST_F(Background, ClosedStandardInputNeverBecomesTheLog) {
    process_options o = options({"-b", "-o", "log", "-i", "-"});
    o.stdin_closed = true;
    auto r = start(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, pid_line());
    EXPECT_EQ(copy_status(), 0) << work_file("log");
    // Standard input is an empty /dev/null, not the log opened in its place.
    EXPECT_EQ(work_file("log"), "No URLs found in -.\n");
}

TEST_F(Background, TerminalStandardErrorGoesToTheLog) {
    // The copy's message about the output document reaches its log, not the
    // terminal the user may have left.
    process_options o = options({"-b", "-O", "missing/out", url()});
    o.stderr_terminal = true;
    auto r = start(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, pid_line() + "Output will be written to `vrelt-log'.\n");
    EXPECT_EQ(copy_status(), 1);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(work_file("vrelt-log").find("missing/out: No such file or directory\n"),
              std::string::npos)
        << work_file("vrelt-log");
}

TEST_F(Background, TerminationSignalEndsTheCopyWithStatusThree) {
    http_fixture server;
    server.add(
        http_script()
            .read_request()
            .send("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(4096, 'x'))
            .hold());
    auto r = start({"-b", "-o", "log", server.url("/slow")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_GT(copy(), 0) << r.out;
    ASSERT_TRUE(wait_for_text("log", "Length: 100,000")) << work_file("log");
    ASSERT_EQ(::kill(copy(), SIGTERM), 0);
    EXPECT_EQ(copy_status(), 3) << work_file("log");
    EXPECT_NE(work_file("log").find("\nTerminated by signal.\n"), std::string::npos)
        << work_file("log");
}

// A server that sends `body` slowly, in 16 parts a tenth of a second apart.
void trickle(http_fixture& server, const std::string& body) {
    server.add(
        http_script()
            .read_request()
            .send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")
            .send_chunked(body, static_cast<int64_t>(body.size() / 16), 100));
}

TEST_F(Background, CallerReadingTheOutputHasItAtOnce) {
    http_fixture server;
    const std::string body = std::string(16000, 'b');
    trickle(server, body);
    // The command substitution reads the program's output to its end, and
    // the shell's standard error is the test's pipe: neither is the copy's.
    auto r = start(options({"-c", "pid=$(\"$0\" -b \"$1\"); printf '%s\\n' \"$pid\"", VRELTSSL_PATH,
                            server.url("/slow.txt")}),
                   true, "/bin/sh");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    ASSERT_GT(copy(), 0) << r.out;
    EXPECT_EQ(r.out, pid_line() + "Output will be written to `vrelt-log'.\n");
    EXPECT_EQ(r.err, "");
    // The caller has its answer while the copy is still downloading.
    EXPECT_EQ(work_file("vrelt-log").find(" saved "), std::string::npos) << work_file("vrelt-log");
    EXPECT_TRUE(wait_for_text("vrelt-log", "`slow.txt' saved [16000/16000]"))
        << work_file("vrelt-log");
    EXPECT_EQ(copy_status(), 0) << work_file("vrelt-log");
    EXPECT_EQ(work_file("slow.txt"), body);
}

// The pipe holds the document alone: the invoking process's notice goes to
// the standard error.
TEST_F(Background, DocumentsOnStandardOutputKeepIt) {
    const std::string body = std::string(1600, 'd');
    const struct {
        const char* name;
        std::vector<std::string> log_args;
        std::string log_line;
    } cases[] = {
        {"-", {"-o", "log"}, ""},
        {"/dev/stdout", {"-o", "log"}, ""},
        {"-", {}, "Output will be written to `vrelt-log'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + c.log_line);
        http_fixture server;
        trickle(server, body);
        std::vector<std::string> args = c.log_args;
        args.insert(args.end(), {"-b", "-O", c.name, server.url("/doc")});
        auto r = start(args, true);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        ASSERT_GT(copy(), 0) << r.err;
        EXPECT_EQ(r.out, body);
        EXPECT_EQ(r.err, pid_line() + c.log_line);
        const std::string log = c.log_line.empty() ? "log" : "vrelt-log";
        EXPECT_EQ(copy_status(), 0) << work_file(log);
        EXPECT_NE(work_file(log).find(std::string("`") + c.name + "' saved [1600/1600]"),
                  std::string::npos)
            << work_file(log);
        std::remove(dir_.file("work/" + log).c_str());
    }
}

// The standard output redirected into a file that the output document names
// too, by a name of the standard output: the copy writes the document there,
// and the invoking process's notice goes to the standard error.
TEST_F(Background, OutputDocumentNamingTheStandardOutputWritesThere) {
    const std::string body = std::string(1600, 'o');
    for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
        SCOPED_TRACE(name);
        http_fixture server;
        // The answer waits until the invoking process has surely printed its line.
        server.add(
            http_script().read_request().pause(300).send(http_response(200, "OK", {}, body)));
        auto r = start(options({"-c", "\"$0\" -b -o log -O \"$1\" \"$2\" > out", VRELTSSL_PATH,
                                name, server.url("/doc")}),
                       false, "/bin/sh");
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.err, pid_line());
        EXPECT_EQ(adopted_copy_status(), 0) << work_file("log");
        EXPECT_EQ(work_file("out"), body) << work_file("log");
        EXPECT_NE(work_file("log").find(std::string("`") + name + "' saved [1600/1600]"),
                  std::string::npos)
            << work_file("log");
    }
}

} // namespace
