// What may stand at a name where the programs expect a regular file of their
// own or nothing (a user's directory, FIFO, device node or symbolic link):
// made inside a test's own directory, then checked as left alone.
#pragma once

#include <string>

namespace vrelt_test {

enum class occupant { directory, fifo, device, symbolic_link };

inline constexpr occupant every_occupant[] = {occupant::directory, occupant::fifo, occupant::device,
                                              occupant::symbolic_link};

// "directory", "FIFO", "device", "symbolic link": for traces.
const char* occupant_name(occupant kind);

// Makes `kind` at `path`: an empty directory, a FIFO, a character device
// with the numbers of /dev/null (never a node under /dev itself), or a
// symbolic link to `link_target`. False when it could not be made (a device
// node needs root).
bool occupant_make(occupant kind, const std::string& path, const std::string& link_target = "");

// Whether `path` still holds what occupant_make made there: the same kind,
// a link still pointing at `link_target`, a directory still empty.
bool occupant_kept(occupant kind, const std::string& path, const std::string& link_target = "");

} // namespace vrelt_test
