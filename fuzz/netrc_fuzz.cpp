// Fuzz target for the .netrc reader: any file parses without fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "netrc.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_defaults_once();
    std::string file = fuzz::file_holding(fuzz::as_text(data, size), "netrc");
    std::vector<netrc_entry> entries = netrc_parse(file);
    (void)entries;
    return 0;
}
