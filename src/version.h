// The program's version text, as the version and help texts, the debug log
// and the default User-Agent show it.
#pragma once

inline constexpr const char* version_string = "1.7.1-pre1";
