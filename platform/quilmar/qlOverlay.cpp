/* qlOverlay.cpp - the "/overlay" devices: overlayfs mounts under a host directory.
 *
 * "/overlay" maps to the host directory QUILMAR_OVERLAY_ROOT (default /overlay). Creating the device
 * "/overlay/<name>" makes its mount point, writable by its owner only; the create request mounts an
 * overlay of the given directories there, without devices or set-id programs (a container's root
 * must give nothing to the host users who can reach it), and the remove request unmounts it and
 * removes the mount point. Open devices are remembered by descriptor.
 *
 * The mount goes by the new mount API, which names each lower directory with its own "lowerdir+"
 * option. Kernels before 6.8 lack that option (Debian 12's among them); there the same directories,
 * still held open, are named by descriptor path in one classic mount's option text.
 */
#include "qlBoundary.h"
#include "qlGuard.h"
#include "qlOverlay.h"
#include "quilmar.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

/* A device directory is never writable by group or others, nor set-id. */
constexpr mode_t kDeviceModeMask = 01755;
constexpr uint64_t kDeviceAttrs = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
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

/* Whether the kernel took "lowerdir+" so far; cleared at the first refusal, or by the tests. */
std::atomic<bool> gLowerPlus{true};

/* The directories of one overlay, held open by descriptor until the mount is made. They go by
 * descriptor path ("/proc/self/fd/N"): option values of the mount API hold at most 256 bytes, store
 * paths can be longer, and the classic option text separates entries by ':' and ','. "/overlay"
 * paths (a stacked device as a lower directory) are the target's names of host directories. */
struct OverlayDirs {
    std::vector<QlFd> lower; /* topmost first */
    QlFd upper;
    QlFd work;
};

bool openDir(const char *dir, QlFd *fd)
{
    if (dir == nullptr) {
        errno = EINVAL;
        return false;
    }
    fd->reset(open(qlHostPath(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd->valid();
}

std::string byFd(const QlFd &fd)
{
    return "/proc/self/fd/" + std::to_string(fd.get());
}

bool openDirs(const Device &dev, const OVL_DIRS *dirs, OverlayDirs *out)
{
    uint32_t first = dev.writable ? 1 : 0;
    out->lower.resize(dirs->num - first);
    for (uint32_t i = first; i < dirs->num; i++) {
        if (!openDir(dirs->pDirs[i], &out->lower[i - first]))
            return false;
    }
    if (!dev.writable)
        return true;
    std::string upper = dirs->pDirs[0] != nullptr ? dirs->pDirs[0] : "";
    while (upper.size() > 1 && upper.back() == '/')
        upper.pop_back();
    std::string work = upper + kWorkSuffix;
    if (mkdir(work.c_str(), kWorkDirMode) != 0 && errno != EEXIST)
        return false;
    return openDir(upper.c_str(), &out->upper) && openDir(work.c_str(), &out->work);
}

/* A detached overlay made with the new mount API; -1 with errno set. *noLowerPlus tells that the
 * kernel does not know "lowerdir+". */
int mountByApi(const OverlayDirs &d, bool writable, bool *noLowerPlus)
{
    QlFd fsFd(fsopen("overlay", FSOPEN_CLOEXEC));
    int fs = fsFd.get();
    if (fs < 0)
        return -1;
    for (size_t i = 0; i < d.lower.size(); i++) {
        if (fsconfig(fs, FSCONFIG_SET_STRING, "lowerdir+", byFd(d.lower[i]).c_str(), 0) != 0) {
            *noLowerPlus = i == 0 && errno == EINVAL;
            return -1;
        }
    }
    bool ok = !writable || (fsconfig(fs, FSCONFIG_SET_STRING, "upperdir", byFd(d.upper).c_str(), 0) == 0 &&
                            fsconfig(fs, FSCONFIG_SET_STRING, "workdir", byFd(d.work).c_str(), 0) == 0);
    ok = ok && fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
    return ok ? fsmount(fs, FSMOUNT_CLOEXEC, kDeviceAttrs | (writable ? 0 : MOUNT_ATTR_RDONLY)) : -1;
}

/* The classic mount of the same overlay at target. 0, or -1 with errno set. */
int mountByOptionText(const OverlayDirs &d, bool writable, const char *target)
{
    std::string text = "lowerdir=";
    for (size_t i = 0; i < d.lower.size(); i++) {
        if (i > 0)
            text += ':';
        text += byFd(d.lower[i]);
    }
    if (writable) {
        text += ",upperdir=";
        text += byFd(d.upper);
        text += ",workdir=";
        text += byFd(d.work);
    }
    unsigned long flags = MS_NOSUID | MS_NODEV | (writable ? 0 : MS_RDONLY);
    return mount("overlay", target, "overlay", flags, text.c_str());
}

int mountOverlay(const Device &dev, const OVL_DIRS *dirs)
{
    if (dirs == nullptr || dirs->pDirs == nullptr)
        return qlFail(EINVAL);
    uint32_t first = dev.writable ? 1 : 0;
    if (dirs->num <= first)
        return qlFail(EINVAL);
    OverlayDirs d;
    if (!openDirs(dev, dirs, &d))
        return -1;
    if (gLowerPlus) {
        bool noLowerPlus = false;
        QlFd mnt(mountByApi(d, dev.writable, &noLowerPlus));
        if (mnt.valid())
            return move_mount(mnt.get(), "", AT_FDCWD, dev.hostPath.c_str(), MOVE_MOUNT_F_EMPTY_PATH);
        if (!noLowerPlus)
            return -1;
        gLowerPlus = false;
    }
    return mountByOptionText(d, dev.writable, dev.hostPath.c_str());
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
    /* The device's entry is made before its directory and descriptor, so that nothing can fail
     * once they exist. */
    std::map<int, Device> entry;
    const Device &dev = entry.emplace(-1, Device{root + "/" + rest, (flags & O_ACCMODE) == O_RDWR}).first->second;
    bool made = false;
    if (flags & O_CREAT) {
        if (mkdir(dev.hostPath.c_str(), mode & kDeviceModeMask) != 0)
            return -1;
        made = true;
        chmod(dev.hostPath.c_str(), mode & kDeviceModeMask);
    }
    int fd = open(dev.hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        /* A device this call made but cannot hand out is removed again: no later create finds it. */
        QlErrnoKeep keep;
        if (made)
            (void)rmdir(dev.hostPath.c_str());
        return -1;
    }
    auto node = entry.extract(entry.begin());
    node.key() = fd;
    std::lock_guard<std::mutex> g(gDevicesLock);
    auto placed = gDevices.insert(std::move(node));
    if (!placed.inserted)
        placed.position->second = std::move(placed.node.mapped());
    return fd;
}

void qlOverlayUseLowerPlus(bool use)
{
    gLowerPlus = use;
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
try {
    int result;
    if (qlOverlayRequest(fd, request, arg, &result))
        return result;
    return terminalRequest(fd, request, arg);
} catch (...) {
    return qlFailFromException(-1);
}
