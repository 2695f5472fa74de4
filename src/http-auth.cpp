#include "http-auth.h"

#include "md5.h"
#include "utils.h"

namespace {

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

std::string md5_hex_of(std::string_view text) {
    md5_context ctx;
    md5_init(&ctx);
    md5_update(text.data(), text.size(), &ctx);
    unsigned char digest[16];
    md5_finish(&ctx, digest);
    return md5_to_hex(digest);
}

} // namespace

std::string to_base64(std::string_view source) {
    std::string out;
    out.reserve(4 * ((source.size() + 2) / 3));
    const auto* s = reinterpret_cast<const unsigned char*>(source.data());
    size_t n = source.size();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        out.push_back(base64_alphabet[s[i] >> 2]);
        out.push_back(base64_alphabet[((s[i] & 3) << 4) | (s[i + 1] >> 4)]);
        out.push_back(base64_alphabet[((s[i + 1] & 15) << 2) | (s[i + 2] >> 6)]);
        out.push_back(base64_alphabet[s[i + 2] & 63]);
    }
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

int digest_param_take(std::string_view text, std::string_view name,
                      std::optional<std::string>& field) {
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

std::string md5_to_hex(const unsigned char digest[16]) {
    return hex_lower(digest, 16);
}

std::optional<std::string> digest_auth_header(std::string_view challenge, std::string_view user,
                                              std::string_view passwd, std::string_view method,
                                              std::string_view path) {
    std::optional<std::string> realm, opaque, nonce;
    struct param {
        std::string_view name;
        std::optional<std::string>* field;
    };
    const param digest_params[] = {{"realm", &realm}, {"opaque", &opaque}, {"nonce", &nonce}};

    std::string_view rest = challenge.size() > 6 ? challenge.substr(6) : std::string_view{};
    while (!rest.empty()) {
        while (!rest.empty() && digest_blank(rest.front()))
            rest.remove_prefix(1);
        bool matched = false;
        for (const param& p : digest_params) {
            int n = digest_param_take(rest, p.name, *p.field);
            if (n < 0)
                return std::nullopt;
            if (n > 0) {
                rest.remove_prefix(static_cast<size_t>(n));
                matched = true;
                break;
            }
        }
        if (!matched) {
            size_t eq = rest.find('=');
            if (eq == std::string_view::npos)
                break;
            rest.remove_prefix(eq + 1);
            if (rest.empty())
                break;
            while (!rest.empty() && digest_blank(rest.front()))
                rest.remove_prefix(1);
            if (!rest.empty() && rest.front() == '"') {
                size_t close = rest.find('"', 1);
                if (close == std::string_view::npos)
                    break;
                rest.remove_prefix(close + 1);
            }
        }
        size_t comma = rest.find(',');
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (!realm || !nonce || method.empty() || path.empty())
        return std::nullopt;
    if (has_control_byte(user) || has_control_byte(*realm) || has_control_byte(*nonce) ||
        has_control_byte(path) || (opaque && has_control_byte(*opaque)))
        return std::nullopt;

    std::string a1;
    a1.append(user).append(":").append(*realm).append(":").append(passwd);
    std::string a2;
    a2.append(method).append(":").append(path);
    std::string hash_a1 = md5_hex_of(a1);
    std::string hash_a2 = md5_hex_of(a2);
    std::string response_input = hash_a1 + ":" + *nonce + ":" + hash_a2;
    std::string response = md5_hex_of(response_input);

    std::string line = "Authorization: Digest username=\"";
    line.append(user).append("\", realm=\"").append(*realm);
    line.append("\", nonce=\"").append(*nonce);
    line.append("\", uri=\"").append(path);
    line.append("\", response=\"").append(response).append("\"");
    if (opaque)
        line.append(", opaque=\"").append(*opaque).append("\"");
    line += "\r\n";
    return line;
}

int auth_scheme_known(std::string_view challenge) {
    for (std::string_view scheme :
         {std::string_view("Basic"), std::string_view("Digest"), std::string_view("NTLM")}) {
        if (starts_with_nocase(challenge, scheme) &&
            (challenge.size() == scheme.size() || ascii_space(challenge[scheme.size()])))
            return 1;
    }
    return 0;
}

std::optional<std::string> auth_header_for_challenge(std::string_view challenge,
                                                     std::string_view user, std::string_view passwd,
                                                     std::string_view method,
                                                     std::string_view path) {
    if (starts_with_nocase(challenge, "Basic") || starts_with_nocase(challenge, "NTLM"))
        return basic_auth_header(user, passwd, "Authorization");
    if (starts_with_nocase(challenge, "Digest"))
        return digest_auth_header(challenge, user, passwd, method, path);
    return std::nullopt;
}
