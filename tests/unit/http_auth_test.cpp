#include <gtest/gtest.h>

#include <string>

#include "http-auth-internal.h"
#include "http-auth.h"
#include "test_data.h"

namespace {

using vrelt_test::reference_md5_hex;

std::string expected_response(const std::string& user, const std::string& realm,
                              const std::string& pass, const std::string& method,
                              const std::string& path, const std::string& nonce) {
    std::string a = reference_md5_hex(user + ":" + realm + ":" + pass);
    std::string b = reference_md5_hex(method + ":" + path);
    return reference_md5_hex(a + ":" + nonce + ":" + b);
}

TEST(Base64, RfcVectorsAndPadding) {
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\x80", "//6A"},
        {std::string("\0\0", 2), "AAA="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_base64(c.in), c.out) << c.in;
}

TEST(BasicAuth, Lines) {
    EXPECT_EQ(basic_auth_header("Aladdin", "open sesame", "Authorization"),
              "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
    // an empty password still sends the user and ':'
    EXPECT_EQ(basic_auth_header("user", "", "Proxy-Authorization"),
              "Proxy-Authorization: Basic dXNlcjo=\r\n");
    // 8-bit bytes encode as unsigned octets ("\xe9" is 0xE9)
    EXPECT_EQ(basic_auth_header("\xe9", "\xff", "Authorization"), "Authorization: Basic 6Tr/\r\n");
}

TEST(DigestParam, Take) {
    std::optional<std::string> field;
    EXPECT_EQ(digest_param_take("realm=\"r\", x", "realm", field), 9);
    EXPECT_EQ(field, "r");
    EXPECT_EQ(digest_param_take("realm = \"a b\"", "realm", field), 13);
    EXPECT_EQ(field, "a b");
    EXPECT_EQ(digest_param_take("nonce=\"\"", "nonce", field), 8);
    EXPECT_EQ(field, "");
    EXPECT_EQ(digest_param_take("opaque=\"x\"", "realm", field), 0);
    EXPECT_EQ(digest_param_take("Realm=\"x\"", "realm", field), 0);
    for (const char* bad :
         {"realm", "realm=", "realm=x", "realm=\"x", "realmx=\"y\"", "realm \"x\"", "realm=\""})
        EXPECT_EQ(digest_param_take(bad, "realm", field), -1) << bad;
}

TEST(Md5Hex, LowerCase) {
    unsigned char d[16];
    for (int i = 0; i < 16; ++i)
        d[i] = static_cast<unsigned char>(i * 17);
    EXPECT_EQ(md5_to_hex(d), "00112233445566778899aabbccddeeff");
}

TEST(DigestAuth, AnswerMatchesIndependentMd5) {
    auto line = digest_auth_header(
        "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
        "Mufasa", "Circle Of Life", "GET", "/dir/index.html");
    ASSERT_TRUE(line);
    std::string resp = expected_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                         "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    EXPECT_EQ(*line, "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                     "response=\"" +
                         resp + "\"\r\n");
}

TEST(DigestAuth, OpaqueAndUnknownParameters) {
    auto line = digest_auth_header("Digest algorithm=MD5, realm=\"r\", domain=\"/a, /b\", "
                                   "nonce=\"n\", opaque=\"o\", stale=false",
                                   "u", "p", "HEAD", "/x");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/x\", "
                     "response=\"" +
                         expected_response("u", "r", "p", "HEAD", "/x", "n") +
                         "\", opaque=\"o\", algorithm=MD5\r\n");
}

// With qop offered the answer is RFC 2617's; the client nonce is fixed here.
class DigestQop : public ::testing::Test {
  protected:
    void SetUp() override {
        digest_nonce_count_reset();
        digest_cnonce_source_set([] { return std::string("0a4f113b"); });
    }
    void TearDown() override {
        digest_cnonce_source_set(nullptr);
        digest_nonce_count_reset();
    }
};

TEST_F(DigestQop, RfcExample) {
    auto line = digest_auth_header("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                   "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                   "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                                   "Mufasa", "Circle Of Life", "GET", "/dir/index.html");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                     "response=\"6629fae49393a05397450978507c4ef1\", "
                     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, "
                     "cnonce=\"0a4f113b\"\r\n");
}

std::string qop_answer(const std::string& nonce, const std::string& nc) {
    std::string a = reference_md5_hex("u:r:p");
    std::string b = reference_md5_hex("GET:/x");
    std::string response = reference_md5_hex(a + ":" + nonce + ":" + nc + ":0a4f113b:auth:" + b);
    return "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"" + nonce +
           "\", uri=\"/x\", response=\"" + response + "\", qop=auth, nc=" + nc +
           ", cnonce=\"0a4f113b\"\r\n";
}

TEST_F(DigestQop, OffersThatHoldAuth) {
    struct {
        const char* qop;
        bool answered;
    } cases[] = {
        {"auth", true}, {"auth,auth-int", true}, {"auth-int, auth", true},
        {"AUTH", true}, {" auth ", true},        {"auth-int", false},
        {"", false},    {"authx", false},        {"auth-conf,token", false},
    };
    for (const auto& c : cases) {
        digest_nonce_count_reset();
        std::string challenge =
            std::string("Digest realm=\"r\", nonce=\"n\", qop=\"") + c.qop + "\"";
        auto line = digest_auth_header(challenge, "u", "p", "GET", "/x");
        if (c.answered)
            EXPECT_EQ(line.value_or("none"), qop_answer("n", "00000001")) << c.qop;
        else
            EXPECT_FALSE(line) << c.qop;
    }
}

TEST_F(DigestQop, NonceCountGoesUpPerNonce) {
    struct {
        const char* nonce;
        const char* nc;
    } uses[] = {{"n1", "00000001"}, {"n1", "00000002"}, {"n1", "00000003"},
                {"n2", "00000001"}, {"n2", "00000002"}, {"n1", "00000001"}};
    for (const auto& use : uses) {
        std::string challenge =
            std::string("Digest realm=\"r\", qop=\"auth\", nonce=\"") + use.nonce + "\"";
        EXPECT_EQ(digest_auth_header(challenge, "u", "p", "GET", "/x").value_or("none"),
                  qop_answer(use.nonce, use.nc))
            << use.nonce << " " << use.nc;
    }
    // An answer without qop counts nothing and leaves the count alone.
    EXPECT_TRUE(digest_auth_header("Digest realm=\"r\", nonce=\"n1\"", "u", "p", "GET", "/x"));
    EXPECT_EQ(
        digest_auth_header("Digest realm=\"r\", qop=\"auth\", nonce=\"n1\"", "u", "p", "GET", "/x")
            .value_or("none"),
        qop_answer("n1", "00000002"));
}

// The challenge's algorithm decides the secret half: MD5-sess takes it over
// the nonce and the client nonce as well, with qop and without. The
// responses were computed apart from the program from the parameters of
// RFC 2617's example; the answer names the algorithm as the server spelt it.
TEST_F(DigestQop, AlgorithmsAnswered) {
    struct {
        const char* algorithm; // the parameter as the challenge writes it, "" for none
        bool qop;
        const char* response;
        const char* tail; // what follows the opaque part
    } cases[] = {
        {"", false, "670fd8c2df070c60b045671b8b24ff02", ""},
        {"", true, "6629fae49393a05397450978507c4ef1",
         ", qop=auth, nc=00000001, cnonce=\"0a4f113b\""},
        {"algorithm=MD5", false, "670fd8c2df070c60b045671b8b24ff02", ", algorithm=MD5"},
        {"algorithm=\"md5\"", true, "6629fae49393a05397450978507c4ef1",
         ", algorithm=md5, qop=auth, nc=00000001, cnonce=\"0a4f113b\""},
        {"algorithm=MD5-sess", true, "8e3825c57e897f5a0dec6c2d4e5059d0",
         ", algorithm=MD5-sess, qop=auth, nc=00000001, cnonce=\"0a4f113b\""},
        {"algorithm = \"MD5-SESS\"", true, "8e3825c57e897f5a0dec6c2d4e5059d0",
         ", algorithm=MD5-SESS, qop=auth, nc=00000001, cnonce=\"0a4f113b\""},
        // Without qop the server still needs the client nonce of the secret.
        {"algorithm=md5-sess", false, "4726bc10c33fa6cb357eb27807b1cce8",
         ", algorithm=md5-sess, cnonce=\"0a4f113b\""},
    };
    for (const auto& c : cases) {
        digest_nonce_count_reset();
        std::string challenge = "Digest realm=\"testrealm@host.com\", ";
        if (c.qop)
            challenge += "qop=\"auth\", ";
        if (*c.algorithm)
            challenge += std::string(c.algorithm) + ", ";
        challenge += "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"o\"";
        EXPECT_EQ(
            digest_auth_header(challenge, "Mufasa", "Circle Of Life", "GET", "/dir/index.html")
                .value_or("none"),
            std::string("Authorization: Digest username=\"Mufasa\", "
                        "realm=\"testrealm@host.com\", "
                        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                        "uri=\"/dir/index.html\", response=\"") +
                c.response + "\", opaque=\"o\"" + c.tail + "\r\n")
            << challenge;
    }
}

// Only MD5 and MD5-sess are answered: a challenge naming another algorithm
// gets no answer and is no scheme the program knows. An empty algorithm is
// malformed, as an unquoted realm is: no answer, but a known scheme.
TEST(DigestAuth, OtherAlgorithmsGetNoAnswer) {
    struct {
        const char* algorithm;
        int known;
    } cases[] = {
        {"algorithm=SHA-256", 0},   {"algorithm=\"SHA-256\"", 0}, {"algorithm=SHA-512-256-sess", 0},
        {"algorithm=MD5-sessx", 0}, {"algorithm=MD", 0},          {"algorithm=", 1},
    };
    for (const auto& c : cases) {
        for (const char* qop : {"", "qop=\"auth\", "}) {
            std::string challenge =
                std::string("Digest realm=\"r\", ") + qop + c.algorithm + ", nonce=\"n\"";
            EXPECT_FALSE(digest_auth_header(challenge, "u", "p", "GET", "/")) << challenge;
            EXPECT_FALSE(auth_header_for_challenge(challenge, "u", "p", "GET", "/")) << challenge;
            EXPECT_EQ(auth_scheme_known(challenge), c.known) << challenge;
        }
    }
}

TEST(DigestAuth, ClientNoncesAreRandom) {
    digest_nonce_count_reset();
    auto cnonce_of = [] {
        std::string line = digest_auth_header("Digest realm=\"r\", qop=\"auth\", nonce=\"n\"", "u",
                                              "p", "GET", "/")
                               .value_or("");
        size_t at = line.find("cnonce=\"");
        return at == std::string::npos ? std::string() : line.substr(at + 8, line.size() - at - 11);
    };
    std::string first = cnonce_of();
    std::string second = cnonce_of();
    EXPECT_EQ(first.size(), 32u) << first;
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_NE(first, second);
}

TEST(DigestAuth, Unanswerable) {
    const char* cases[] = {
        "Digest realm=r, nonce=\"n\"",             // unquoted realm
        "Digest realm, nonce=\"n\"",               // realm without '='
        "Digest realm=\"r, nonce=\"n",             // quote not closed
        "Digest Realm=\"r\", NONCE=\"n\"",         // names in another case
        "Digest realm=\"r\" nonce=\"n\"",          // no comma: the nonce is lost
        "Digest nonce=\"n\"",                      // no realm
        "Digest realm=\"r\"",                      // no nonce
        "Digest realm=\"r\", noncex=\"n\"",        // a name that begins with nonce
        "Digest realm=\"a\r\nX: y\", nonce=\"n\"", // a line break in a value
    };
    for (const char* c : cases)
        EXPECT_FALSE(digest_auth_header(c, "u", "p", "GET", "/")) << c;
}

TEST(AuthScheme, Known) {
    struct {
        const char* challenge;
        int known;
    } cases[] = {
        {"Basic realm=\"x\"", 1},
        {"basic", 1},
        {"Digest realm=\"x\"", 1},
        {"NTLM", 1},
        {"ntlm\tx", 1},
        {"Basically", 0},
        {"Negotiate", 0},
        {"DigestX a=b", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth_scheme_known(c.challenge), c.known) << c.challenge;
}

TEST(AuthScheme, AnswerForChallenge) {
    EXPECT_EQ(auth_header_for_challenge("Basic realm=\"x\"", "u", "p", "GET", "/"),
              "Authorization: Basic dTpw\r\n");
    EXPECT_EQ(auth_header_for_challenge("NTLM", "u", "p", "GET", "/"),
              "Authorization: Basic dTpw\r\n");
    auto digest =
        auth_header_for_challenge("digest realm=\"r\", nonce=\"n\"", "u", "p", "GET", "/");
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->rfind("Authorization: Digest username=\"u\"", 0), 0u);
    EXPECT_FALSE(auth_header_for_challenge("Negotiate abc", "u", "p", "GET", "/"));
}

} // namespace
