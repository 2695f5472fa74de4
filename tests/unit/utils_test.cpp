/*
 * Runs GoogleTest cases against helpers for failed allocation, lists, paths, files, name matching,
 * numbers, times and HTML text. Many tests loop over a local table of inputs and expected results,
 * so a new case there is a new row. Tests that need files of their own use a fixture that makes a
 * directory for them and removes it afterwards. Several tests change state that belongs to the
 * whole process, such as the option record, the TZ variable, the working directory and descriptor
 * 0, so the order in which they set, use and restore it matters.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "log.h"
#include "options.h"

namespace fs = std::filesystem;

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

using strings = std::vector<std::string>;

// A fresh temporary directory, removed afterwards.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vrelt-utils-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so pattern is a writable array and is
        // copied to dir only after the call. If this assertion fails, GoogleTest skips the test
        // body, so no test works with an empty dir and paths such as "/f".
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing. Symbolic links are
        // removed themselves and not followed, so the dangling and looping links some tests leave
        // behind are no obstacle.
        fs::remove_all(dir, ec);
    }
    // Joins the texts without simplifying them: path("d/../jar") keeps its "..", which the
    // symbolic link test relies on.
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the caller's next line. An existing file is truncated first.
    void write(const std::string& name, const std::string& content) const {
        std::ofstream(path(name), std::ios::binary) << content;
    }
    std::string dir;
};

// ---------------------------------------------------------------- memory

TEST(Memory, OutOfMemoryReportsAndExitsWithOne) {
    // Set before the death test because the expected message begins with it. The statement itself
    // runs in a child process, so its exit does not end the test run.
    exec_name = "vrelt";
    EXPECT_EXIT(out_of_memory("strdup"), ::testing::ExitedWithCode(1),
                "^vrelt: strdup: Not enough memory\\.\n$");
}

TEST(Memory, FailedAllocationInsideAContainerEndsTheProgram) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reports huge allocations itself";
#else
    // With a 64-bit size_t, 2^62 bytes is still below the vector's own limit of 2^63 - 1, so
    // resize gets as far as asking for memory instead of throwing length_error first.
    exec_name = "prog";
    EXPECT_EXIT(
        {
            std::vector<char> v;
            v.resize(size_t(1) << 62);
        },
        ::testing::ExitedWithCode(1), "^prog: malloc: Not enough memory\\.\n$");
#endif
}

TEST(Memory, StrdupRange) {
    const char* text = "hello";
    // The end pointer is exclusive: equal pointers give an empty string, and text + 1 to text + 4
    // covers indexes 1, 2 and 3, "ell".
    EXPECT_EQ(strdup_range(text, text), "");
    EXPECT_EQ(strdup_range(text + 1, text + 4), "ell");
}

// ---------------------------------------------------------------- texts and lists

TEST(CommaListSplit, Cases) {
    // White space is dropped only after a comma; before a comma or at the start of the text it
    // belongs to the item, so "a, b ,c" gives "a", "b " and "c". An empty text gives no items at
    // all, but a trailing comma adds an empty one: "a," gives two.
    struct {
        const char* text;
        strings expected;
    } cases[] = {
        {"", {}},
        {"x", {"x"}},
        {"a,b", {"a", "b"}},
        {"a, b ,c", {"a", "b ", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {", a", {"", "a"}},
        {" a", {" a"}},
        {"a,\t\n\v\f\r b", {"a", "b"}},
        {"a , ", {"a ", ""}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(comma_list_split(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(StringVectors, Merge) {
    strings first = {"a", "b"};
    // The second list goes behind the first, which is changed in place; an empty list on either
    // side needs no special care from the caller.
    string_vectors_merge(first, strings{"c"});
    EXPECT_EQ(first, (strings{"a", "b", "c"}));
    string_vectors_merge(first, strings{});
    EXPECT_EQ(first, (strings{"a", "b", "c"}));
    strings empty;
    string_vectors_merge(empty, strings{"x", "y"});
    EXPECT_EQ(empty, (strings{"x", "y"}));
}

TEST(StringList, PrependThenReverseGivesInsertionOrder) {
    string_list list;
    // Each item goes to the front, so the list ends up backwards and a single reverse after the
    // loop restores the order of insertion.
    for (const char* s : {"one", "two", "three"}) {
        string_list_prepend(list, s);
    }
    EXPECT_EQ(strings(list.begin(), list.end()), (strings{"three", "two", "one"}));
    string_list_reverse(list);
    EXPECT_EQ(strings(list.begin(), list.end()), (strings{"one", "two", "three"}));
    string_list_append(list, "four");
    EXPECT_EQ(list.back(), "four");
    EXPECT_TRUE(string_list_contains(list, "two"));
    EXPECT_FALSE(string_list_contains(list, "Two"));
    // Freeing leaves an empty list that can still be used, as the reverse after it shows.
    string_list_free(list);
    EXPECT_TRUE(list.empty());
    string_list_reverse(list);
    EXPECT_TRUE(list.empty());
}

TEST(StringSet, AddContainsFree) {
    string_set set = string_set_new();
    string_set_add(set, "http://a/");
    // The same text added twice counts once, so three additions give two entries. Comparison is by
    // exact case, so the upper-case form is not found.
    string_set_add(set, "http://a/");
    string_set_add(set, "http://b/");
    EXPECT_EQ(hashtab_entry_count(set), 2);
    EXPECT_TRUE(string_set_contains(set, "http://a/"));
    EXPECT_FALSE(string_set_contains(set, "HTTP://A/"));
    // The set stays valid after this call: lookups find nothing and the count is 0.
    string_set_free(set);
    EXPECT_FALSE(string_set_contains(set, "http://a/"));
    EXPECT_EQ(hashtab_entry_count(set), 0);
}

// ---------------------------------------------------------------- files and paths

TEST(PathSimplify, Cases) {
    // Empty and "." segments vanish, and ".." removes the segment before it. A ".." with nothing
    // left to remove makes the result start with "/": in "a/../../b" the first ".." removes "a",
    // the second finds nothing, and "/b" remains. A path reduced to nothing becomes "/", but an
    // empty input stays empty. Names that merely begin with dots, such as "..b" and "...", are
    // ordinary segments.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {".", "/"},
        {"..", "/"},
        {"a/b/../c", "a/c"},
        {"x/y/z/../../w", "x/w"},
        {"a//b", "a/b"},
        {"a/./b", "a/b"},
        {"a/b/.", "a/b"},
        {"a/", "a"},
        {"/", "/"},
        {"a/..", "/"},
        {"../x/..", "/"},
        {"a/../../b", "/b"},
        {"//a", "/a"},
        {"a/.b/c", "a/.b/c"},
        {"a/..b", "a/..b"},
        {"./a", "a"},
        {"../a", "/a"},
        {"./../a", "/a"},
        {"../../a/b", "/a/b"},
        {"/../a", "/a"},
        {"a/b/c/../../../..", "/"},
        {"a///b//", "a/b"},
        {"./", "/"},
        {"...", "..."},
        {"a/.../b", "a/.../b"},
    };
    for (auto& c : cases) {
        std::string p = c.in;
        path_simplify(p);
        EXPECT_EQ(p, c.out) << '"' << c.in << '"';
    }
}

TEST_F(TempDir, ExistenceTests) {
    write("f", "x");
    fs::create_directory(path("d"));
    EXPECT_TRUE(file_exists(path("f")));
    EXPECT_TRUE(file_exists(path("d")));
    EXPECT_FALSE(file_exists(path("none")));
    // Not simply the opposite of being a directory: a missing name gives false as well.
    EXPECT_TRUE(file_is_non_directory(path("f")));
    EXPECT_FALSE(file_is_non_directory(path("d")));
    EXPECT_FALSE(file_is_non_directory(path("none")));
}

TEST_F(TempDir, UniqueName) {
    const std::string x = path("x");
    // A free name comes back unchanged; a taken one gets the lowest free number, starting at 1.
    // Nothing is created by asking, which is why the test writes the files itself.
    EXPECT_EQ(unique_name(x), x);
    write("x", "");
    EXPECT_EQ(unique_name(x), x + ".1");
    write("x.1", "");
    EXPECT_EQ(unique_name(x), x + ".2");
    write("x.3", ""); // a gap is filled first
    EXPECT_EQ(unique_name(x), x + ".2");
    // Number 0 stands for the bare name, which is taken by now; number 2 stands for "x.2", which
    // is still free.
    EXPECT_EQ(unique_name_try(x, 0), std::nullopt);
    EXPECT_EQ(unique_name_try(x, 2), x + ".2");
    // A dangling symbolic link takes its name: writing a "new" file there
    // would create the link's target instead.
    fs::create_symlink(path("nowhere"), path("x.2"));
    // The names x, x.1, x.2 and x.3 are now all taken, the third by the link alone, so 4 is the
    // next number.
    EXPECT_EQ(unique_name(x), x + ".4");
    EXPECT_EQ(unique_name_try(x, 2), std::nullopt);
}

TEST_F(TempDir, UniqueFileCreateIsExclusiveAndFollowsNoLink) {
    const std::string base = path("vrelt-log");
    std::string chosen;
    FILE* f = unique_file_create(base, chosen);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(chosen, base);
    std::fputs("first", f);
    std::fclose(f);

    // A symbolic link planted in the next place, to a file and dangling.
    write("target", "keep");
    fs::create_symlink(path("target"), path("vrelt-log.1"));
    fs::create_symlink(path("missing"), path("vrelt-log.2"));
    // The first call left the base name taken and the links hold .1 and .2, so .3 is the first
    // place where a new file can be made. The checks below show that neither link was written
    // through.
    f = unique_file_create(base, chosen);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(chosen, base + ".3");
    std::fputs("second", f);
    std::fclose(f);
    std::ifstream target(path("target"));
    std::string content((std::istreambuf_iterator<char>(target)), {});
    EXPECT_EQ(content, "keep");
    EXPECT_FALSE(fs::exists(path("missing")));

    // Failure other than a taken name: reported, not looped over.
    f = unique_file_create(path("no-such-dir/log"), chosen);
    // On failure errno still holds the cause and chosen holds the name that was tried, so a caller
    // can report both.
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(chosen, path("no-such-dir/log"));
}

// A link's target is taken from the link's own directory when relative, and
// followed in turn; a loop of links ends with ELOOP.
TEST_F(TempDir, SymbolicLinkFollowReachesWhatTheLinksLeadTo) {
    fs::create_directory(path("d"));
    fs::create_symlink("../jar", path("d/rel"));
    // Two steps lead from here: "abs" to "d/rel", then "../jar" joined to the directory "d". The
    // result is the text "d/../jar", with its ".." left in place.
    fs::create_symlink(path("d/rel"), path("abs"));
    fs::create_symlink("loop2", path("loop1"));
    fs::create_symlink("loop1", path("loop2"));
    const struct {
        const char* name;
        std::optional<std::string> reached;
    } cases[] = {
        {"jar", path("jar")}, // nothing there: the name itself
        {"d", path("d")},     // no link
        {"d/rel", path("d/../jar")},
        {"abs", path("d/../jar")},
        {"loop1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so that an ELOOP seen below must come from this call.
        errno = 0;
        EXPECT_EQ(symbolic_link_follow(path(c.name)), c.reached);
        if (!c.reached) {
            EXPECT_EQ(errno, ELOOP);
        }
    }
}

TEST_F(TempDir, DirectoryMakeAll) {
    fs::create_directory(path("a"));
    // Only "a" exists, so both "b" and "c" have to be made by this one call.
    EXPECT_EQ(directory_make_all(path("a/b/c")), 0);
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_EQ(directory_make_all(path("a/b/c")), 0); // all there already
    EXPECT_EQ(directory_make_all(path("d/")), 0);
    EXPECT_TRUE(fs::is_directory(path("d")));
    // Whatever stands where a directory is needed stays, and the walk fails.
    write("plain", "mine");
    // Relies on "d", made by the call with the trailing slash above.
    fs::create_directory(path("d/sub"));
    write("d/sub/page.html", "saved");
    fs::create_symlink(path("d"), path("to-d"));
    fs::create_symlink(path("plain"), path("to-plain"));
    // A file in the way fails the same whether it is the last name, as in "plain", or an earlier
    // one, as in "plain/b", and also when it is reached through a link.
    const struct {
        const char* path;
        int result;
        int error;
    } cases[] = {
        {"plain", -1, ENOTDIR},
        {"plain/b", -1, ENOTDIR},
        {"d/sub/page.html", -1, ENOTDIR},
        {"d/sub/page.html/x/y", -1, ENOTDIR},
        {"to-plain/b", -1, ENOTDIR},
        {"to-d/e", 0, 0}, // a link to a directory is the user's own layout
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(directory_make_all(path(c.path)), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    EXPECT_TRUE(fs::is_regular_file(path("plain")));
    EXPECT_TRUE(fs::is_regular_file(path("d/sub/page.html")));
    EXPECT_TRUE(fs::is_directory(path("d/e")));
    // Relative paths, and a name with a colon (no drive letters here).
    const fs::path old_cwd = fs::current_path();
    // Relative names are resolved from the working directory, so it is moved into the temporary
    // one, where TearDown removes what is made. The checks up to the restoring call are EXPECT and
    // not ASSERT, so a failed check cannot leave the process in the wrong directory.
    fs::current_path(dir);
    EXPECT_EQ(directory_make_all("C:/d/e"), 0);
    EXPECT_EQ(directory_make_all("rel/x"), 0);
    fs::current_path(old_cwd);
    EXPECT_TRUE(fs::is_directory(path("C:/d/e")));
    EXPECT_TRUE(fs::is_directory(path("rel/x")));
}

TEST_F(TempDir, FileTimeSet) {
    write("f", "x");
    // One time is given for both stamps. They are read back with stat, which does not open the
    // file and so leaves the access time alone.
    file_time_set(path("f"), 1000000000);
    struct stat st;
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_atime, 1000000000);
    // A 64-bit time stamp past 2038.
    file_time_set(path("f"), time_t(4102444800));
    ASSERT_EQ(stat(path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, time_t(4102444800));

    char* buf = nullptr;
    size_t size = 0;
    // The log is sent to memory to catch the message for a missing file. open_memstream brings buf
    // and size up to date only on a flush or close, so log_flush has to come before they are read.
    // The buffer is the caller's to free, after log_close.
    FILE* mem = open_memstream(&buf, &size);
    log_open_stream(mem, false);
    opt.quiet = 0;
    file_time_set(path("none"), 0);
    log_flush();
    EXPECT_EQ(std::string(buf, size), "utime(" + path("none") + "): No such file or directory\n");
    log_close();
    std::free(buf);
}

TEST(LineRead, Cases) {
    // A line keeps its newline, and a last line without one is returned as it is. The long rows
    // check that length is not cut, and the row with a NUL gives its length of 4 because a plain C
    // string would end at the first byte.
    struct {
        std::string input;
        strings lines;
    } cases[] = {
        {"", {}},
        {"\n", {"\n"}},
        {"a\nb\n", {"a\n", "b\n"}},
        {"a\nlast", {"a\n", "last"}},
        {std::string(200, 'x'), {std::string(200, 'x')}},
        {std::string(5000, 'y') + "\nz", {std::string(5000, 'y') + "\n", "z"}},
        {std::string("\0ab\n", 4), {std::string("\0ab\n", 4)}},
        {"\r\n\n", {"\r\n", "\n"}},
    };
    for (auto& c : cases) {
        // fmemopen may refuse a size of 0, so the empty input uses an empty temporary file. The
        // const_cast is harmless because mode "rb" only reads.
        FILE* f = c.input.empty()
                      ? std::tmpfile()
                      : fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "rb");
        ASSERT_NE(f, nullptr);
        strings got;
        while (auto line = line_read(f)) {
            got.push_back(*line);
        }
        std::fclose(f);
        EXPECT_EQ(got, c.lines) << c.input.substr(0, 20);
    }
}

// The end of a stream is not a memory failure, whatever errno held before.
TEST(LineRead, EndOfStreamIgnoresAStaleErrno) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs("only\n", f);
    // Going back to the start is also what C requires between writing to a stream and reading from
    // it.
    std::rewind(f);
    errno = ENOMEM;
    EXPECT_EQ(line_read(f), "only\n");
    errno = ENOMEM;
    EXPECT_EQ(line_read(f), std::nullopt);
    std::fclose(f);
}

TEST_F(TempDir, FileReadAll) {
    for (size_t size : {0, 1, 256, 257, 512, 513, 100000}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // 7 is odd, so the values run through all 256 bytes before repeating. From size 256
            // on, the data therefore holds NUL and newline bytes too, which must come back
            // unchanged.
            data[i] = static_cast<char>(i * 7 + 3);
        }
        write("f", data);
        auto contents = file_read_all(path("f"));
        ASSERT_TRUE(contents.has_value()) << size;
        EXPECT_EQ(contents->length, int64_t(size));
        EXPECT_EQ(contents->content, data);
    }
    errno = 0;
    EXPECT_FALSE(file_read_all(path("none")).has_value());
    EXPECT_EQ(errno, ENOENT);
    fs::create_directory(path("d"));
    EXPECT_FALSE(file_read_all(path("d")).has_value()); // read fails with EISDIR
}

// A regular file is read into a buffer of its own size, not one doubled past it.
TEST_F(TempDir, FileReadAllSizesTheBufferOfARegularFile) {
    const std::string data(600000, 'r');
    write("big", data);
    auto contents = file_read_all(path("big"));
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(contents->content, data);
    // The limit is 604,096 bytes. A buffer doubled through powers of two would have to reach
    // 1,048,576 to hold 600,000.
    EXPECT_LT(contents->content.capacity(), data.size() + 4096);
}

// Files whose size is unknown or wrong: a pipe, and a regular file that
// reports a size of 0 but has content.
TEST_F(TempDir, FileReadAllReadsWhatTheSizeDoesNotTell) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 13);
    }
    // Opening a pipe for reading normally waits for a writer and the other way round, so the two
    // ends need separate threads. Flushing every 1000 bytes lets the reader receive the data in
    // pieces; it sees the end once the stream is destroyed and closes the pipe.
    std::thread writer([&] {
        std::ofstream out(fifo, std::ios::binary);
        for (size_t off = 0; off < data.size(); off += 1000) {
            out.write(data.data() + off, 1000);
            out.flush();
        }
    });
    auto contents = file_read_all(fifo);
    // Joined before the ASSERT below, which returns at once on failure: destroying a thread that
    // is still joinable would terminate the whole test program.
    writer.join();
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(contents->length, int64_t(data.size()));
    EXPECT_EQ(contents->content, data);

    struct stat st;
    ASSERT_EQ(stat("/proc/self/status", &st), 0);
    // Confirms the premise of this part. The kernel produces this text when it is read, so the
    // check looks for a known field and not for fixed content.
    ASSERT_EQ(st.st_size, 0);
    auto proc = file_read_all("/proc/self/status");
    ASSERT_TRUE(proc.has_value());
    EXPECT_NE(proc->content.find("Name:"), std::string::npos);
    EXPECT_EQ(proc->length, int64_t(proc->content.size()));
}

TEST_F(TempDir, FileReadAllFromStandardInput) {
    write("in", "from stdin\n");
    int saved = dup(STDIN_FILENO);
    int fd = open(path("in").c_str(), O_RDONLY);
    // Checked before descriptor 0 is replaced, so a failure here leaves the standard input
    // untouched.
    ASSERT_GE(fd, 0);
    dup2(fd, STDIN_FILENO);
    close(fd);
    auto contents = file_read_all("-");
    // The standard input stays open.
    EXPECT_NE(fcntl(STDIN_FILENO, F_GETFD), -1);
    // Put back before the ASSERT that follows, which could otherwise leave the test with standard
    // input still redirected.
    dup2(saved, STDIN_FILENO);
    close(saved);
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(contents->content, "from stdin\n");
}

// ---------------------------------------------------------------- matching

TEST(Matching, HasWildcards) {
    // A lone "]" counts as a wildcard, while a backslash alone does not.
    for (const char* s : {"*", "a?", "[ab]", "a]b", "x*y"}) {
        EXPECT_TRUE(has_wildcards(s)) << s;
    }
    for (const char* s : {"", "abc", "a.b/c", "a\\b"}) {
        EXPECT_FALSE(has_wildcards(s)) << s;
    }
}

TEST(Matching, FileNameAcceptable) {
    // An entry without wildcards is compared with the end of the name, with no dot needed, so
    // "a.gif" accepts "data.gif". An entry with wildcards must match the whole base name. A name
    // has to match the accept list unless that list is empty, and a match in the reject list wins
    // over it: accepting "gif" and rejecting "a.gif" refuses "dir/a.gif".
    struct {
        strings accept, reject;
        const char* path;
        bool expected;
    } cases[] = {
        {{}, {}, "anything", true},
        {{"gif"}, {}, "dir/a.gif", true},
        {{".gif"}, {}, "a.gif", true},
        {{"a.gif"}, {}, "data.gif", true},
        {{"GIF"}, {}, "a.gif", false},
        {{}, {"*.gif"}, "dir/a.gif", false},
        {{"*.html"}, {}, "dir/a.gif", false},
        {{"gif"}, {"a.gif"}, "dir/a.gif", false},
        {{"gif"}, {"b.gif"}, "dir/a.gif", true},
        {{"d*"}, {}, "d/a.gif", false}, // only the base name counts
        {{"*"}, {}, ".hidden", true},   // '*' matches a leading '.'
        {{"html", "gif"}, {}, "x.gif", true},
        {{"a\\*"}, {}, "a*", true}, // a backslash escapes
        {{"a\\*"}, {}, "ab", false},
        {{"[ab].txt"}, {}, "b.txt", true},
    };
    for (auto& c : cases) {
        // The function takes its lists from the shared options and not from arguments, so they are
        // set for each row and cleared after the loop for the tests that follow.
        opt.accept = c.accept;
        opt.reject = c.reject;
        EXPECT_EQ(file_name_acceptable(c.path), c.expected) << c.path;
    }
    opt.accept.clear();
    opt.reject.clear();
}

TEST(Matching, DirectoryAcceptable) {
    struct {
        strings include, exclude;
        const char* dir;
        bool expected;
    } cases[] = {
        {{}, {}, "/any", true},
        {{"/pub"}, {}, "/pub/x", true},
        {{"/pub"}, {}, "public", true}, // a plain prefix, not a whole segment
        {{"/pub"}, {}, "/other", false},
        {{}, {"pub/*"}, "/pub/x", false},
        {{}, {"pub/*"}, "/pub/x/y", true}, // '*' does not match '/'
        {{"/pub/*"}, {}, "/pub/x", false}, // a wildcard entry keeps its '/'
        {{"*/x"}, {}, "/pub/x", true},
        {{"pub"}, {"pub/secret"}, "pub/secret/a", false},
        {{"pub"}, {"pub/secret"}, "pub/open", true},
        {{"p?b"}, {}, "pub", true},
    };
    for (auto& c : cases) {
        opt.includedirectories = c.include;
        opt.excludedirectories = c.exclude;
        EXPECT_EQ(directory_acceptable(c.dir), c.expected) << c.dir;
    }
    opt.includedirectories.clear();
    opt.excludedirectories.clear();
}

TEST(Matching, DirectoryListMatchGivesTheFirstMatchingEntry) {
    strings list = {"/a", "a/b", "*"};
    // "/a" wins although "a/b" is the longer match, because list order decides. The entry is given
    // as written, with its "/". "zzz" fits neither plain entry and falls through to "*".
    const std::string* hit = directory_list_match(list, "a/b/c");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, "/a");
    hit = directory_list_match(list, "zzz");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(*hit, "*");
    EXPECT_EQ(directory_list_match(strings{"/x"}, "y"), nullptr);
}

TEST(Matching, SuffixAndPrefix) {
    // The argument order differs between the two functions: suffix_match takes the text first and
    // the suffix second, while prefix_match takes the prefix first.
    EXPECT_TRUE(suffix_match("a.gif", "gif"));
    EXPECT_TRUE(suffix_match("a.gif", ""));
    EXPECT_FALSE(suffix_match("gif", "a.gif"));
    EXPECT_FALSE(suffix_match("a.GIF", "gif"));
    EXPECT_TRUE(prefix_match("", "x"));
    EXPECT_TRUE(prefix_match("pub", "public"));
    EXPECT_FALSE(prefix_match("public", "pub"));
}

TEST(Matching, FileSuffix) {
    // Only the last segment is searched, and its last dot counts, so "a.b/c" has no suffix and
    // "a.tar.gz" has "gz". An empty suffix, as in "x.", is distinct from none at all.
    struct {
        const char* path;
        std::optional<std::string> suffix;
    } cases[] = {
        {"a/b.html", "html"},   {"a.b/c", std::nullopt}, {"x.", ""},
        {"", std::nullopt},     {".profile", "profile"}, {"a.tar.gz", "gz"},
        {"dir/", std::nullopt},
    };
    for (auto& c : cases) {
        EXPECT_EQ(file_suffix(c.path), c.suffix) << c.path;
    }
}

// ---------------------------------------------------------------- numbers

TEST(Numbers, Texts) {
    EXPECT_EQ(number_to_text(0), "0");
    EXPECT_EQ(number_to_text(-5), "-5");
    // The smallest value has no positive counterpart in int64_t, so simply negating it before
    // conversion would overflow.
    EXPECT_EQ(number_to_text(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(long_long_to_text(UINT64_MAX), "18446744073709551615");
    struct {
        // The minus sign is counted: -1 takes 2 places, and INT64_MIN takes 19 digits and a sign,
        // 20 in all.
        int64_t n;
        int digits;
    } counts[] = {{0, 1}, {9, 1}, {10, 2}, {-1, 2}, {-5, 2}, {1000000000, 10}, {INT64_MIN, 20}};
    for (auto& c : counts) {
        EXPECT_EQ(digit_count(c.n), c.digits) << c.n;
    }
}

TEST(Numbers, Grouping) {
    // Groups are counted from the right and the sign stays outside them: -123456 gives "-123,456",
    // with no comma straight after the minus.
    struct {
        int64_t n;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-1234, "-1,234"},
        {-123456, "-123,456"},
        {1234567, "1,234,567"},
        {100000, "100,000"},
        {int64_t(5) << 31, "10,737,418,240"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(number_legible(c.n), c.text) << c.n;
    }
    EXPECT_EQ(long_long_legible(4294967296ull), "4,294,967,296");
    EXPECT_EQ(long_long_legible(UINT64_MAX), "18,446,744,073,709,551,615");
    // Here the number is already text, and the sign must not be taken for a digit.
    EXPECT_EQ(digits_group("12"), "12");
    EXPECT_EQ(digits_group("-1"), "-1");
    EXPECT_EQ(digits_group("123456"), "123,456");
}

// ---------------------------------------------------------------- times

// Each '9' of the shape stands for one digit; other characters stand for themselves.
bool shaped_like(const std::string& text, const std::string& shape) {
    // Equal lengths are needed before the loop, which uses one index for both texts.
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        bool ok = shape[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

TEST(Times, FormatsAndStoresTheTime) {
    time_t now = 0;
    std::string t = time_text(&now);
    EXPECT_TRUE(shaped_like(t, "99:99:99")) << t;
    // The two seconds allow for the clock moving on between the two readings. The call below
    // passes a null pointer, for a caller that wants only the text.
    EXPECT_NEAR(double(now), double(time(nullptr)), 2.0);
    std::string d = date_time_text(nullptr);
    EXPECT_TRUE(shaped_like(d, "9999-99-99 99:99:99")) << d;
}

// The texts show the local time of the stored moment: a zone 5:30 ahead of UTC
// (POSIX writes it "-5:30") tells local from universal time.
TEST(Times, TextsShowTheLocalTimeOfTheMoment) {
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. The optional keeps an unset TZ
    // apart from an empty one, so that either can be restored exactly.
    const std::optional<std::string> saved =
        old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    setenv("TZ", "IST-5:30", 1);
    tzset();
    time_t now = 0;
    const std::string t = time_text(&now);
    time_t now2 = 0;
    const std::string d = date_time_text(&now2);
    // TZ is restored before any check is made, and the second tzset makes the C library take up
    // the old zone again.
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    // Works out the local time without using TZ, which is already restored: it adds 19,800 seconds
    // and formats the sum as UTC. A moment at 00:00 UTC therefore reads 05:30.
    auto expected = [](time_t when, const char* format) {
        time_t local = when + 5 * 3600 + 30 * 60;
        struct tm tm;
        gmtime_r(&local, &tm);
        char buf[64];
        std::strftime(buf, sizeof buf, format, &tm);
        return std::string(buf);
    };
    EXPECT_EQ(t, expected(now, "%H:%M:%S"));
    EXPECT_EQ(d, expected(now2, "%Y-%m-%d %H:%M:%S"));
}

TEST(Timers, MeasureElapsedTimeMonotonically) {
    timer t = timer_new();
    int64_t c0 = clock_hundredths();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    int64_t ms = timer_elapsed_ms(t);
    // The sleep lasts at least 120 ms but may last longer on a busy machine, hence the wide upper
    // limits.
    EXPECT_GE(ms, 120);
    EXPECT_LT(ms, 5000);
    int64_t ticks = clock_hundredths() - c0;
    // 120 ms is 12 hundredths of a second; the lower limit leaves one tick of slack.
    EXPECT_GE(ticks, 11);
    EXPECT_LT(ticks, 500);
    timer_reset(t);
    // 100 is below the 120 ms already slept, so a timer that was not restarted would fail here.
    EXPECT_LT(timer_elapsed_ms(t), 100);
    EXPECT_EQ(timer_granularity_ms(), 1);
}

// ---------------------------------------------------------------- HTML

TEST(Html, Quote) {
    // A space is written as a character reference as well, and the "&" that begins each
    // replacement is not quoted again.
    EXPECT_EQ(html_quote("a <b> & c"), "a&#32;&lt;b&gt;&#32;&amp;&#32;c");
    EXPECT_EQ(html_quote("\"q\""), "&quot;q&quot;");
    EXPECT_EQ(html_quote("plain/text-1.0"), "plain/text-1.0");
    EXPECT_EQ(html_quote(""), "");
}

TEST(ByteReplaced, Cases) {
    using namespace std::string_literals;
    // The text is a std::string so that it can hold NUL bytes, and its row uses the s suffix
    // because a plain literal would end at the first one. Neighbouring matches are replaced one by
    // one, and an empty replacement deletes the byte: "xx" becomes "".
    struct row {
        std::string text;
        char c;
        const char* by;
        std::string expected;
    } rows[] = {
        {"", '\'', "&#39;", ""},
        {"no quote", '\'', "&#39;", "no quote"},
        {"'a''b'", '\'', "&#39;", "&#39;a&#39;&#39;b&#39;"},
        {"a\0b\0"s, '\0', "%00", "a%00b%00"},
        {"xx", 'x', "", ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(byte_replaced(r.text, r.c, r.by), r.expected) << r.text;
}

} // namespace
