/* scratch_dir.h - the Quilmar layer tests' scratch directory fixture. */
#ifndef QL_SCRATCH_DIR_H
#define QL_SCRATCH_DIR_H

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

/* A scratch directory removed at the end of the test, with the umask at 022 meanwhile. */
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ql-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        umask(oldMask);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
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
    std::string dir;
    mode_t oldMask = umask(022);
};

#endif /* QL_SCRATCH_DIR_H */
