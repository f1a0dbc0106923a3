/* qmcLayerPaths.h - paths and directory descriptors the layer modules share: relative paths inside a
 * tree, directories opened one component at a time without following links, sorted listings, work
 * directories made beside their destination, and directory modes and times set after a build.
 */
#ifndef QMC_LAYER_PATHS_H
#define QMC_LAYER_PATHS_H

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "qlGuard.h"

namespace qmc {

constexpr mode_t kWorkDirMode = 0700; /* while a tree is built: the owner may always write */

/* A directory's final mode and modification time. */
struct DirAttr {
    mode_t mode;
    struct timespec mtime;
};

std::string joinRel(const std::string &dir, const std::string &name);
std::string parentOf(const std::string &rel);
std::string baseOf(const std::string &rel);
size_t depthOf(const std::string &rel);

int openDirAt(int dirFd, const char *name);

/* Opens the directory `rel` below `rootFd` one component at a time, never following a link. */
QlFd openRel(int rootFd, const std::string &rel);

/* The names in a directory, sorted, without "." and ".."; false with errno set when the directory
 * cannot be read to its end (no descriptor, no memory, an I/O error), so that a failed listing is
 * never taken for an empty directory. */
bool listDir(int dirFd, std::vector<std::string> *names);

/* A fresh work directory beside `path` (same parent), named after it so leftovers are telling. */
bool makeTempBeside(const char *path, std::string &tmp);

DirAttr attrOf(const struct stat &st);
bool setAttr(int fd, const DirAttr &a);

/* Gives every recorded directory below `rootFd` its mode and time, deepest first, so a directory
 * that loses its search bit no longer needs to be passed through. */
bool applyDirAttrs(int rootFd, const std::map<std::string, DirAttr> &attrs);

} // namespace qmc

#endif
