#include "name_occupant.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

namespace vrelt_test {

const char* occupant_name(occupant kind) {
    switch (kind) {
    case occupant::directory:
        return "directory";
    case occupant::fifo:
        return "FIFO";
    case occupant::device:
        return "device";
    case occupant::symbolic_link:
        return "symbolic link";
    }
    return "?";
}

bool occupant_make(occupant kind, const std::string& path, const std::string& link_target) {
    switch (kind) {
    case occupant::directory:
        return mkdir(path.c_str(), 0755) == 0;
    case occupant::fifo:
        return mkfifo(path.c_str(), 0644) == 0;
    case occupant::device:
        return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    case occupant::symbolic_link:
        return symlink(link_target.c_str(), path.c_str()) == 0;
    }
    return false;
}

bool occupant_kept(occupant kind, const std::string& path, const std::string& link_target) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    switch (kind) {
    case occupant::directory:
        return S_ISDIR(st.st_mode) && std::filesystem::is_empty(path);
    case occupant::fifo:
        return S_ISFIFO(st.st_mode);
    case occupant::device:
        return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
    case occupant::symbolic_link:
        return S_ISLNK(st.st_mode) && std::filesystem::read_symlink(path) == link_target;
    }
    return false;
}

} // namespace vrelt_test
