// Fuzz target for WWW-Authenticate challenges and the answers built for them
// (Basic, Digest with and without qop, MD5 and MD5-sess).
//
// Every answer is one header line: it ends with CR LF and holds no other
// control byte, whatever the server's challenge held.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http-auth.h"

namespace {

void check_line(const std::optional<std::string>& line) {
    if (!line)
        return;
    if (!line->ends_with("\r\n"))
        fuzz::fail("an answer that does not end its line");
    if (fuzz::has_control_byte(std::string_view(*line).substr(0, line->size() - 2)))
        fuzz::fail("a control byte inside an answer");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    (void)auth_scheme_known(text);
    check_line(auth_header_for_challenge(text, "user", "pass word", "GET", "/d/f?x=1"));
    // The same parameters behind the Digest scheme name, so that the
    // parameter parser sees every input.
    std::string digest = "Digest " + std::string(text);
    check_line(digest_auth_header(digest, "user", "", "HEAD", "/"));
    std::optional<std::string> field;
    int taken = digest_param_take(text, "realm", field);
    if (taken > static_cast<int>(text.size()) || taken < -1)
        fuzz::fail("a parameter taken beyond the text");
    return 0;
}
