// The parts of HostOs.h that are the same on every system.

#include <cstdio>

#include "tools/keymgmt/HostOs.h"

namespace keymgmt::os {

std::string ModeText(std::uint32_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

std::string Output::Described() const {
    return spool_ ? "a temporary file in '" + name_ + "'" : "'" + name_ + "'";
}

bool ExposedMode(std::uint32_t mode) { return (mode & 077) != 0; }

bool SameFile(const std::string& a, const std::string& b) {
    const FileStamp x = Stamp(a);
    const FileStamp y = Stamp(b);
    return x.exists && y.exists && x.device == y.device && x.inode == y.inode;
}

}  // namespace keymgmt::os
