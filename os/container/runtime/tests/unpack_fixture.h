/* unpack_fixture.h - what the unpack tests share: a private container store and overlay root, tree
 * differences for comparing unpacked trees, and a probe for overlay mounts. */
#ifndef QMC_TEST_UNPACK_FIXTURE_H
#define QMC_TEST_UNPACK_FIXTURE_H

#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "layout_fixture.h"
#include "qmcOverlayLib.h"
#include "qmcRuntimeApi.h"

namespace qmctest {

inline std::string describe(const Tree &t)
{
    std::string s;
    for (const auto &[path, n] : t) {
        char line[256];
        snprintf(line, sizeof line, "%c %04o %lld %zu %s\n", n.type, n.mode, n.mtime, n.content.size(), path.c_str());
        s += line;
    }
    return s;
}

/* An expected directory's time that is not known in advance (made when a layer is applied). */
constexpr long long kAnyTime = -1;

/* Differences between two trees, one line per path, empty when they match; an entry expected with
 * kAnyTime matches any time. */
inline std::string treeDiff(const Tree &want, const Tree &have)
{
    std::string out;
    for (const auto &[path, n] : want) {
        auto it = have.find(path);
        Node got = it == have.end() ? Node{} : it->second;
        if (n.mtime == kAnyTime)
            got.mtime = kAnyTime;
        if (it == have.end())
            out += "missing " + path + "\n";
        else if (!(got == n))
            out += "differs " + path + ":\n  want " + describe({{path, n}}) + "  have " + describe({{path, it->second}});
    }
    for (const auto &[path, n] : have) {
        if (!want.count(path))
            out += "extra " + path + "\n";
    }
    return out;
}

/* A tree's manifest: one line per entry, "path type mode size sha256" (size and digest of a file's
 * content, 0 and "-" for anything else), in path order. Two trees with equal manifests hold the same
 * entries with the same types, modes and contents. */
inline std::string manifestOf(const Tree &t)
{
    std::string s;
    for (const auto &[path, n] : t) {
        char head[32];
        snprintf(head, sizeof head, " %c %04o %zu ", n.type, n.mode, n.content.size());
        s += path + head + (n.type == 'f' ? hashHex(n.content) : "-") + "\n";
    }
    return s;
}

inline std::string manifestOf(const std::string &root)
{
    return manifestOf(snapshot(root));
}

/* The members of a three-layer image exercising replacement, whiteouts of files and directories, an
 * opaque directory and a directory replaced by a file and back; times count from t. Tests add
 * members of their own to a layer before making its archive. */
inline std::vector<std::vector<TarEntry>> whiteoutLayerEntries(long long t)
{
    return {
        {{"a/", "", 0755, t + 1, '5'},
         {"a/keep", "k1", 0644, t + 2},
         {"a/gone", "g", 0644, t + 3},
         {"d/", "", 0755, t + 4, '5'},
         {"d/old", "o", 0644, t + 5},
         {"d/sub/", "", 0700, t + 6, '5'},
         {"d/sub/deep", "x", 0600, t + 7},
         {"x/", "", 0755, t + 8, '5'},
         {"x/in", "i", 0644, t + 9},
         {"f", "file", 0640, t + 10}},
        {{"a/", "", 0750, t + 20, '5'},
         {"a/.wh.gone", "", 0644, t + 21},
         {"a/keep", "k2", 0600, t + 22},
         {"d/", "", 0711, t + 23, '5'},
         {"d/.wh..wh..opq", "", 0644, t + 24},
         {"d/new", "n", 0644, t + 25},
         {".wh.x", "", 0644, t + 26},
         {"x2", "replaced", 0644, t + 27}},
        {{".wh.f", "", 0644, t + 30}, {"f/", "", 0755, t + 31, '5'}, {"f/now-a-dir", "y", 0644, t + 32}},
    };
}

/* The root path a bundle's "config.json" names; empty when the file, the member or its text is
 * missing. */
inline std::string bundleRootPath(const std::string &bundle)
{
    cJSON *config = cJSON_Parse(readFile(bundle + "/config.json").c_str());
    const char *path = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(config, "root"), "path"));
    std::string root = path ? path : "";
    cJSON_Delete(config);
    return root;
}

/* A test's own container store (QMC_BASE) and, when asked, its own overlay root. Overlay devices
 * made during the test are removed at its end. */
class StoreFixture : public testing::Test {
protected:
    void SetUp() override
    {
        mkdir((tmp_ / "store").c_str(), 0755);
        base_ = std::make_unique<ScopedEnv>("QMC_BASE", (tmp_ / "store").c_str());
        overlay_ = std::make_unique<ScopedEnv>("QUILMAR_OVERLAY_ROOT", (tmp_ / "no-overlay").c_str());
    }

    /* Every device under the test's overlay root goes, also those a failing test did not get to
     * register, so no mount outlives the test. */
    void TearDown() override
    {
        for (const std::string &dev : devices_)
            (void)qmcRemoveOvlRootfsDev(dev.c_str());
        if (!overlayEnabled_)
            return;
        DIR *d = opendir((tmp_ / "overlay").c_str());
        std::vector<std::string> names;
        while (d) {
            struct dirent *e = readdir(d);
            if (!e)
                break;
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        if (d)
            closedir(d);
        for (const std::string &name : names)
            (void)qmcRemoveOvlRootfsDev((QMC_OVERLAY_DEV_PREFIX + name).c_str());
    }

    /* Gives the target an overlay file system; false (after a message) when this kernel refuses
     * overlay mounts here. */
    bool enableOverlay()
    {
        mkdir((tmp_ / "overlay").c_str(), 0755);
        overlay_.reset(); /* restore first, so the new value is not undone by the old guard */
        overlay_ = std::make_unique<ScopedEnv>("QUILMAR_OVERLAY_ROOT", (tmp_ / "overlay").c_str());
        mkdir((tmp_ / "probe-1").c_str(), 0755);
        mkdir((tmp_ / "probe-2").c_str(), 0755);
        std::string l1 = tmp_ / "probe-1", l2 = tmp_ / "probe-2";
        char *dirs[] = {l1.data(), l2.data()};
        std::string probe = std::string(QMC_OVERLAY_DEV_PREFIX) + "probe";
        if (qmcCreateOvlRootfsDev(probe.c_str(), dirs, 2, FALSE) != OK) {
            int err = errnoGet();
            std::cout << "overlay mounts refused here (" << strerror(err) << "); skipping\n";
            return false;
        }
        EXPECT_EQ(qmcRemoveOvlRootfsDev(probe.c_str()), OK);
        overlayEnabled_ = true;
        return true;
    }

    /* Registers an overlay device for removal at the end of the test. */
    void ownDevice(const std::string &dev) { devices_.push_back(dev); }

    /* Host path of a target path under the overlay prefix. */
    std::string hostOverlayPath(const std::string &dev) const
    {
        return tmp_.path() + "/overlay" + dev.substr(strlen(QL_OVERLAY_PREFIX));
    }

    std::string storePath(const std::string &rel) const { return tmp_.path() + "/store/" + rel; }

    /* Host path of the root file system a bundle's "config.json" names ("rootfs", a store directory
     * or an overlay device, which is registered for removal); empty when it names none. */
    std::string unpackedRoot(const std::string &bundle)
    {
        std::string root = bundleRootPath(bundle);
        if (root.rfind(QMC_OVERLAY_DEV_PREFIX, 0) == 0) {
            ownDevice(root);
            return hostOverlayPath(root);
        }
        return root == "rootfs" ? bundle + "/rootfs" : root;
    }

    TempDir tmp_;
    std::unique_ptr<ScopedEnv> base_, overlay_;
    std::vector<std::string> devices_;
    bool overlayEnabled_ = false;
};

} // namespace qmctest

#endif
