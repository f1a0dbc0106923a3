// A scratch directory for a test: made fresh with mkdtemp, removed with everything in it when the
// owner goes, also what the test left without write or search permission.
#pragma once

#include <string>

namespace okaptest {

class TempDir {
public:
    // A new directory "<prefix>.XXXXXX" under $TMPDIR (or /tmp); throws std::runtime_error when
    // none can be made, so a test never writes into an empty path.
    explicit TempDir(const std::string& prefix = "okap-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes a file below the directory (making its parent directories); its full path.
    std::string write(const std::string& relative, const std::string& content) const;

    // Removes the tree now; false (with the reason on standard error) when something stayed. The
    // destructor does the same for a tree still there.
    bool remove();

private:
    std::string path_;
};

// Removes path and everything below it without following symbolic links, first giving every
// directory u+rwx; true when nothing is left.
bool removeTree(const std::string& path);

}  // namespace okaptest
