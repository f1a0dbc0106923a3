/* fs_fixture.h - what every runtime test that touches files shares: a scratch directory, whole-file
 * reads and writes, shell steps and snapshots of a tree for comparing what was written. */
#ifndef QMC_TEST_FS_FIXTURE_H
#define QMC_TEST_FS_FIXTURE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "okaptest/temp_dir.h"

namespace qmctest {

/* A scratch directory, removed with everything in it at the end, also what a test left without
 * write or search permission. */
using okaptest::TempDir;

inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline struct stat lstatOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

/* Runs a shell command; the test fails when it does. */
inline void sh(const std::string &cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

/* One entry of a tree as the comparisons see it. */
struct Node {
    char type = '?'; /* 'd' directory, 'f' file, 'c' character device, 'l' link, '?' other */
    unsigned mode = 0;
    long long mtime = 0;
    std::string content; /* files only */
    bool operator==(const Node &o) const
    {
        return type == o.type && mode == o.mode && mtime == o.mtime && content == o.content;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Node &n)
{
    return os << n.type << " " << std::oct << n.mode << std::dec << " @" << n.mtime << " " << n.content.size() << "B";
}

using Tree = std::map<std::string, Node>;

inline void snapshotInto(const std::string &root, const std::string &rel, Tree &tree)
{
    DIR *d = opendir((root + rel).c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : names) {
        std::string r = rel + "/" + name;
        struct stat st;
        if (lstat((root + r).c_str(), &st) != 0)
            continue;
        Node n;
        n.mode = st.st_mode & 07777;
        n.mtime = st.st_mtim.tv_sec;
        if (S_ISDIR(st.st_mode))
            n.type = 'd';
        else if (S_ISREG(st.st_mode))
            n.type = 'f', n.content = readFile(root + r);
        else if (S_ISCHR(st.st_mode))
            n.type = 'c';
        else if (S_ISLNK(st.st_mode))
            n.type = 'l';
        tree[r] = n;
        if (n.type == 'd')
            snapshotInto(root, r, tree);
    }
}

/* Every entry below root (root itself excluded), keyed by its path relative to root: "/a/b", or
 * "a/b" without `leadingSlash`. */
inline Tree snapshot(const std::string &root, bool leadingSlash = true)
{
    Tree t;
    snapshotInto(root, "", t);
    if (leadingSlash)
        return t;
    Tree relative;
    for (auto &[path, n] : t)
        relative.emplace(path.substr(1), std::move(n));
    return relative;
}

} // namespace qmctest

#endif /* QMC_TEST_FS_FIXTURE_H */
