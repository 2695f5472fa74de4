// The built program against a scripted Digest server that judges every answer
// as RFC 2617 has a server do it, with an MD5 independent of the program's:
// the hash algorithm the challenge names, with qop "auth" and without.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_http.h"
#include "process.h"
#include "test_data.h"

using vrelt_test::http_fixture;
using vrelt_test::http_response;
using vrelt_test::http_script;
using vrelt_test::recorded_request;
using vrelt_test::reference_md5_hex;

namespace {

// The parameters of a Digest answer, `name="value"` or `name=value`,
// separated by commas (the values here hold none).
std::map<std::string, std::string> answer_params(std::string_view answer) {
    std::map<std::string, std::string> params;
    answer.remove_prefix(std::min(answer.size(), std::string_view("Digest ").size()));
    while (!answer.empty()) {
        size_t comma = std::min(answer.find(','), answer.size());
        std::string_view param = answer.substr(0, comma);
        answer.remove_prefix(std::min(answer.size(), comma + 1));
        while (!param.empty() && param.front() == ' ')
            param.remove_prefix(1);
        size_t eq = param.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view value = param.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        params[std::string(param.substr(0, eq))] = std::string(value);
    }
    return params;
}

// What the server offers and knows.
struct digest_realm_setup {
    std::string algorithm; // the challenge's algorithm parameter, "" for none
    bool qop;
    std::string password;
    // An algorithm offered in a challenge of its own before the one above, or "".
    std::string offered_first = "";
};

std::string challenge_of(const digest_realm_setup& s) {
    std::string c;
    if (!s.offered_first.empty())
        c = "WWW-Authenticate: Digest realm=\"vault\", nonce=\"f00d\", algorithm=" +
            s.offered_first + "\r\n";
    c += "WWW-Authenticate: Digest realm=\"vault\", nonce=\"f00d\"";
    if (s.qop)
        c += ", qop=\"auth\"";
    if (!s.algorithm.empty())
        c += ", algorithm=" + s.algorithm;
    return c;
}

// The server's judgement: the right response for the user's password under
// the algorithm it named, which the answer names back.
bool answer_right(const digest_realm_setup& s, const std::string& request) {
    auto header = recorded_request{0, request}.header("Authorization");
    if (!header || header->rfind("Digest ", 0) != 0)
        return false;
    auto p = answer_params(*header);
    if (p["username"] != "user" || p["realm"] != "vault" || p["nonce"] != "f00d" ||
        p["uri"] != "/secret.txt" || p["algorithm"] != s.algorithm)
        return false;
    std::string ha1 = reference_md5_hex("user:vault:" + s.password);
    if (s.algorithm == "MD5-sess")
        ha1 = reference_md5_hex(ha1 + ":f00d:" + p["cnonce"]);
    const std::string ha2 = reference_md5_hex("GET:/secret.txt");
    const std::string middle =
        s.qop ? p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" : std::string();
    return (!s.qop || p["qop"] == "auth") &&
           p["response"] == reference_md5_hex(ha1 + ":f00d:" + middle + ha2);
}

struct digest_case {
    digest_realm_setup server;
    const char* password; // the user's
    int status;
    const char* message; // in the program's output
    size_t requests;
};

TEST(HttpDigest, AnswersTheChallengesAlgorithm) {
    const digest_case cases[] = {
        {{"MD5-sess", true, "open sesame"}, "open sesame", 0, "saved [7/7]", 2},
        {{"MD5-sess", true, "open sesame"}, "wrong", 1, "Authorization failed.", 2},
        {{"MD5-sess", false, "open sesame"}, "open sesame", 0, "saved [7/7]", 2},
        {{"MD5", true, "open sesame"}, "open sesame", 0, "saved [7/7]", 2},
        // No second request: no answer goes under another algorithm's name.
        {{"SHA-256", true, "open sesame"}, "open sesame", 1, "Unknown authentication scheme.", 1},
        // Of the challenges the one it can answer.
        {{"MD5-sess", true, "open sesame", "SHA-256"}, "open sesame", 0, "saved [7/7]", 2},
    };
    for (const digest_case& c : cases) {
        SCOPED_TRACE((c.server.algorithm + (c.server.qop ? " with qop, " : ", ")) + c.password);
        http_fixture server;
        server.add(http_script().reply([&](const std::string& request) {
            if (answer_right(c.server, request))
                return http_response(200, "OK", {}, "inside\n");
            return http_response(401, "Unauthorized", {challenge_of(c.server)}, "no");
        }));
        scoped_temp_dir work;
        process_result r = process_run(
            VRELTSSL_PATH,
            test_ca_run_options(work.path(),
                                {"--http-user=user", std::string("--http-passwd=") + c.password,
                                 server.url("/secret.txt")}));
        EXPECT_EQ(r.exit_status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(work.read("secret.txt").value_or("none"), c.status == 0 ? "inside\n" : "none");
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

} // namespace
