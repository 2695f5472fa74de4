// Credential header lines of HTTP requests: Basic, and the answer to a
// server's challenge (Digest as in RFC 2069, or RFC 2617 with qop "auth" when
// the server offers it, with MD5 or MD5-sess; Basic for NTLM).
#ifndef VRELT_HTTP_AUTH_H
#define VRELT_HTTP_AUTH_H

#include <optional>
#include <string>
#include <string_view>

// The RFC 2045 Base64 text of the bytes (padded with '=', no line breaks).
std::string to_base64(std::string_view source);

// "<header>: Basic <base64 of user:passwd>\r\n".
std::string basic_auth_header(std::string_view user, std::string_view passwd,
                              std::string_view header);

// Takes one parameter `name="value"` at the start of `text` into `field`: a
// value in double quotes (no escape character) or, when `token_allowed`, also
// a bare token, which runs to the next comma or blank. The count of characters
// consumed (through the closing quote of a quoted value), 0 when the text does
// not start with the name, -1 on a syntax error.
int digest_param_take(std::string_view text, std::string_view name,
                      std::optional<std::string>& field, bool token_allowed = false);

// 32 lower-case hexadecimal digits of a 16-byte digest.
std::string md5_to_hex(const unsigned char digest[16]);

// The Digest "Authorization" line answering the challenge (which starts with
// the scheme name), or none when it cannot be answered. Without a qop
// parameter the answer is RFC 2069's: response = MD5(HA1:nonce:HA2). With a
// qop list that holds "auth" it is RFC 2617's: qop=auth, nc counting the uses
// of the same nonce from 00000001 (a new nonce starts again), a random
// cnonce, and response = MD5(HA1:nonce:nc:cnonce:auth:HA2). A qop list
// without "auth" (only "auth-int", say) gets none.
// The algorithm parameter (a token or a quoted text, any case) decides HA1:
// none or "MD5" gives HA1 = MD5(user:realm:passwd); "MD5-sess" gives
// HA1 = MD5(MD5(user:realm:passwd):nonce:cnonce), and the answer carries the
// cnonce also without qop, since the server needs it for HA1. Any other
// algorithm (SHA-256, say), or an empty one, gets none. The answer names the
// algorithm as the challenge spelt it, and none when the challenge named none.
std::optional<std::string> digest_auth_header(std::string_view challenge, std::string_view user,
                                              std::string_view passwd, std::string_view method,
                                              std::string_view path);

// 1 when the challenge begins with Basic, Digest or NTLM (any case) followed
// by white space or the end, else 0. A Digest challenge whose algorithm is
// neither MD5 nor MD5-sess is no known scheme either: it cannot be answered.
int auth_scheme_known(std::string_view challenge);

// The "Authorization" line that answers the challenge, or none.
std::optional<std::string> auth_header_for_challenge(std::string_view challenge,
                                                     std::string_view user, std::string_view passwd,
                                                     std::string_view method,
                                                     std::string_view path);

#endif
