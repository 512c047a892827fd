/*
 * Names the filesystem under a directory and says whether other machines see it, by matching
 * statfs's type number against a fixed table. A match gives the table's name and sharing; no match
 * gives the number in hex with Unknown.
 */
#include "tools/system/filesystems.h"

#include <cstdio>

#include <sys/vfs.h>

namespace prismatte::tool {

Sharing DirectorySharing(const std::string& dir, std::string& type)
{
    struct statfs fs {};
    // A path that cannot be queried, such as a missing directory, is reported as "unknown".
    if (statfs(dir.c_str(), &fs) != 0) {
        type = "unknown";
        return Sharing::Unknown;
    }
    // Filesystem magic numbers from the kernel's statfs(2) list.
    struct Kind {
        unsigned long magic;
        const char* name;
        Sharing sharing;
    };
    static const Kind kKinds[] = {
        {0x01021994UL, "tmpfs", Sharing::LocalOnly},    {0x858458f6UL, "ramfs", Sharing::LocalOnly},
        {0x6969UL, "nfs", Sharing::Shared},             {0xff534d42UL, "cifs", Sharing::Shared},
        {0xfe534d42UL, "smb2", Sharing::Shared},        {0x517bUL, "smb", Sharing::Shared},
        {0x00c36400UL, "ceph", Sharing::Shared},        {0x0bd00bd0UL, "lustre", Sharing::Shared},
        {0x47504653UL, "gpfs", Sharing::Shared},        {0x5346414fUL, "afs", Sharing::Shared},
        {0x19830326UL, "beegfs", Sharing::Shared},      {0x01161970UL, "gfs2", Sharing::Shared},
        {0x7461636fUL, "ocfs2", Sharing::Shared},       {0x01021997UL, "9p", Sharing::Shared},
        {0xef53UL, "ext4", Sharing::Unknown},           {0x58465342UL, "xfs", Sharing::Unknown},
        {0x9123683eUL, "btrfs", Sharing::Unknown},      {0x2fc12fc1UL, "zfs", Sharing::Unknown},
        {0x794c7630UL, "overlay", Sharing::Unknown},    {0x65735546UL, "fuse", Sharing::Unknown},
    };
    // Only the low 32 bits are compared, so a type held sign-extended in a wider field still
    // matches its table entry.
    const unsigned long magic = static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
    for (const Kind& k : kKinds)
        if (k.magic == magic) {
            type = k.name;
            return k.sharing;
        }
    char hex[32];
    // An unlisted type still gets a name for messages: type 0x1234 gives "filesystem 0x1234".
    std::snprintf(hex, sizeof hex, "filesystem 0x%lx", magic);
    type = hex;
    return Sharing::Unknown;
}

} // namespace prismatte::tool
