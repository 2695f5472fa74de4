// The command table, its value parsers, the startup-file line splitter, the
// startup files, and the settings the main program derives.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "host.h"
#include "init.h"
#include "init-internal.h"
#include "log.h"
#include "main.h"
#include "options.h"
#include "run-state.h"
#include "os2/process.h"
#include "os2/title.h"
#include "process.h"

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        exec_name = "vrelt";
        options_set_defaults();
        in_startup_file = 0;
    }
    void TearDown() override {
        in_startup_file = 0;
        options_set_defaults();
    }
};

// Runs option_set and gives what it printed on the standard output and error.
struct set_result {
    int ok;
    std::string out;
    std::string err;
};
set_result set(const std::string& key, const std::string& value) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int ok = option_set(key, value);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {ok, out, err};
}

// ---------------------------------------------------------------- the table

TEST_F(ConfigTest, TableIsSortedAndEveryKeyIsFoundInAnyCase) {
    ASSERT_FALSE(command_table.empty());
    for (size_t i = 1; i < command_table.size(); ++i)
        EXPECT_LT(std::string(command_table[i - 1].keyword), command_table[i].keyword);
    for (size_t i = 0; i < command_table.size(); ++i) {
        std::string key = command_table[i].keyword;
        EXPECT_EQ(command_find(key), static_cast<int>(i)) << key;
        std::string upper = key;
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(command_find(upper), static_cast<int>(i)) << upper;
    }
    EXPECT_EQ(command_find("nosuchkey"), -1);
    EXPECT_EQ(command_find(""), -1);
    EXPECT_EQ(command_find("a"), -1);
    EXPECT_EQ(command_find("zzz"), -1);
    EXPECT_EQ(command_find("use_proxy"), -1); // the splitter drops '_' first
}

TEST_F(ConfigTest, TableSizeOfThisBuild) {
    // 84 keys of the SSL build with the parse-files option, and checkcertificate.
    EXPECT_EQ(command_table.size(), 85u);
    EXPECT_GE(command_find("parsefile"), 0);
    EXPECT_GE(command_find("sslcertfile"), 0);
    EXPECT_GE(command_find("checkcertificate"), 0);
}

TEST_F(ConfigTest, UnknownKeyIsABug) {
    auto r = set("frobnicate", "1");
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, "vrelt: BUG: unknown command `frobnicate', value `1'.\n");
}

TEST_F(ConfigTest, KeysReachTheirFields) {
    struct row {
        const char* key;
        const char* value;
        int option_record::*field;
        int expected;
    };
    const row rows[] = {
        {"continue", "on", &option_record::alwaysrest, 1},
        {"numtries", "7", &option_record::tries, 7},
        {"checkcertificate", "off", &option_record::checkcertificate, 0},
        {"robots", "off", &option_record::robots, 0},
        {"Verbose", "ON", &option_record::verbose, 1},
        {"cutdirs", "3", &option_record::cutdirs, 3},
        {"backups", "2", &option_record::backups, 2},
        {"parsefile", "1", &option_record::parsefile, 1},
    };
    for (const row& r : rows) {
        options_set_defaults();
        auto result = set(r.key, r.value);
        EXPECT_EQ(result.ok, 1) << r.key;
        EXPECT_EQ(opt.*r.field, r.expected) << r.key;
    }
}

// ---------------------------------------------------------------- flags

TEST_F(ConfigTest, OnOffValues) {
    struct row {
        const char* value;
        int ok;
        int stored; // the field afterwards (it starts at 1)
    };
    const row rows[] = {
        {"on", 1, 1},  {"ON", 1, 1},   {"oN", 1, 1},  {"1", 1, 1},  {"off", 1, 0},
        {"OFF", 1, 0}, {"0", 1, 0},    {"yes", 0, 1}, {"", 0, 1},   {"01", 0, 1},
        {"on ", 0, 1}, {"true", 0, 1}, {"2", 0, 1},   {"-1", 0, 1},
    };
    for (const row& r : rows) {
        opt.glob = 1;
        auto result = set("glob", r.value);
        EXPECT_EQ(result.ok, r.ok) << r.value;
        EXPECT_EQ(opt.glob, r.stored) << r.value;
        EXPECT_EQ(result.err, r.ok ? "" : "vrelt: glob: Please specify on or off.\n") << r.value;
    }
}

TEST_F(ConfigTest, LockableOnOff) {
    struct row {
        int before;
        const char* value;
        int ok;
        int after;
    };
    const row rows[] = {
        {0, "always", 1, 2}, {0, "ALWAYS", 1, 2}, {0, "2", 1, 2},       {0, "on", 1, 1},
        {1, "off", 1, 0},    {0, "never", 1, -1}, {0, "-1", 1, -1},     {0, "maybe", 0, 0},
        {2, "off", 1, 2},    {-1, "on", 1, -1},   {-1, "bogus", 1, -1},
    };
    for (const row& r : rows) {
        opt.passiveftp = r.before;
        auto result = set("passiveftp", r.value);
        EXPECT_EQ(result.ok, r.ok) << r.before << " " << r.value;
        EXPECT_EQ(opt.passiveftp, r.after) << r.before << " " << r.value;
        if (!r.ok) {
            EXPECT_EQ(result.err, "vrelt: passiveftp: Please specify always, on, off, or never.\n");
        }
    }
}

// ---------------------------------------------------------------- numbers

TEST(DecimalParse, Values) {
    struct row {
        const char* text;
        int64_t value;
    };
    const row rows[] = {
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", -1},
        {"99999999999999999999", -1},
        {"", -1},
        {"-1", -1},
        {"+1", -1},
        {" 1", -1},
        {"1 ", -1},
        {"1e3", -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(decimal_parse(r.text), r.value) << r.text;
}

TEST_F(ConfigTest, NumbersAndInf) {
    struct row {
        const char* key;
        const char* value;
        int ok;
        int stored; // the field starts at 99
    };
    const row rows[] = {
        {"tries", "5", 1, 5},           {"tries", "inf", 1, 0},
        {"tries", "INF", 1, 0},         {"reclevel", "Inf", 1, 0},
        {"tries", "0", 1, 0},           {"tries", "2147483647", 1, INT_MAX},
        {"tries", "2147483648", 0, 99}, {"tries", "99999999999999999999999", 0, 99},
        {"tries", "x", 0, 99},          {"tries", "", 0, 99},
        {"tries", "-3", 0, 99},         {"tries", "5 ", 0, 99},
        {"cutdirs", "inf", 0, 99},      {"dotsinline", "0", 0, 99},
        {"dotspacing", "0", 0, 99},     {"dotspacing", "-4", 0, 99},
        {"dotspacing", "12", 1, 12},
    };
    for (const row& r : rows) {
        int option_record::*field = std::string(r.key) == "tries"      ? &option_record::tries
                                    : std::string(r.key) == "reclevel" ? &option_record::reclevel
                                    : std::string(r.key) == "cutdirs"  ? &option_record::cutdirs
                                    : std::string(r.key) == "dotsinline"
                                        ? &option_record::dotsinline
                                        : &option_record::dotspacing;
        opt.*field = 99;
        auto result = set(r.key, r.value);
        EXPECT_EQ(result.ok, r.ok) << r.key << "=" << r.value;
        EXPECT_EQ(opt.*field, r.stored) << r.key << "=" << r.value;
        if (!r.ok) {
            EXPECT_EQ(result.err, std::string("vrelt: ") + r.key + ": Invalid specification `" +
                                      r.value + "'.\n");
        }
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(ConfigTest, ByteCounts) {
    struct row {
        const char* key;
        const char* value;
        int ok;
        int64_t stored; // the field starts at 77
    };
    const row rows[] = {
        {"quota", "5K", 1, 5120},
        {"quota", "5k", 1, 5120},
        {"quota", "1m", 1, 1048576},
        {"quota", "3M", 1, 3145728},
        {"quota", "2g", 1, 2147483648LL},
        {"quota", "5G", 1, 5368709120LL},
        {"quota", "123", 1, 123},
        {"quota", "0", 1, 0},
        {"quota", "inf", 1, 0},
        {"quota", "9223372036854775807", 1, INT64_MAX},
        {"quota", "8589934591g", 1, 8589934591LL << 30},
        {"quota", "8589934592g", 0, 77},
        {"quota", "9007199254740992k", 0, 77},
        {"quota", "9223372036854775808", 0, 77},
        {"quota", "INF", 0, 77},
        {"quota", "Inf", 0, 77},
        {"quota", "1.5m", 0, 77},
        {"quota", "5kb", 0, 77},
        {"quota", "", 0, 77},
        {"quota", "k", 0, 77},
        {"quota", "5t", 0, 77},
        {"quota", "-5", 0, 77},
        {"dotbytes", "8k", 1, 8192},
        {"dotbytes", "0", 0, 77},
        {"dotbytes", "inf", 0, 77},
    };
    for (const row& r : rows) {
        int64_t option_record::*field =
            std::string(r.key) == "quota" ? &option_record::quota : &option_record::dotbytes;
        opt.*field = 77;
        auto result = set(r.key, r.value);
        EXPECT_EQ(result.ok, r.ok) << r.key << "=" << r.value;
        EXPECT_EQ(opt.*field, r.stored) << r.key << "=" << r.value;
        // Key first, without a full stop; never on the standard output.
        EXPECT_EQ(result.err,
                  r.ok ? "" : std::string(r.key) + ": Invalid specification `" + r.value + "'\n");
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(ConfigTest, TimePeriods) {
    struct row {
        const char* value;
        int ok;
        int stored; // the field starts at 55
    };
    const row rows[] = {
        {"30", 1, 30},
        {"0", 1, 0},
        {"2m", 1, 120},
        {"2M", 1, 120},
        {"1h", 1, 3600},
        {"1H", 1, 3600},
        {"2d", 1, 172800},
        {"1w", 1, 604800},
        {"1W", 1, 604800},
        {"3550w", 1, 3550 * 604800},
        {"2147483647", 1, INT_MAX},
        {"3551w", 0, 55},
        {"2147483648", 0, 55},
        {"30s", 0, 55},
        {"", 0, 55},
        {"m", 0, 55},
        {"1mm", 0, 55},
        {"-1", 0, 55},
        {"1.5h", 0, 55},
    };
    for (const row& r : rows) {
        opt.timeout = 55;
        auto result = set("timeout", r.value);
        EXPECT_EQ(result.ok, r.ok) << r.value;
        EXPECT_EQ(opt.timeout, r.stored) << r.value;
        EXPECT_EQ(result.err,
                  r.ok ? "" : std::string("timeout: Invalid specification `") + r.value + "'\n");
        EXPECT_EQ(result.out, "");
    }
}

// ---------------------------------------------------------------- texts and lists

TEST_F(ConfigTest, StringsAreReplaced) {
    EXPECT_EQ(set("login", "alice").ok, 1);
    EXPECT_EQ(opt.login, "alice");
    EXPECT_EQ(set("login", "").ok, 1);
    EXPECT_EQ(opt.login, "");
    EXPECT_EQ(set("httpproxy", "http://127.0.0.1:1/").ok, 1);
    EXPECT_EQ(opt.httpproxy, "http://127.0.0.1:1/");
}

TEST_F(ConfigTest, FileNamesExpandTildeOnlyInStartupFiles) {
    setenv("HOME", "/home/u/", 1);
    struct row {
        int in_file;
        const char* value;
        const char* stored;
    };
    const row rows[] = {
        {1, "~/dl", "/home/u/dl"}, {1, "~//dl", "/home/u/dl"}, {1, "~/", "/home/u/"},
        {1, "~dl", "~dl"},         {1, "dl/~/x", "dl/~/x"},    {1, "~", "~"},
        {0, "~/dl", "~/dl"},       {0, "plain", "plain"},
    };
    for (const row& r : rows) {
        in_startup_file = r.in_file;
        EXPECT_EQ(set("dirprefix", r.value).ok, 1);
        EXPECT_EQ(opt.dirprefix, r.stored) << r.in_file << " " << r.value;
    }
    setenv("HOME", "/", 1);
    in_startup_file = 1;
    set("logfile", "~/log");
    EXPECT_EQ(opt.logfile, "/log");
}

TEST_F(ConfigTest, ListsAddUpAndAnEmptyValueClears) {
    set("accept", "gif, jpg");
    set("accept", "png");
    EXPECT_EQ(opt.accept, (std::vector<std::string>{"gif", "jpg", "png"}));
    set("accept", "a ,b,,c,");
    EXPECT_EQ(opt.accept, (std::vector<std::string>{"gif", "jpg", "png", "a ", "b", "", "c", ""}));
    set("accept", "");
    EXPECT_TRUE(opt.accept.empty());

    set("excludedirectories", "/cgi-bin/, /tmp,/,a//");
    EXPECT_EQ(opt.excludedirectories, (std::vector<std::string>{"/cgi-bin", "/tmp", "/", "a/"}));
    set("excludedirectories", "");
    EXPECT_TRUE(opt.excludedirectories.empty());
}

TEST_F(ConfigTest, Headers) {
    set("header", "X-A: 1");
    set("header", "X-A: 1");
    EXPECT_EQ(opt.header, "X-A: 1\r\nX-A: 1\r\n");
    set("header", "");
    EXPECT_FALSE(opt.header.has_value());

    const char* refused[] = {"X A: 1",          ": v",  "novalue", "X-A: 1\r", "X-A: 1\nX-B: 2",
                             "X-A: \r\nX-B: 2", " X: y"};
    for (const char* value : refused) {
        auto r = set("header", value);
        EXPECT_EQ(r.ok, 0) << value;
        EXPECT_EQ(r.err, std::string("vrelt: header: Invalid specification `") + value + "'.\n");
        EXPECT_FALSE(opt.header.has_value()) << value;
    }
    EXPECT_EQ(set("header", "X-Empty:").ok, 1);
    EXPECT_EQ(opt.header, "X-Empty:\r\n");
}

TEST(HeaderLineValid, Table) {
    struct row {
        const char* text;
        int valid;
    };
    const row rows[] = {
        {"Name: value", 1}, {"Name:", 1},      {"N:v", 1},       {"Name :v", 0},
        {"Na me: v", 0},    {":v", 0},         {"", 0},          {"Name", 0},
        {"Name: a\nb", 0},  {"Name: a\rb", 0}, {"\tName: v", 0}, {"Name: a b", 1},
    };
    for (const row& r : rows)
        EXPECT_EQ(header_line_valid(r.text), r.valid) << r.text;
}

TEST_F(ConfigTest, UserAgent) {
    EXPECT_EQ(set("useragent", "Agent/1.0 (test)").ok, 1);
    EXPECT_EQ(opt.useragent, "Agent/1.0 (test)");
    for (const char* value : {"", "a\nb", "a\rb", "a\r\nX-Evil: 1"}) {
        auto r = set("useragent", value);
        EXPECT_EQ(r.ok, 0) << value;
        EXPECT_EQ(r.err, std::string("vrelt: useragent: Invalid specification `") + value + "'.\n");
        EXPECT_EQ(opt.useragent, "Agent/1.0 (test)");
    }
}

// ---------------------------------------------------------------- special parsers

TEST_F(ConfigTest, DirectoriesOffSticksThroughRecursionMirrorAndRequisites) {
    set("dirstruct", "off");
    EXPECT_EQ(opt.no_dirs, 1);
    set("recursive", "on");
    EXPECT_EQ(opt.recursive, 1);
    EXPECT_EQ(opt.dirstruct, 0);
    set("mirror", "on");
    EXPECT_EQ(opt.dirstruct, 0);
    EXPECT_EQ(opt.timestamping, 1);

    options_set_defaults();
    set("recursive", "on");
    EXPECT_EQ(opt.dirstruct, 1);
    set("dirstruct", "on");
    EXPECT_EQ(opt.no_dirs, 0);
}

TEST_F(ConfigTest, Mirror) {
    EXPECT_EQ(set("mirror", "off").ok, 1);
    EXPECT_EQ(opt.recursive, 0);
    EXPECT_EQ(opt.reclevel, 5);
    EXPECT_EQ(set("mirror", "on").ok, 1);
    EXPECT_EQ(opt.recursive, 1);
    EXPECT_EQ(opt.dirstruct, 1);
    EXPECT_EQ(opt.timestamping, 1);
    EXPECT_EQ(opt.reclevel, -1);
    EXPECT_EQ(opt.removelisting, 0);
    EXPECT_EQ(set("mirror", "sure").ok, 0);
}

TEST_F(ConfigTest, Htmlify) {
    EXPECT_EQ(set("htmlify", "on").ok, 1);
    EXPECT_EQ(opt.removelisting, 1);
    EXPECT_EQ(set("htmlify", "off").ok, 1);
    EXPECT_EQ(opt.htmlify, 0);
    EXPECT_EQ(opt.removelisting, 0);
    opt.removelisting = 1;
    EXPECT_EQ(set("htmlify", "bad").ok, 0);
    EXPECT_EQ(opt.removelisting, 1);
}

TEST_F(ConfigTest, DotStyles) {
    struct row {
        const char* name;
        int64_t bytes;
        int spacing;
        int in_line;
    };
    const row rows[] = {
        {"default", 1024, 10, 50}, {"binary", 8192, 16, 48}, {"MEGA", 65536, 8, 48},
        {"Giga", 1048576, 8, 32},  {"micro", 128, 8, 48},
    };
    for (const row& r : rows) {
        options_set_defaults();
        EXPECT_EQ(set("dotstyle", r.name).ok, 1);
        EXPECT_EQ(opt.dotbytes, r.bytes) << r.name;
        EXPECT_EQ(opt.dotspacing, r.spacing) << r.name;
        EXPECT_EQ(opt.dotsinline, r.in_line) << r.name;
    }
    auto r = set("dotstyle", "tera");
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, "vrelt: dotstyle: Invalid specification `tera'.\n");
    EXPECT_EQ(opt.dotbytes, 128);
}

TEST_F(ConfigTest, BindAddress) {
    host_resolver fake;
    fake.by_name = [](const std::string& name, int* error) -> std::optional<in_addr> {
        if (name == "loopback.test") {
            in_addr a{};
            inet_pton(AF_INET, "127.0.0.7", &a);
            return a;
        }
        *error = 1;
        return std::nullopt;
    };
    fake.by_address = [](in_addr, int*) { return false; };
    host_resolver_set(fake);
    host_caches_init();

    EXPECT_EQ(set("bindaddress", "127.0.0.1").ok, 1);
    ASSERT_TRUE(opt.bindaddress.has_value());
    EXPECT_EQ(opt.bindaddress->sin_family, AF_INET);
    EXPECT_EQ(opt.bindaddress->sin_port, 0);
    EXPECT_EQ(ntohl(opt.bindaddress->sin_addr.s_addr), 0x7f000001u);

    EXPECT_EQ(set("bindaddress", "loopback.test").ok, 1);
    EXPECT_EQ(ntohl(opt.bindaddress->sin_addr.s_addr), 0x7f000007u);

    auto r = set("bindaddress", "nowhere.test");
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.err, "vrelt: bindaddress: Cannot convert `nowhere.test' to an IP address.\n");
    EXPECT_EQ(ntohl(opt.bindaddress->sin_addr.s_addr), 0x7f000007u);

    host_caches_free();
    host_resolver_set({});
}

// ---------------------------------------------------------------- startup lines

TEST(StartupLineParse, Table) {
    struct row {
        const char* line;
        int result;
        const char* key;
        const char* value;
    };
    const row rows[] = {
        {"tries=5", 1, "tries", "5"},
        {"tries = 5  \n", 1, "tries", "5"},
        {"  \t tries\t=\t5\r\n", 1, "tries", "5"},
        {"Use_Proxy = off", 1, "UseProxy", "off"},
        {"use-proxy=off", 1, "useproxy", "off"},
        {"accept =", 1, "accept", ""},
        {"accept =   \n", 1, "accept", ""},
        {"header = X: a # b", 1, "header", "X: a # b"},
        {"referer = http://h/ =x", 1, "referer", "http://h/ =x"},
        {"", -1, nullptr, nullptr},
        {"   \t\n", -1, nullptr, nullptr},
        {"# a remark", -1, nullptr, nullptr},
        {"   # tries = 5", -1, nullptr, nullptr},
        {"tries", 0, nullptr, nullptr},
        {"tries 5", 0, nullptr, nullptr},
        {"tries: 5", 0, nullptr, nullptr},
        {"tries5=1", 0, nullptr, nullptr},
        {"nosuchkey = 1", 0, nullptr, nullptr},
        {"= 5", 0, nullptr, nullptr},
        {"tries\n", 0, nullptr, nullptr},
    };
    for (const row& r : rows) {
        std::string key = "untouched", value = "untouched";
        EXPECT_EQ(startup_line_parse(r.line, key, value), r.result) << r.line;
        if (r.result == 1) {
            EXPECT_EQ(key, r.key) << r.line;
            EXPECT_EQ(value, r.value) << r.line;
        } else {
            EXPECT_EQ(key, "untouched") << r.line;
        }
    }
}

// ---------------------------------------------------------------- startup files

class StartupFileTest : public ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        saved_home_ = getenv_copy("HOME");
        saved_vreltrc_ = getenv_copy("VRELTRC");
        saved_etc_ = getenv_copy("ETC");
        setenv("HOME", dir_.file("home").c_str(), 1);
        setenv("ETC", dir_.file("etc").c_str(), 1);
        unsetenv("VRELTRC");
        std::filesystem::create_directories(dir_.file("home"));
        std::filesystem::create_directories(dir_.file("etc"));
    }
    void TearDown() override {
        restore("HOME", saved_home_);
        restore("VRELTRC", saved_vreltrc_);
        restore("ETC", saved_etc_);
        ConfigTest::TearDown();
    }
    static std::optional<std::string> getenv_copy(const char* name) {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    scoped_temp_dir dir_;
    std::optional<std::string> saved_home_, saved_vreltrc_, saved_etc_;
};

TEST_F(StartupFileTest, LinesAreAppliedAndErrorsReportedWithTheirLineNumbers) {
    dir_.write("rc", "# comment\n"
                     "tries = 7\r\n"
                     "\n"
                     "bogus = 1\n"
                     "timeout = 30s\n"
                     "waitretry=4\n"
                     "dirprefix = ~/dl\n"
                     "accept = gif, jpg\n"
                     "tries");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    startup_file_run(dir_.file("rc"));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opt.tries, 7);
    EXPECT_EQ(opt.waitretry, 4);
    EXPECT_EQ(opt.dirprefix, dir_.file("home") + "/dl");
    EXPECT_EQ(opt.accept, (std::vector<std::string>{"gif", "jpg"}));
    EXPECT_EQ(out, "");
    std::string rc = dir_.file("rc");
    EXPECT_EQ(err, "vrelt: Error in " + rc + " at line 4.\n" +
                       "timeout: Invalid specification `30s'\n" + "vrelt: Error in " + rc +
                       " at line 5.\n" + "vrelt: Error in " + rc + " at line 9.\n");
    EXPECT_EQ(in_startup_file, 0);
}

TEST_F(StartupFileTest, UnreadableFileIsReportedAndSkipped) {
    ::testing::internal::CaptureStderr();
    startup_file_run(dir_.file("missing"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vrelt: Cannot read " + dir_.file("missing") + " (No such file or directory).\n");
}

TEST_F(StartupFileTest, SystemThenUserFile) {
    dir_.write("etc/.vreltrc", "tries = 3\nwait = 2\n");
    dir_.write("home/.vreltrc", "tries = 4\n");
    options_initialize();
    EXPECT_EQ(opt.tries, 4);
    EXPECT_EQ(opt.wait, 2);
}

TEST_F(StartupFileTest, VreltrcReplacesTheHomeFile) {
    dir_.write("home/.vreltrc", "tries = 4\n");
    dir_.write("other", "tries = 9\n");
    setenv("VRELTRC", dir_.file("other").c_str(), 1);
    options_initialize();
    EXPECT_EQ(opt.tries, 9);
    EXPECT_EQ(user_startup_file_name(), dir_.file("other"));
}

TEST_F(StartupFileTest, EmptyVreltrcAndEtcAreUnset) {
    setenv("VRELTRC", "", 1);
    setenv("ETC", "", 1);
    EXPECT_EQ(system_startup_file_name(), "/etc/.vreltrc");
    EXPECT_FALSE(user_startup_file_name().has_value());
    dir_.write("home/.vreltrc", "tries = 4\n");
    EXPECT_EQ(user_startup_file_name(), dir_.file("home") + "/.vreltrc");
}

TEST_F(StartupFileTest, MissingVreltrcFileEndsTheProgram) {
    setenv("VRELTRC", dir_.file("nope").c_str(), 1);
    EXPECT_EXIT(user_startup_file_name(), ::testing::ExitedWithCode(1),
                "vrelt: .*/nope: No such file or directory\\.");
}

TEST_F(StartupFileTest, SameFileIsReadOnce) {
    dir_.write("etc/.vreltrc", "header = X: 1\n");
    setenv("VRELTRC", dir_.file("etc/.vreltrc").c_str(), 1);
    ::testing::internal::CaptureStderr();
    options_initialize();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opt.header, "X: 1\r\n");
    EXPECT_EQ(err, "vrelt: Warning: Both system and user vreltrc point to `" +
                       dir_.file("etc/.vreltrc") + "'.\n");
}

TEST_F(StartupFileTest, NamesDifferingInCaseAreDifferentFiles) {
    dir_.write("etc/.vreltrc", "header = X: 1\n");
    dir_.write("etc/.VRELTRC", "header = Y: 2\n");
    setenv("VRELTRC", dir_.file("etc/.VRELTRC").c_str(), 1);
    ::testing::internal::CaptureStderr();
    options_initialize();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(opt.header, "X: 1\r\nY: 2\r\n");
}

TEST_F(StartupFileTest, HomeFallsBackToThePasswordEntry) {
    unsetenv("HOME");
    std::optional<std::string> home = home_directory();
    // The test user has a password entry with a home directory on any sane system.
    ASSERT_TRUE(home.has_value());
    EXPECT_FALSE(home->empty());
    setenv("HOME", "", 1);
    EXPECT_EQ(home_directory(), home);
    setenv("HOME", "/x", 1);
    EXPECT_EQ(home_directory(), "/x");
}

TEST_F(StartupFileTest, TitleOfTheFirstUrlHidesItsPassword) {
    std::vector<std::string> titles;
    title_set_backend(
        task_list_backend{[](long) {
                              return std::optional<task_list_entry>(task_list_entry{1, "start"});
                          },
                          [&titles](const std::string& title) { titles.push_back(title); }});
    const std::string port = std::to_string(closed_loopback_port());
    std::vector<std::string> args = {"vrelt", "-q", "-t", "1",
                                     "http://user:secret@127.0.0.1:" + port + "/f"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = main_program(static_cast<int>(args.size()), argv.data());
    title_set_backend({});
    EXPECT_EQ(status, 1); // nothing listens there
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.front(), "VRelt [http://user:<password>@127.0.0.1:" + port + "/f]");
    for (const std::string& title : titles)
        EXPECT_EQ(title.find("secret"), std::string::npos) << title;
}

// ---------------------------------------------------------------- the command line

command_line parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vrelt");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return command_line_parse(static_cast<int>(args.size()), argv.data());
}

TEST_F(ConfigTest, NoLetters) {
    struct row {
        const char* letter;
        int option_record::*field;
        int expected;
    };
    const row rows[] = {
        {"v", &option_record::verbose, 0},    {"h", &option_record::simplehostcheck, 1},
        {"H", &option_record::addhostdir, 0}, {"d", &option_record::dirstruct, 0},
        {"c", &option_record::noclobber, 1},  {"r", &option_record::removelisting, 0},
        {"p", &option_record::noparent, 1},   {"k", &option_record::httpkeepalive, 0},
    };
    for (const row& r : rows) {
        options_set_defaults();
        opt.dirstruct = 1;
        parse({std::string("-n") + r.letter, "u"});
        EXPECT_EQ(opt.*r.field, r.expected) << r.letter;
        options_set_defaults();
        opt.dirstruct = 1;
        parse({std::string("--no=") + r.letter});
        EXPECT_EQ(opt.*r.field, r.expected) << r.letter;
    }
    options_set_defaults();
    parse({"-nvdHc"});
    EXPECT_EQ(opt.verbose, 0);
    EXPECT_EQ(opt.no_dirs, 1);
    EXPECT_EQ(opt.addhostdir, 0);
    EXPECT_EQ(opt.noclobber, 1);
}

TEST_F(ConfigTest, BadNoLetterEndsTheProgram) {
    EXPECT_EXIT(parse({"-nvx"}), ::testing::ExitedWithCode(1), "");
}

TEST_F(ConfigTest, EveryOptionReachesItsSetting) {
    // Each option in its long form and, where it has one, its short form.
    struct row {
        std::vector<std::string> long_form;
        std::vector<std::string> short_form; // empty: none
        std::function<bool()> check;
    };
    auto flag = [](int option_record::*field, int value) {
        return [field, value] { return opt.*field == value; };
    };
    auto text = [](std::optional<std::string> option_record::*field, const char* value) {
        return [field, value] { return opt.*field == value; };
    };
    auto list = [](std::vector<std::string> option_record::*field) {
        return [field] { return opt.*field == std::vector<std::string>{"v1", "v2"}; };
    };
    using o = option_record;
    const std::vector<row> rows = {
        {{"--background"}, {"-b"}, flag(&o::background, 1)},
        {{"--backup-converted"}, {"-K"}, flag(&o::backupconverted, 1)},
        {{"--continue"}, {"-c"}, flag(&o::alwaysrest, 1)},
        {{"--convert-links"}, {"-k"}, flag(&o::convertlinks, 1)},
        {{"--debug"}, {"-d"}, flag(&o::debug, 1)},
        {{"--delete-after"}, {}, flag(&o::deleteafter, 1)},
        {{"--dont-remove-listing"}, {}, flag(&o::removelisting, 0)},
        {{"--follow-ftp"}, {}, flag(&o::followftp, 1)},
        {{"--force-directories"}, {"-x"}, flag(&o::dirstruct, 1)},
        {{"--force-hier"}, {}, flag(&o::dirstruct, 1)},
        {{"--force-html"}, {"-F"}, flag(&o::forcehtml, 1)},
        {{"--html-extension"}, {"-E"}, flag(&o::htmlextension, 1)},
        {{"--ignore-length"}, {}, flag(&o::ignorelength, 1)},
        {{"--mirror"}, {"-m"}, flag(&o::timestamping, 1)},
        {{"--no-clobber"}, {}, flag(&o::noclobber, 1)},
        {{"--no-directories"}, {}, flag(&o::no_dirs, 1)},
        {{"--no-host-directories"}, {}, flag(&o::addhostdir, 0)},
        {{"--no-host-lookup"}, {}, flag(&o::simplehostcheck, 1)},
        {{"--no-http-keep-alive"}, {}, flag(&o::httpkeepalive, 0)},
        {{"--no-parent"}, {}, flag(&o::noparent, 1)},
        {{"--non-verbose"}, {}, flag(&o::verbose, 0)},
        {{"--parse-files"}, {}, flag(&o::parsefile, 1)},
        {{"--passive-ftp"}, {}, flag(&o::passiveftp, 1)},
        {{"--page-requisites"}, {"-p"}, flag(&o::pagerequisites, 1)},
        {{"--quiet"}, {"-q"}, flag(&o::quiet, 1)},
        {{"--recursive"}, {"-r"}, flag(&o::recursive, 1)},
        {{"--relative"}, {"-L"}, flag(&o::relativeonly, 1)},
        {{"--retr-symlinks"}, {}, flag(&o::retrsymlinks, 1)},
        {{"--save-headers"}, {"-s"}, flag(&o::saveheaders, 1)},
        {{"--server-response"}, {"-S"}, flag(&o::serverresponse, 1)},
        {{"--span-hosts"}, {"-H"}, flag(&o::spanhosts, 1)},
        {{"--spider"}, {}, flag(&o::spider, 1)},
        {{"--timestamping"}, {"-N"}, flag(&o::timestamping, 1)},
        {{"--verbose"}, {"-v"}, flag(&o::verbose, 1)},
        {{"--accept=v1,v2"}, {"-A", "v1,v2"}, list(&o::accept)},
        {{"--append-output=f"}, {"-a", "f"}, text(&o::logfile, "f")},
        {{"--backups=3"}, {}, flag(&o::backups, 3)},
        {{"--base=u"}, {"-B", "u"}, text(&o::base, "u")},
        {{"--bind-address=127.0.0.1"}, {}, [] { return opt.bindaddress.has_value(); }},
        {{"--cache=off"}, {"-C", "off"}, flag(&o::cache, 0)},
        {{"--cookies=off"}, {}, flag(&o::cookies, 0)},
        {{"--cut-dirs=2"}, {}, flag(&o::cutdirs, 2)},
        {{"--directory-prefix=d"}, {"-P", "d"}, text(&o::dirprefix, "d")},
        {{"--domains=v1,v2"}, {"-D", "v1,v2"}, list(&o::domains)},
        {{"--dot-style=mega"}, {}, [] { return opt.dotbytes == 65536; }},
        {{"--execute=tries=4"}, {"-e", "tries=4"}, flag(&o::tries, 4)},
        {{"--exclude-directories=v1,v2"}, {"-X", "v1,v2"}, list(&o::excludedirectories)},
        {{"--exclude-domains=v1,v2"}, {}, list(&o::excludedomains)},
        {{"--follow-tags=v1,v2"}, {}, list(&o::followtags)},
        {{"--glob=off"}, {"-g", "off"}, flag(&o::glob, 0)},
        {{"--header=X: 1"}, {}, text(&o::header, "X: 1\r\n")},
        {{"--htmlify=off"}, {}, flag(&o::htmlify, 0)},
        {{"--http-passwd=p"}, {}, text(&o::httppasswd, "p")},
        {{"--http-user=u"}, {}, text(&o::httpuser, "u")},
        {{"--ignore-tags=v1,v2"}, {"-G", "v1,v2"}, list(&o::ignoretags)},
        {{"--include-directories=v1,v2"}, {"-I", "v1,v2"}, list(&o::includedirectories)},
        {{"--input-file=f"}, {"-i", "f"}, text(&o::input, "f")},
        {{"--level=3"}, {"-l", "3"}, flag(&o::reclevel, 3)},
        {{"--load-cookies=f"}, {}, text(&o::loadcookies, "f")},
        {{"--no=c"}, {"-n", "c"}, flag(&o::noclobber, 1)},
        {{"--output-document=f"}, {"-O", "f"}, text(&o::outputdocument, "f")},
        {{"--output-file=f"}, {"-o", "f"}, text(&o::logfile, "f")},
        {{"--proxy=off"}, {"-Y", "off"}, flag(&o::useproxy, 0)},
        {{"--use-proxy=off"}, {}, flag(&o::useproxy, 0)},
        {{"--proxy-passwd=p"}, {}, text(&o::proxypasswd, "p")},
        {{"--proxy-user=u"}, {}, text(&o::proxyuser, "u")},
        {{"--quota=2k"}, {"-Q", "2k"}, [] { return opt.quota == 2048; }},
        {{"--reject=v1,v2"}, {"-R", "v1,v2"}, list(&o::reject)},
        {{"--save-cookies=f"}, {}, text(&o::savecookies, "f")},
        {{"--timeout=2m"}, {"-T", "2m"}, flag(&o::timeout, 120)},
        {{"--tries=3"}, {"-t", "3"}, flag(&o::tries, 3)},
        {{"--user-agent=A/1"}, {"-U", "A/1"}, text(&o::useragent, "A/1")},
        {{"--referer=r"}, {}, text(&o::referer, "r")},
        {{"--sslcertfile=c"}, {}, text(&o::sslcertfile, "c")},
        {{"--sslcertkey=k"}, {}, text(&o::sslcertkey, "k")},
        {{"--wait=7"}, {"-w", "7"}, flag(&o::wait, 7)},
        {{"--waitretry=8"}, {}, flag(&o::waitretry, 8)},
        {{"--no-check-certificate"}, {}, flag(&o::checkcertificate, 0)},
    };
    host_caches_init();
    for (const row& r : rows) {
        for (const auto& args : {r.long_form, r.short_form}) {
            if (args.empty())
                continue;
            options_set_defaults();
            parse(args);
            EXPECT_TRUE(r.check()) << args[0];
        }
    }
    host_caches_free();
}

TEST_F(ConfigTest, CommandLineCollectsUrlsAndFlags) {
    command_line line = parse({"u1", "-t", "3", "u2", "--waitretry=4", "-a", "log", "--", "-u3"});
    EXPECT_EQ(line.urls, (std::vector<std::string>{"u1", "u2", "-u3"}));
    EXPECT_TRUE(line.waitretry_given);
    EXPECT_TRUE(line.append_log);
    EXPECT_EQ(opt.tries, 3);
    EXPECT_EQ(opt.logfile, "log");

    options_set_defaults();
    line = parse({"--parse-file", "--proxy=off", "-W", "--force-hier"});
    EXPECT_TRUE(line.urls.empty());
    EXPECT_FALSE(line.waitretry_given);
    EXPECT_FALSE(line.append_log);
    EXPECT_EQ(opt.parsefile, 1);
    EXPECT_EQ(opt.useproxy, 0);
    EXPECT_EQ(opt.dirstruct, 1);

    options_set_defaults();
    parse({"--use-proxy=off", "--no-check-certificate", "-e", "robots = off", "-e", "# x"});
    EXPECT_EQ(opt.useproxy, 0);
    EXPECT_EQ(opt.checkcertificate, 0);
    EXPECT_EQ(opt.robots, 0);
}

// ---------------------------------------------------------------- derived settings

TEST_F(ConfigTest, DerivedSettings) {
    // A depth of 0 (or inf) is unlimited.
    opt.reclevel = 0;
    options_derive(false);
    EXPECT_EQ(opt.reclevel, -1);
    EXPECT_EQ(opt.verbose, 1);

    // Page requisites alone: recursion with depth 0 and directories.
    options_set_defaults();
    opt.pagerequisites = 1;
    options_derive(false);
    EXPECT_EQ(opt.recursive, 1);
    EXPECT_EQ(opt.reclevel, 0);
    EXPECT_EQ(opt.dirstruct, 1);

    options_set_defaults();
    set("dirstruct", "off");
    opt.pagerequisites = 1;
    options_derive(false);
    EXPECT_EQ(opt.recursive, 1);
    EXPECT_EQ(opt.dirstruct, 0);

    // With recursion asked for, requisites change nothing.
    options_set_defaults();
    opt.pagerequisites = 1;
    opt.recursive = 1;
    options_derive(false);
    EXPECT_EQ(opt.reclevel, 5);

    options_set_defaults();
    opt.quiet = 1;
    options_derive(false);
    EXPECT_EQ(opt.verbose, 0);

    options_set_defaults();
    opt.verbose = 0;
    options_derive(false);
    EXPECT_EQ(opt.verbose, 0);

    // The retry wait follows the wait unless --waitretry was given.
    options_set_defaults();
    opt.wait = 5;
    opt.waitretry = 10;
    options_derive(false);
    EXPECT_EQ(opt.waitretry, 5);

    options_set_defaults();
    opt.wait = 5;
    opt.waitretry = 10;
    options_derive(true);
    EXPECT_EQ(opt.waitretry, 10);

    options_set_defaults();
    opt.waitretry = 10;
    options_derive(false);
    EXPECT_EQ(opt.waitretry, 10);
}

// ---------------------------------------------------------------- the output document

TEST_F(ConfigTest, OutputDocumentGathersChunksIntoLargeWrites) {
    scoped_temp_dir dir;
    const std::string name = dir.file("out");
    opt.outputdocument = name;
    output_document_open();
    ASSERT_NE(run.output_document_stream, nullptr);
    EXPECT_EQ(run.output_document_is_file, 1);

    // A chunk of a body stays in the stream's buffer instead of going out
    // as several small writes.
    std::string body(8192, 'a');
    ASSERT_EQ(std::fwrite(body.data(), 1, body.size(), run.output_document_stream), body.size());
    EXPECT_EQ(std::filesystem::file_size(name), 0u);

    // Beyond the buffer everything still arrives, in order.
    std::string more;
    for (int i = 0; i < 40000; ++i)
        more += std::to_string(i % 10);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(std::fwrite(more.data(), 1, more.size(), run.output_document_stream),
                  more.size());
    options_cleanup();
    EXPECT_EQ(run.output_document_stream, nullptr);
    std::string expected = body;
    for (int i = 0; i < 10; ++i)
        expected += more;
    EXPECT_EQ(dir.read("out"), expected);
}

// ---------------------------------------------------------------- platform

TEST(FileNameEscape, Table) {
    EXPECT_EQ(file_name_escape_os2("page?x=1"), "page%3Fx=1");
    EXPECT_EQ(file_name_escape_os2("a\\b?c?"), "a%5Cb%3Fc%3F");
    EXPECT_EQ(file_name_escape_os2("plain/name"), "plain/name");
    EXPECT_EQ(file_name_escape_os2(""), "");
}

TEST(ExecName, TextAfterTheLastSlash) {
    exec_name_set("/usr/local/bin/vreltssl");
    EXPECT_EQ(exec_name, "vreltssl");
    exec_name_set("vrelt");
    EXPECT_EQ(exec_name, "vrelt");
    exec_name_set("dir\\vrelt");
    EXPECT_EQ(exec_name, "dir\\vrelt");
    exec_name_set("dir/");
    EXPECT_EQ(exec_name, "");
    exec_name = "vrelt";
}

} // namespace
