// Scratch directories of tests and their removal.
#include "okaptest/temp_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace okaptest {

namespace {

// Creates a uniquely named directory for each TempDir and deletes it through removeTree. That walk
// is depth first: entriesOf lists a directory, each name is removed recursively, then rmdir takes
// the emptied directory. path_ is set once mkdtemp succeeds and emptied by remove(), so the
// destructor does nothing after an explicit removal.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened looks empty here; if it does hold entries, rmdir in
    // removeTree fails and reports it.
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
}

}  // namespace

bool removeTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0 || errno == ENOENT;
    // A test may leave a directory it made unreadable or unwritable to check a refusal.
    if ((st.st_mode & S_IRWXU) != S_IRWXU) chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    bool ok = true;
    // The recursive call stands before && ok, so one entry that fails does not keep its siblings
    // from being removed.
    for (const std::string& name : entriesOf(path)) ok = removeTree(path + "/" + name) && ok;
    return (rmdir(path.c_str()) == 0 || errno == ENOENT) && ok;
}

TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    // mkdtemp replaced the X characters in place, so pattern now holds the real name.
    path_ = pattern;
}

TempDir::~TempDir() {
    remove();
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + p.string());
    return p.string();
}

bool TempDir::remove() {
    if (path_.empty()) return true;
    bool ok = removeTree(path_);
    if (!ok) std::fprintf(stderr, "could not remove all of %s\n", path_.c_str());
    // Cleared after a failure too, so the destructor neither retries nor prints the message again.
    path_.clear();
    return ok;
}

}  // namespace okaptest
