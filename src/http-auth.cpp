#include "http-auth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include "http-auth-internal.h"
#include "md5.h"
#include "utils.h"

namespace {

// A character's position is the 6-bit value it stands for, so the order must not change.
constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool digest_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Values go into the request line as they are; a control byte in one of them
// would let the text end the header line early.
bool has_control_byte(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// Gives the hash as hex text, because the outer Digest hash is taken over the hex form of the
// inner ones and not over their 16 raw bytes.
std::string md5_hex_of(std::string_view text) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(text.data(), text.size(), &ctx);
    unsigned char digest[16];
    md5_finish(&ctx, digest);
    return md5_to_hex(digest);
}

// 16 random bytes as 32 hexadecimal digits; the system's random source
// does not fail for so few bytes once it is ready, and waits until it is.
std::string random_cnonce() {
    unsigned char random[16];
    size_t got = 0;
    while (got < sizeof random) {
        ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("getrandom");
            std::abort();
        }
        got += static_cast<size_t>(n);
    }
    return hex_lower(random, sizeof random);
}

digest_cnonce_function cnonce_source = random_cnonce;

// The nonce last answered and how often: the server sees each use of one
// nonce counted up, and a new nonce starts again at 1.
struct nonce_use {
    std::string nonce;
    unsigned long count = 0;
};
nonce_use last_nonce_use;

std::string nonce_count_next(const std::string& nonce) {
    if (last_nonce_use.count == 0 || last_nonce_use.nonce != nonce) {
        last_nonce_use.nonce = nonce;
        last_nonce_use.count = 0;
    }
    ++last_nonce_use.count;
    char text[16];
    std::snprintf(text, sizeof text, "%08lx", last_nonce_use.count & 0xFFFFFFFFUL);
    return text;
}

// What a qop parameter (a list of tokens separated by commas and blanks)
// asks for.
enum class qop_offer { none, auth, unsupported };

qop_offer qop_offer_of(const std::optional<std::string>& qop) {
    if (!qop)
        return qop_offer::none;
    std::string_view rest = *qop;
    while (!rest.empty()) {
        size_t end = rest.find_first_of(", \t\r\n");
        std::string_view token = rest.substr(0, end);
        if (equal_nocase(token, "auth"))
            return qop_offer::auth;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return qop_offer::unsupported;
}

} // namespace

int digest_param_take(std::string_view text, std::string_view name,
                      std::optional<std::string>& field, bool token_allowed) {
    if (text.substr(0, name.size()) != name)
        return 0;
    size_t pos = name.size();
    if (pos >= text.size())
        return -1;
    while (pos < text.size() && digest_blank(text[pos]))
        ++pos;
    if (pos >= text.size() || text[pos] != '=')
        return -1;
    ++pos;
    if (pos >= text.size())
        return -1;
    while (pos < text.size() && digest_blank(text[pos]))
        ++pos;
    if (token_allowed && pos < text.size() && text[pos] != '"') {
        size_t end = pos;
        while (end < text.size() && text[end] != ',' && !digest_blank(text[end]))
            ++end;
        if (end == pos)
            return -1;
        field = std::string(text.substr(pos, end - pos));
        return static_cast<int>(end);
    }
    if (pos >= text.size() || text[pos] != '"')
        return -1;
    ++pos;
    if (pos >= text.size())
        return -1;
    size_t close = text.find('"', pos);
    if (close == std::string_view::npos)
        return -1;
    field = std::string(text.substr(pos, close - pos));
    return static_cast<int>(close + 1);
}

namespace {

// The parameters of a Digest challenge that shape the answer.
struct digest_challenge {
    std::optional<std::string> realm, opaque, nonce, qop, algorithm;
};

// Past an unrecognised parameter: its name, '=' and a value that may be
// quoted (and hold commas) or not. False when the text ends the parsing.
bool digest_unknown_param_skip(std::string_view& rest) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos)
        return false;
    rest.remove_prefix(eq + 1);
    if (rest.empty())
        return false;
    while (!rest.empty() && digest_blank(rest.front()))
        rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
        size_t close = rest.find('"', 1);
        if (close == std::string_view::npos)
            return false;
        rest.remove_prefix(close + 1);
    }
    return true;
}

// The parameters of the challenge (which starts with the scheme name), or
// none on a malformed realm, opaque, nonce, qop or algorithm. Names are
// compared in their case; parameters are separated by commas, so what
// follows a value up to the next comma is ignored.
std::optional<digest_challenge> digest_challenge_parse(std::string_view challenge) {
    digest_challenge c;
    struct param {
        std::string_view name;
        std::optional<std::string>* field;
        bool token_allowed;
    };
    const param digest_params[] = {{"realm", &c.realm, false},
                                   {"opaque", &c.opaque, false},
                                   {"nonce", &c.nonce, false},
                                   {"qop", &c.qop, false},
                                   {"algorithm", &c.algorithm, true}};

    std::string_view rest = challenge.size() > 6 ? challenge.substr(6) : std::string_view{};
    while (!rest.empty()) {
        while (!rest.empty() && digest_blank(rest.front()))
            rest.remove_prefix(1);
        bool matched = false;
        for (const param& p : digest_params) {
            int n = digest_param_take(rest, p.name, *p.field, p.token_allowed);
            if (n < 0)
                return std::nullopt;
            if (n > 0) {
                rest.remove_prefix(static_cast<size_t>(n));
                matched = true;
                break;
            }
        }
        if (!matched && !digest_unknown_param_skip(rest))
            break;
        size_t comma = rest.find(',');
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return c;
}

// The hash algorithms of the challenge's algorithm parameter that are
// answered; without the parameter it is MD5.
enum class digest_algorithm { md5, md5_sess, unsupported };

digest_algorithm digest_algorithm_of(const std::optional<std::string>& algorithm) {
    if (!algorithm || equal_nocase(*algorithm, "MD5"))
        return digest_algorithm::md5;
    if (equal_nocase(*algorithm, "MD5-sess"))
        return digest_algorithm::md5_sess;
    return digest_algorithm::unsupported;
}

// A Digest challenge whose algorithm has no answer here (SHA-256, say):
// the program does not know that scheme, as it knows no other one.
bool digest_algorithm_unanswerable(std::string_view challenge) {
    auto c = digest_challenge_parse(challenge);
    return c && digest_algorithm_of(c->algorithm) == digest_algorithm::unsupported;
}

// What the client adds to the challenge's parameters in its answer; nc and
// cnonce are empty when they are not sent.
struct digest_answer {
    std::string response, nc, cnonce;
};

std::string digest_line(const digest_challenge& c, std::string_view user, std::string_view path,
                        const digest_answer& answer) {
    std::string line = "Authorization: Digest username=\"";
    line.append(user).append("\", realm=\"").append(*c.realm);
    line.append("\", nonce=\"").append(*c.nonce);
    line.append("\", uri=\"").append(path);
    line.append("\", response=\"").append(answer.response).append("\"");
    if (c.opaque)
        line.append(", opaque=\"").append(*c.opaque).append("\"");
    // The server's own spelling of one of the names it is answered in.
    if (c.algorithm)
        line.append(", algorithm=").append(*c.algorithm);
    if (!answer.nc.empty())
        line.append(", qop=auth, nc=").append(answer.nc);
    if (!answer.cnonce.empty())
        line.append(", cnonce=\"").append(answer.cnonce).append("\"");
    line += "\r\n";
    return line;
}

} // namespace

void digest_cnonce_source_set(digest_cnonce_function source) {
    cnonce_source = source ? source : random_cnonce;
}

void digest_nonce_count_reset() {
    last_nonce_use = nonce_use{};
}

std::string to_base64(std::string_view source) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
    out.reserve(4 * ((source.size() + 2) / 3));
    // Read as unsigned so that a byte above 0x7F shifts without its sign and the index stays
    // within 0 to 63.
    const auto* s = reinterpret_cast<const unsigned char*>(source.data());
    size_t n = source.size();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        out.push_back(base64_alphabet[s[i] >> 2]);
        out.push_back(base64_alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)]);
        out.push_back(base64_alphabet[((s[i + 1] & 15) << 2) | (s[i + 2] >> 6)]);
        out.push_back(base64_alphabet[s[i + 2] & 63]);
    }
    // One byte left: its low two bits are moved up and filled with zeros. "A" (0x41) gives 16 and
    // 16, hence "QQ==".
    if (n - i == 1) {
        out.push_back(base64_alphabet[s[i] >> 2]);
        out.push_back(base64_alphabet[(s[i] & 3) << 4]);
        out += "==";
    } else if (n - i == 2) {
        out.push_back(base64_alphabet[s[i] >> 2]);
        out.push_back(base64_alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)]);
        out.push_back(base64_alphabet[(s[i + 1] & 15) << 2]);
        out.push_back('=');
    }
    return out;
}

std::string basic_auth_header(std::string_view user, std::string_view passwd,
                              std::string_view header) {
    std::string credentials;
    credentials.reserve(user.size() + 1 + passwd.size());
    credentials.append(user).append(":").append(passwd);
    std::string line(header);
    line += ": Basic ";
    line += to_base64(credentials);
    line += "\r\n";
    return line;
}

std::string md5_to_hex(const unsigned char digest[16]) {
    return hex_lower(digest, 16);
}

std::optional<std::string> digest_auth_header(std::string_view challenge, std::string_view user,
                                              std::string_view passwd, std::string_view method,
                                              std::string_view path) {
    const std::optional<digest_challenge> c = digest_challenge_parse(challenge);
    if (!c || !c->realm || !c->nonce || method.empty() || path.empty())
        return std::nullopt;
    if (has_control_byte(user) || has_control_byte(*c->realm) || has_control_byte(*c->nonce) ||
        has_control_byte(path) || (c->opaque && has_control_byte(*c->opaque)))
        return std::nullopt;

    // A server that offers qop speaks RFC 2617 and may refuse the older
    // answer; of its protections only "auth" is known here.
    const qop_offer offer = qop_offer_of(c->qop);
    const digest_algorithm algorithm = digest_algorithm_of(c->algorithm);
    if (offer == qop_offer::unsupported || algorithm == digest_algorithm::unsupported)
        return std::nullopt;

    digest_answer answer;
    // MD5-sess takes the client nonce into the secret half, so the server
    // needs it even where no qop asks for one.
    if (offer == qop_offer::auth || algorithm == digest_algorithm::md5_sess)
        answer.cnonce = cnonce_source();
    if (offer == qop_offer::auth)
        answer.nc = nonce_count_next(*c->nonce);
    std::string hash_a1 =
        md5_hex_of(std::string(user) + ":" + *c->realm + ":" + std::string(passwd));
    if (algorithm == digest_algorithm::md5_sess)
        hash_a1 = md5_hex_of(hash_a1 + ":" + *c->nonce + ":" + answer.cnonce);
    const std::string hash_a2 = md5_hex_of(std::string(method) + ":" + std::string(path));
    std::string response_input = hash_a1 + ":" + *c->nonce + ":";
    if (!answer.nc.empty())
        response_input += answer.nc + ":" + answer.cnonce + ":auth:";
    answer.response = md5_hex_of(response_input + hash_a2);
    return digest_line(*c, user, path, answer);
}

int auth_scheme_known(std::string_view challenge) {
    for (std::string_view scheme :
         {std::string_view("Basic"), std::string_view("Digest"), std::string_view("NTLM")}) {
        if (starts_with_nocase(challenge, scheme) &&
            (challenge.size() == scheme.size() || ascii_space(challenge[scheme.size()])))
            return scheme == "Digest" && digest_algorithm_unanswerable(challenge) ? 0 : 1;
    }
    return 0;
}

std::optional<std::string> auth_header_for_challenge(std::string_view challenge,
                                                     std::string_view user, std::string_view passwd,
                                                     std::string_view method,
                                                     std::string_view path) {
    // Looks at the prefix alone; http_transaction has checked the end of the scheme name with
    // auth_scheme_known before it gets here.
    if (starts_with_nocase(challenge, "Basic") || starts_with_nocase(challenge, "NTLM"))
        return basic_auth_header(user, passwd, "Authorization");
    if (starts_with_nocase(challenge, "Digest"))
        return digest_auth_header(challenge, user, passwd, method, path);
    return std::nullopt;
}
