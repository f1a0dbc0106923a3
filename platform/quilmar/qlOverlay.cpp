/* qlOverlay.cpp - the "/overlay" devices: overlayfs mounts under a host directory.
 *
 * "/overlay" maps to the host directory QUILMAR_OVERLAY_ROOT (default /overlay). Creating the device
 * "/overlay/<name>" makes its mount point; the create request mounts an overlay of the given
 * directories there with the new mount API, and the remove request unmounts it and removes the
 * mount point. Open devices are remembered by descriptor.
 */
#include "qlGuard.h"
#include "qlOverlay.h"
#include "quilmar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr mode_t kPermMask = 07777;
constexpr mode_t kWorkDirMode = 0700;
constexpr const char *kWorkSuffix = "-work";

struct Device {
    std::string hostPath;
    bool writable;
};

std::mutex gDevicesLock;
std::map<int, Device> gDevices;

std::string overlayRoot()
{
    const char *root = getenv(QL_OVERLAY_ROOT_ENV);
    std::string r = (root != nullptr && root[0] == '/') ? root : QL_OVERLAY_ROOT_DEFAULT;
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

/* A device name is one plain component. */
bool validDeviceName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool lookup(int fd, Device *out)
{
    std::lock_guard<std::mutex> g(gDevicesLock);
    auto it = gDevices.find(fd);
    if (it == gDevices.end())
        return false;
    *out = it->second;
    return true;
}

/* Gives the overlay under construction one directory option. The directory goes by a descriptor
 * path ("/proc/self/fd/N"), as the mount API takes option values of at most 256 bytes, and store
 * paths can be longer; "/overlay" paths (a stacked device as a lower directory) are the target's names
 * of host directories. */
bool setDirOption(int fs, const char *key, const char *dir)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return false;
    }
    QlFd fd(open(qlHostPath(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return false;
    std::string byFd = "/proc/self/fd/" + std::to_string(fd.get());
    return fsconfig(fs, FSCONFIG_SET_STRING, key, byFd.c_str(), 0) == 0;
}

int mountOverlay(const Device &dev, const OVL_DIRS *dirs)
{
    if (dirs == nullptr || dirs->pDirs == nullptr)
        return qlFail(EINVAL);
    uint32_t first = dev.writable ? 1 : 0;
    if (dirs->num <= first)
        return qlFail(EINVAL);
    QlFd fsFd(fsopen("overlay", FSOPEN_CLOEXEC));
    int fs = fsFd.get();
    if (fs < 0)
        return -1;
    bool ok = true;
    for (uint32_t i = first; ok && i < dirs->num; i++)
        ok = setDirOption(fs, "lowerdir+", dirs->pDirs[i]);
    if (ok && dev.writable) {
        std::string upper = dirs->pDirs[0] != nullptr ? dirs->pDirs[0] : "";
        while (upper.size() > 1 && upper.back() == '/')
            upper.pop_back();
        std::string work = upper + kWorkSuffix;
        if (mkdir(work.c_str(), kWorkDirMode) != 0 && errno != EEXIST)
            ok = false;
        ok = ok && setDirOption(fs, "upperdir", upper.c_str()) && setDirOption(fs, "workdir", work.c_str());
    }
    ok = ok && fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
    QlFd mnt(ok ? fsmount(fs, FSMOUNT_CLOEXEC, dev.writable ? 0 : MOUNT_ATTR_RDONLY) : -1);
    fsFd.reset();
    if (!mnt.valid())
        return -1;
    return move_mount(mnt.get(), "", AT_FDCWD, dev.hostPath.c_str(), MOVE_MOUNT_F_EMPTY_PATH);
}

int removeDevice(const Device &dev)
{
    if (umount2(dev.hostPath.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
        return -1;
    return rmdir(dev.hostPath.c_str());
}

int terminalRequest(int fd, unsigned long request, intptr_t arg)
{
    struct termios t;
    if (request != QL_FIOGETOPTIONS && request != QL_FIOSETOPTIONS)
        return qlFail(QMC_ENOTSUP);
    if (tcgetattr(fd, &t) != 0)
        return -1;
    if (request == QL_FIOGETOPTIONS)
        return (t.c_lflag & ECHO) ? QL_OPT_ECHO : 0;
    if (arg & QL_OPT_ECHO)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    return tcsetattr(fd, TCSANOW, &t);
}

} // namespace

bool qlIsOverlayPath(const char *path)
{
    size_t n = strlen(QL_OVERLAY_PREFIX);
    return strncmp(path, QL_OVERLAY_PREFIX, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

std::string qlHostPath(const char *path)
{
    if (!qlIsOverlayPath(path))
        return path;
    return overlayRoot() + (path + strlen(QL_OVERLAY_PREFIX));
}

int qlOverlayOpen(const char *path, int flags, mode_t mode)
{
    std::string rest = path + strlen(QL_OVERLAY_PREFIX);
    while (!rest.empty() && rest.front() == '/')
        rest.erase(0, 1);
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    std::string root = overlayRoot();
    if (rest.empty()) {
        if (flags & O_CREAT)
            return qlFail(EEXIST);
        return open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (!validDeviceName(rest))
        return qlFail(EINVAL);
    Device dev{root + "/" + rest, (flags & O_ACCMODE) == O_RDWR};
    if (flags & O_CREAT) {
        if (mkdir(dev.hostPath.c_str(), mode & kPermMask) != 0)
            return -1;
        chmod(dev.hostPath.c_str(), mode & kPermMask);
    }
    int fd = open(dev.hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> g(gDevicesLock);
    gDevices[fd] = dev;
    return fd;
}

void qlOverlayForget(int fd)
{
    std::lock_guard<std::mutex> g(gDevicesLock);
    gDevices.erase(fd);
}

bool qlOverlayRequest(int fd, unsigned long request, intptr_t arg, int *result)
{
    Device dev;
    if (!lookup(fd, &dev))
        return false;
    if (request == QL_OVL_CREATE)
        *result = mountOverlay(dev, reinterpret_cast<const OVL_DIRS *>(arg));
    else if (request == QL_OVL_REMOVE)
        *result = removeDevice(dev);
    else
        *result = qlFail(QMC_ENOTSUP);
    return true;
}

extern "C" int qlIoctl(int fd, unsigned long request, intptr_t arg)
{
    int result;
    if (qlOverlayRequest(fd, request, arg, &result))
        return result;
    return terminalRequest(fd, request, arg);
}
