/* scratch_dir.h - the Quilmar layer tests' scratch directory fixture. */
#ifndef QL_SCRATCH_DIR_H
#define QL_SCRATCH_DIR_H

#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "okaptest/temp_dir.h"

/* A scratch directory removed at the end of the test, with the umask at 022 meanwhile. */
class ScratchDir : public ::testing::Test {
protected:
    void TearDown() override
    {
        umask(oldMask);
        if (!scratch.remove())
            ADD_FAILURE() << "could not clean " << dir;
    }
    std::string path(const std::string &rel) const { return dir + "/" + rel; }
    static mode_t modeOf(const std::string &p)
    {
        struct stat st;
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode;
    }
    static void writeFile(const std::string &p, const std::string &content)
    {
        std::ofstream(p) << content;
    }
    okaptest::TempDir scratch{"ql-test"};
    std::string dir = scratch.path();
    mode_t oldMask = umask(022);
};

#endif /* QL_SCRATCH_DIR_H */
