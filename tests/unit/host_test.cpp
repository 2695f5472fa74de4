// Host look-up through the caches, realhost, the same-host and domain tests,
// all against a fake resolver that counts its look-ups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <unistd.h>
#include <netdb.h>

#include "connect.h"
#include "fixture_http.h"
#include "host.h"
#include "log.h"
#include "log_capture.h"
#include "options.h"
#include "url.h"

namespace {

// Tests set options as the configuration does.
option_record& opt = options_settable();

in_addr addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

std::string text(in_addr a) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Each test starts with empty caches, default options and a fake resolver that answers from two
// containers and counts what it is asked. The counts show whether an answer came from a cache,
// which the address alone cannot tell.
class Host : public ::testing::Test {
  protected:
    void SetUp() override {
        options_set_defaults();
        host_caches_init();
        names = {{"www.example.test", "127.0.0.10"},
                 {"alias.example.test", "127.0.0.10"},
                 {"other.example.test", "127.0.0.11"}};
        reverse = {"127.0.0.10", "127.0.0.12"};
        // The first function answers name look-ups, the second tells whether an address has a
        // reverse entry. Both read the fixture through this at call time, so a test can add a name
        // later and have it found. For the same reason TearDown has to take them out before the
        // fixture goes.
        host_resolver_set({[this](const std::string& name, int* error) -> std::optional<in_addr> {
                               ++name_lookups[name];
                               auto it = names.find(name);
                               if (it == names.end()) {
                                   *error = HOST_NOT_FOUND;
                                   return std::nullopt;
                               }
                               return addr(it->second.c_str());
                           },
                           [this](in_addr a, int* error) {
                               ++address_lookups[text(a)];
                               bool known = reverse.count(text(a)) > 0;
                               if (!known)
                                   *error = HOST_NOT_FOUND;
                               return known;
                           }});
    }
    void TearDown() override {
        host_resolver_set({});
        host_caches_free();
        options_set_defaults();
    }
    int total_lookups() const {
        int n = 0;
        for (auto& [k, v] : name_lookups)
            n += v;
        for (auto& [k, v] : address_lookups)
            n += v;
        return n;
    }
    // A dash stands for a failed look-up, so that both outcomes compare as text.
    std::string resolve(const std::string& host) {
        in_addr a{};
        return host_resolve_ipv4(a, host) ? text(a) : "-";
    }

    std::map<std::string, std::string> names;
    std::set<std::string> reverse;
    std::map<std::string, int> name_lookups;
    std::map<std::string, int> address_lookups;
};

TEST_F(Host, NameIsLookedUpOnceWhateverItsCase) {
    EXPECT_EQ(resolve("www.example.test"), "127.0.0.10");
    EXPECT_EQ(resolve("WWW.Example.TEST"), "127.0.0.10");
    EXPECT_EQ(name_lookups["www.example.test"], 1);
    EXPECT_EQ(total_lookups(), 1);
}

TEST_F(Host, DottedQuadIsNeverLookedUp) {
    EXPECT_EQ(resolve("127.0.0.99"), "127.0.0.99");
    EXPECT_EQ(total_lookups(), 0);
    // All ones is taken as a name.
    EXPECT_EQ(resolve("255.255.255.255"), "-");
    EXPECT_EQ(name_lookups["255.255.255.255"], 1);
}

TEST_F(Host, SecondNameOfAnAddressBecomesSlaveOfTheFirst) {
    EXPECT_EQ(resolve("www.example.test"), "127.0.0.10");
    EXPECT_EQ(resolve("alias.example.test"), "127.0.0.10");
    // The alias costs its own look-up, since only the address reveals that it is the same host.
    // After that both names are answered from the caches, www directly and alias by way of its
    // master, and the total stays at 2.
    EXPECT_EQ(total_lookups(), 2);
    EXPECT_EQ(realhost("Alias.Example.Test"), "www.example.test");
    EXPECT_EQ(realhost("www.example.test"), "www.example.test");
    EXPECT_EQ(resolve("ALIAS.example.test"), "127.0.0.10");
    EXPECT_EQ(resolve("www.example.test"), "127.0.0.10");
    EXPECT_EQ(total_lookups(), 2);
}

TEST_F(Host, RealhostLooksUpOnceAndFeedsTheCache) {
    // No resolve came first: realhost does the look-up itself and returns the name in lower case.
    // The first name seen for an address becomes its real one, so the order of these two calls
    // decides the answer.
    EXPECT_EQ(realhost("WWW.example.test"), "www.example.test");
    EXPECT_EQ(realhost("alias.example.test"), "www.example.test");
    EXPECT_EQ(resolve("alias.example.test"), "127.0.0.10");
    EXPECT_EQ(total_lookups(), 2);
}

TEST_F(Host, RealhostOfDottedQuadUsesReverseLookUp) {
    EXPECT_EQ(resolve("www.example.test"), "127.0.0.10");
    // Known address: the quad becomes a slave of the first name.
    EXPECT_EQ(realhost("127.0.0.10"), "www.example.test");
    EXPECT_EQ(address_lookups["127.0.0.10"], 1);
    // Unknown address with a reverse entry: recorded under its own text.
    EXPECT_EQ(realhost("127.0.0.12"), "127.0.0.12");
    EXPECT_EQ(realhost("127.0.0.12"), "127.0.0.12");
    EXPECT_EQ(address_lookups["127.0.0.12"], 1);
}

TEST_F(Host, RealhostRemembersNamesThatDidNotResolve) {
    EXPECT_EQ(realhost("Nowhere.test"), "nowhere.test");
    EXPECT_EQ(realhost("nowhere.test"), "nowhere.test");
    // The sum allows for either spelling reaching the resolver; what counts is that the second
    // call asks nothing.
    EXPECT_EQ(name_lookups["Nowhere.test"] + name_lookups["nowhere.test"], 1);
    EXPECT_EQ(realhost("127.0.0.13"), "127.0.0.13");
    EXPECT_EQ(realhost("127.0.0.13"), "127.0.0.13");
    EXPECT_EQ(address_lookups["127.0.0.13"], 1);
}

TEST_F(Host, FailedResolutionIsNotCached) {
    // Unlike realhost, a plain resolve asks again after a failure. Two failed calls and the one
    // after the name appears make three look-ups.
    EXPECT_EQ(resolve("late.example.test"), "-");
    EXPECT_EQ(resolver_last_error(), HOST_NOT_FOUND);
    EXPECT_EQ(h_errno, HOST_NOT_FOUND);
    EXPECT_EQ(resolve("late.example.test"), "-");
    names["late.example.test"] = "127.0.0.14";
    EXPECT_EQ(resolve("late.example.test"), "127.0.0.14");
    EXPECT_EQ(name_lookups["late.example.test"], 3);
}

TEST_F(Host, CachesFreedStartEmpty) {
    EXPECT_EQ(resolve("www.example.test"), "127.0.0.10");
    host_caches_free();
    host_caches_init();
    EXPECT_EQ(resolve("www.example.test"), "127.0.0.10");
    EXPECT_EQ(name_lookups["www.example.test"], 2);
}

TEST_F(Host, UrlsOnSameHost) {
    struct row {
        const char* a;
        const char* b;
        int simple;
        int expected;
        int lookups;
    };
    // The last column counts look-ups per row. Names equal apart from case settle the question
    // with none, whatever the scheme, user or port. Otherwise each side costs one, which for the
    // quad is an address look-up. With simple set, the names alone decide, so alias counts as
    // another host.
    const row rows[] = {
        {"http://WWW.Example.Test/a", "ftp://user:pw@www.example.test:2121/b", 0, 1, 0},
        {"http://www.example.test/", "http://alias.example.test/x", 0, 1, 2},
        {"http://www.example.test/", "http://alias.example.test/x", 1, 0, 0},
        {"http://www.example.test/", "http://other.example.test/", 0, 0, 2},
        {"http://www.example.test/", "https://127.0.0.10/", 0, 1, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        // Empties the caches, so that a row does not profit from names an earlier row looked up
        // and its count does not depend on the order.
        host_caches_init();
        name_lookups.clear();
        address_lookups.clear();
        opt.simplehostcheck = r.simple;
        EXPECT_EQ(urls_on_same_host(r.a, r.b), r.expected);
        EXPECT_EQ(total_lookups(), r.lookups);
    }
}

TEST_F(Host, SuffixListed) {
    struct row {
        std::vector<std::string> list;
        const char* host;
        int expected;
    };
    // A plain comparison of endings, in any case and with no regard for dots: "x.y" matches "wx.y"
    // as well as "w.x.y". An entry longer than the host cannot match, and an empty list matches
    // nothing.
    const row rows[] = {
        {{"x.y"}, "w.x.y", 1}, {{"x.y"}, "wx.y", 1},  {{"X.Y"}, "w.x.y", 1},
        {{"x.y"}, "x.y", 1},   {{"w.x.y"}, "x.y", 0}, {{"a.b", "x.y"}, "q.x.y", 1},
        {{"x.z"}, "w.x.y", 0}, {{""}, "anything", 1}, {{}, "anything", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.host);
        EXPECT_EQ(host_suffix_listed(r.list, r.host), r.expected);
    }
}

TEST_F(Host, DomainAllowed) {
    struct row {
        std::vector<std::string> domains;
        std::vector<std::string> exclude;
        const char* host;
        int expected;
    };
    const row rows[] = {
        {{}, {}, "www.example.test", 1},
        {{"example.test"}, {}, "www.example.test", 1},
        {{"example.test"}, {}, "www.other.test", 0},
        {{}, {"example.test"}, "www.example.test", 0},
        {{}, {""}, "www.other.test", 0},
        {{"test"}, {"bad.test"}, "www.bad.test", 0},
        {{"test"}, {"bad.test"}, "www.good.test", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.host);
        opt.domains = r.domains;
        opt.excludedomains = r.exclude;
        url_record u;
        u.host = r.host;
        EXPECT_EQ(host_domain_allowed(u), r.expected);
    }
}

TEST_F(Host, ResolverErrorText) {
    // 1 to 4 are the h_errno values of netdb.h, and they share one text.
    for (int code : {1, 2, 3, 4})
        EXPECT_STREQ(resolver_error_text(code), "Host not found");
    for (int code : {0, 5, -1})
        EXPECT_STREQ(resolver_error_text(code), "Unknown error");
}

TEST_F(Host, DebugLinesTellWhatTheCachesDid) {
    struct row {
        const char* what;
        std::function<void()> act;
        const char* logged;
    };
    // The order of the rows matters, because the caches carry over from one to the next. The first
    // row fills the entry that the second finds, and the third makes alias the slave that the
    // fourth finds. The new quad has a reverse entry, is mapped to www, the first name of its
    // address, and is then checked again, which gives the longest of the realhost logs.
    const row rows[] = {
        {"first look-up", [this] { resolve("WWW.example.test"); },
         "Caching www.example.test <-> 127.0.0.10\n"},
        {"cached", [this] { resolve("www.example.test"); },
         "Found www.example.test in host_name_address_map: 127.0.0.10\n"},
        {"second name", [this] { resolve("alias.example.test"); },
         "Mapping alias.example.test to www.example.test in host_slave_master_map.\n"},
        {"slave", [this] { resolve("alias.example.test"); },
         "Found alias.example.test as slave of www.example.test -> 127.0.0.10\n"},
        {"realhost of a master", [] { realhost("www.example.test"); },
         "Checking for www.example.test in host_name_address_map.\n"
         "Found; www.example.test was already used, by that name.\n"},
        {"realhost of a slave", [] { realhost("alias.example.test"); },
         "Checking for alias.example.test in host_name_address_map.\n"
         "Checking for alias.example.test in host_slave_master_map.\n"
         "Found; alias.example.test was already used, by the name www.example.test.\n"},
        {"realhost of a new quad", [] { realhost("127.0.0.10"); },
         "Checking for 127.0.0.10 in host_name_address_map.\n"
         "Checking for 127.0.0.10 in host_slave_master_map.\n"
         "First time I hear about 127.0.0.10 by that name; looking it up.\n"
         "Mapping 127.0.0.10 to www.example.test in host_slave_master_map.\n"
         "Checking again for 127.0.0.10 in host_slave_master_map.\n"
         "Found; 127.0.0.10 was already used, by the name www.example.test.\n"},
        {"same host by name", [] { urls_on_same_host("http://a.test/", "http://A.TEST:81/"); },
         "Comparing hosts a.test and A.TEST...\nThey are quite alike.\n"},
        {"simple check",
         [this] {
             opt.simplehostcheck = 1;
             urls_on_same_host("http://www.example.test/", "http://alias.example.test/");
             // Put back by hand, as the later rows need the full comparison.
             opt.simplehostcheck = 0;
         },
         "Comparing hosts www.example.test and alias.example.test...\n"
         "Since checking is simple, I'd say they are not the same.\n"},
        {"same after realhost",
         [] {
             // Debug is off for this call so that its lines stay out of the log while it gets
             // other.example.test into the caches.
             opt.debug = 0;
             realhost("other.example.test");
             opt.debug = 1;
             urls_on_same_host("http://www.example.test/", "http://alias.example.test/");
         },
         "Comparing hosts www.example.test and alias.example.test...\n"
         "Checking for www.example.test in host_name_address_map.\n"
         "Found; www.example.test was already used, by that name.\n"
         "Checking for alias.example.test in host_name_address_map.\n"
         "Checking for alias.example.test in host_slave_master_map.\n"
         "Found; alias.example.test was already used, by the name www.example.test.\n"
         "They are alike, after realhost()->www.example.test.\n"},
        {"not the same",
         [] {
             // The same call runs silently first, so that the logged one finds both names in the
             // caches and prints no look-up lines.
             opt.debug = 0;
             urls_on_same_host("http://www.example.test/", "http://other.example.test/");
             opt.debug = 1;
             urls_on_same_host("http://www.example.test/", "http://other.example.test/");
         },
         "Comparing hosts www.example.test and other.example.test...\n"
         "Checking for www.example.test in host_name_address_map.\n"
         "Found; www.example.test was already used, by that name.\n"
         "Checking for other.example.test in host_name_address_map.\n"
         "Found; other.example.test was already used, by that name.\n"
         "They are not the same (www.example.test, other.example.test).\n"},
    };
    vrelt_test::log_capture log;
    opt.debug = 1;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        r.act();
        EXPECT_EQ(log.take(), r.logged);
    }
}

TEST_F(Host, ConnectGoesThroughTheResolver) {
    vrelt_test::http_fixture server;
    names["fixture.example.test"] = "127.0.0.1";
    int sock = -1;
    ASSERT_EQ(connect_to_host(sock, "Fixture.Example.Test", server.port()), RC_OK);
    close(sock);
    ASSERT_EQ(connect_to_host(sock, "fixture.example.test", server.port()), RC_OK);
    close(sock);
    // Two connections under two spellings make one look-up: connect_to_host goes through the same
    // caches, which do not mind case.
    EXPECT_EQ(total_lookups(), 1);
}

} // namespace
