// The .netrc reader and the look-up of credentials.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "netrc.h"
#include "options.h"
#include "process.h"

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

// Points HOME at a temporary directory, where netrc_lookup finds the ".netrc" a test writes.
// parse() uses the name "netrc" without the dot, so direct parsing and the look-up do not share a
// file. The entries that netrc_lookup loads outlive a single call, which is why the list is freed
// before and after each test.
class NetrcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        exec_name = "vrelt";
        options_set_defaults();
        const char* home = std::getenv("HOME");
        // Copied at once, because the setenv below may invalidate the pointer. An empty optional
        // records that HOME was not set, so that TearDown can unset it again.
        saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
        setenv("HOME", dir_.path().c_str(), 1);
        // A list left over from earlier would be used in place of this test's file, since the file
        // is read just once.
        netrc_list_free();
    }
    void TearDown() override {
        netrc_list_free();
        if (saved_home_)
            setenv("HOME", saved_home_->c_str(), 1);
        else
            unsetenv("HOME");
        options_set_defaults();
    }

    // Parses `text` as a .netrc; gives the entries and what went to stderr.
    std::vector<netrc_entry> parse(const std::string& text, std::string* err = nullptr) {
        dir_.write("netrc", text);
        ::testing::internal::CaptureStderr();
        auto entries = netrc_parse(dir_.file("netrc"));
        std::string e = ::testing::internal::GetCapturedStderr();
        // Replaces what the string held before, so one variable can serve several calls.
        if (err)
            *err = e;
        return entries;
    }

    scoped_temp_dir dir_;
    std::optional<std::string> saved_home_;
};

// No host means the "default" entry, and no password means that none was given. The login is a
// plain string because an entry without a login is dropped by the parser.
struct expected_entry {
    std::optional<std::string> host;
    std::string login;
    std::optional<std::string> password;
};

void expect_entries(const std::vector<netrc_entry>& got, const std::vector<expected_entry>& want,
                    const std::string& what) {
    // Stops this helper before the loop could index past the end of want; the calling test itself
    // goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].host, want[i].host) << what << " #" << i;
        EXPECT_EQ(got[i].login, want[i].login) << what << " #" << i;
        EXPECT_EQ(got[i].password, want[i].password) << what << " #" << i;
    }
}

TEST_F(NetrcTest, Tokenizer) {
    struct row {
        const char* text;
        std::vector<expected_entry> entries;
    };
    // Tokens may be split over lines anywhere, and a carriage return counts as a blank. A
    // backslash keeps the next character as it is, so "a\"b" in quotes gives a"b. An open quote
    // ends with its line, and text stuck to a closing quote is dropped: "u"x gives u. A # starts a
    // comment only at the beginning of a token, so p#x stays whole.
    const std::vector<row> rows = {
        {"machine h login u password p\n", {{"h", "u", "p"}}},
        {"machine h\nlogin u\npassword p\n", {{"h", "u", "p"}}},
        {"machine\nh login\nu password\np", {{"h", "u", "p"}}},
        {"machine h login u\n", {{"h", "u", std::nullopt}}},
        {"machine h password p\n", {}},
        {"machine a login u1 password p1\nmachine b login u2 password p2\n",
         {{"a", "u1", "p1"}, {"b", "u2", "p2"}}},
        {"default login anon password me@\n", {{std::nullopt, "anon", "me@"}}},
        {"machine h login u password \"two words\"\n", {{"h", "u", "two words"}}},
        {"machine h login u password two\\ words\n", {{"h", "u", "two words"}}},
        {"machine h login u password \"a\\\"b\" account x\n", {{"h", "u", "a\"b"}}},
        {"machine h login u password a\\\\b\n", {{"h", "u", "a\\b"}}},
        {"machine h login \"u\"x password p\n", {{"h", "u", "p"}}},
        {"machine h login u password p # login v\n", {{"h", "u", "p"}}},
        {"machine h login u password p#x\n", {{"h", "u", "p#x"}}},
        {"# machine x login y\nmachine h login u\n", {{"h", "u", std::nullopt}}},
        {"machine h login u password \"open quote\n", {{"h", "u", "open quote"}}},
        {"\tmachine  h\r\n login\tu \r\n", {{"h", "u", std::nullopt}}},
        {"machine h login u account acct password p\n", {{"h", "u", "p"}}},
        {"", {}},
    };
    for (const row& r : rows) {
        std::string err;
        expect_entries(parse(r.text, &err), r.entries, r.text);
        // None of the rows may print a warning, not even the machine without a login, which is
        // dropped silently.
        EXPECT_EQ(err, "") << r.text;
    }
}

TEST_F(NetrcTest, Warnings) {
    std::string err;
    auto entries = parse("login early\npassword p\nmachine h login u\nMachine x\n", &err);
    expect_entries(entries, {{"h", "u", std::nullopt}}, "warnings");
    std::string f = dir_.file("netrc");
    EXPECT_EQ(err, "vrelt: " + f +
                       ":1: warning: \"login\" token appears before any machine name\n" +
                       "vrelt: " + f +
                       ":2: warning: \"password\" token appears before any machine name\n" +
                       "vrelt: " + f + ":4: unknown token \"Machine\"\n" + "vrelt: " + f +
                       ":4: unknown token \"x\"\n");

    // The same early-token warning covers "account" and "macdef", and their arguments are not
    // reported as unknown tokens.
    parse("account a\nmacdef m\n\n", &err);
    EXPECT_EQ(
        err, "vrelt: " + f + ":1: warning: \"account\" token appears before any machine name\n" +
                 "vrelt: " + f + ":2: warning: \"macdef\" token appears before any machine name\n");
}

TEST_F(NetrcTest, MacroDefinitionsAreSkippedUpToAnEmptyLine) {
    std::string err;
    // The "machine evil" line belongs to the macro body and must not become an entry. The empty
    // line ends the body, after which "machine b" is read normally, and entry a keeps what it was
    // given before the macro.
    auto entries = parse("machine a login u password p macdef init\n"
                         "cd /pub\n"
                         "machine evil login x\n"
                         "\n"
                         "machine b login v password q\n",
                         &err);
    expect_entries(entries, {{"a", "u", "p"}, {"b", "v", "q"}}, "macdef");
    EXPECT_EQ(err, "");
}

// Called directly, the parser reports a file it cannot open and returns no entries; netrc_lookup
// stays silent when there is no file.
TEST_F(NetrcTest, UnreadableFile) {
    ::testing::internal::CaptureStderr();
    auto entries = netrc_parse(dir_.file("missing"));
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vrelt: Cannot read " + dir_.file("missing") + " (No such file or directory).\n");
}

TEST_F(NetrcTest, DirectoryInPlaceOfTheFile) {
    // On Linux a directory can be opened for reading and fails at the first read, so checking the
    // open alone would miss this error.
    std::filesystem::create_directories(dir_.file("dir"));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(netrc_parse(dir_.file("dir")).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vrelt: Cannot read " + dir_.file("dir") + " (Is a directory).\n");
}

// One call of netrc_lookup: what goes in, and what the same two variables hold afterwards. An
// empty optional means not given.
struct lookup_row {
    const char* host;
    std::optional<std::string> login_in;
    std::optional<std::string> password_in;
    int slack;
    std::optional<std::string> login_out;
    std::optional<std::string> password_out;
};

TEST_F(NetrcTest, Lookup) {
    // The first two entries name the same host in different case, and only the first is used. That
    // is why the login "second" finds no password although the file has one for it.
    dir_.write(".netrc", "machine Ftp.Example login fu password fp\n"
                         "machine ftp.example login second password sp\n"
                         "machine nopass.example login np\n"
                         "default login anon password guest@\n");
    const std::vector<lookup_row> rows = {
        // FTP: fills a missing login and password from the host entry, ignoring case.
        {"ftp.example", std::nullopt, std::nullopt, 1, "fu", "fp"},
        {"FTP.EXAMPLE", std::nullopt, std::nullopt, 1, "fu", "fp"},
        // A given login that matches gets the password; another login gets nothing.
        {"ftp.example", "fu", std::nullopt, 1, "fu", "fp"},
        {"ftp.example", "second", std::nullopt, 1, "second", std::nullopt},
        {"ftp.example", "other", std::nullopt, 0, "other", std::nullopt},
        // HTTP (slack 0): only the password of a login named in the URL.
        {"ftp.example", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt},
        {"ftp.example", "fu", std::nullopt, 0, "fu", "fp"},
        // Both given: untouched.
        {"ftp.example", "x", "y", 1, "x", "y"},
        // An entry without a password: the login only.
        {"nopass.example", std::nullopt, std::nullopt, 1, "np", std::nullopt},
        {"nopass.example", std::nullopt, "keep", 1, "np", "keep"},
        // A matching login with an entry without a password: the password becomes none.
        {"nopass.example", "np", std::nullopt, 0, "np", std::nullopt},
        // Unknown host: the default entry, only with slack and no login.
        {"other.example", std::nullopt, std::nullopt, 1, "anon", "guest@"},
        {"other.example", std::nullopt, "mine", 1, "anon", "mine"},
        {"other.example", "me", std::nullopt, 1, "me", std::nullopt},
        {"other.example", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt},
    };
    for (const lookup_row& r : rows) {
        // Fresh copies, since netrc_lookup changes both arguments in place. The list is loaded
        // once and then serves all rows.
        std::optional<std::string> login = r.login_in, password = r.password_in;
        netrc_lookup(r.host, login, password, r.slack);
        std::string what = std::string(r.host) + " " + r.login_in.value_or("-") + " " +
                           r.password_in.value_or("-") + " " + std::to_string(r.slack);
        EXPECT_EQ(login, r.login_out) << what;
        EXPECT_EQ(password, r.password_out) << what;
    }
}

TEST_F(NetrcTest, FileIsReadOnceAndOnlyWithTheOption) {
    dir_.write(".netrc", "machine h login u password p\n");
    // With the option off the look-up fills in nothing. It must not mark the file as read either,
    // or the next look-up would find no entries.
    opt.netrc = 0;
    std::optional<std::string> login, password;
    netrc_lookup("h", login, password, 1);
    EXPECT_FALSE(login.has_value());

    opt.netrc = 1;
    netrc_lookup("h", login, password, 1);
    EXPECT_EQ(login, "u");
    // Changing the file during the run changes nothing: it was read once.
    dir_.write(".netrc", "machine h login other password p\n");
    // Both were filled by the previous look-up, and given values are left untouched. Without the
    // resets the final check would hold even if nothing had been looked up.
    login.reset();
    password.reset();
    netrc_lookup("h", login, password, 1);
    EXPECT_EQ(login, "u");
}

TEST_F(NetrcTest, MissingFileIsSilent) {
    std::optional<std::string> login, password;
    ::testing::internal::CaptureStderr();
    // The option is on by default and HOME points to a directory without a ".netrc", so the
    // look-up does try to find the file.
    netrc_lookup("h", login, password, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(login.has_value());
    EXPECT_FALSE(password.has_value());
}

} // namespace
