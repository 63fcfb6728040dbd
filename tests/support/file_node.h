// What a name in the file system refers to itself (a symbolic link is not
// followed), for the checks that a run left a file alone: the same node, with
// the same type, permissions, owner and link count.
#pragma once

#include <sys/stat.h>

#include <ostream>
#include <string>

namespace vox_test {

struct Node {
    bool exists = false;
    mode_t mode = 0;  // type and permission bits
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t rdev = 0;
    nlink_t links = 0;
    bool operator==(const Node& o) const {
        return exists == o.exists && mode == o.mode && dev == o.dev && ino == o.ino && uid == o.uid && gid == o.gid &&
               rdev == o.rdev && links == o.links;
    }
};

inline Node node_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return Node{};
    return Node{true, st.st_mode, st.st_dev, st.st_ino, st.st_uid, st.st_gid, st.st_rdev, st.st_nlink};
}

inline std::ostream& operator<<(std::ostream& os, const Node& n) {
    return os << (n.exists ? "" : "missing ") << std::oct << n.mode << std::dec << " ino " << n.ino << " uid " << n.uid
              << " links " << n.links;
}

}  // namespace vox_test
