/* qmcUtil.cpp - the runtime's error table and printer, signal and status names, hex text, the
 * recursive delete and the layer unpacker entry. */
#include "qmcUtil.h"

namespace {
/* The public headers restate three of the Quilmar layer's error numbers, as they may not include
 * that layer. Their values are taken here before quilmar.h defines the same names, and checked
 * against the layer's below. */
constexpr int kPublicENameTooLong = QMC_ENAMETOOLONG;
constexpr int kPublicENotSup = QMC_ENOTSUP;
constexpr int kPublicEBadMsg = QMC_EBADMSG;
} // namespace
#undef QMC_ENAMETOOLONG
#undef QMC_ENOTSUP
#undef QMC_EBADMSG

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlGuard.h"
#include "qmcBoundary.h"
#include "qmcTarLib.h"

// Since the #undef above, the macro names take their values from the headers included after it, so
// each assert compares the saved public number with the layer's; a mismatch stops the build
// instead of letting callers test errno against the wrong value.
static_assert(kPublicENameTooLong == QMC_ENAMETOOLONG, "qmcRuntimeTypes.h and quilmar.h disagree");
static_assert(kPublicENotSup == QMC_ENOTSUP, "qmcRuntimeTypes.h and quilmar.h disagree");
static_assert(kPublicEBadMsg == QMC_EBADMSG, "qmcRuntimeTypes.h and quilmar.h disagree");

extern "C" {

// Searched from the top by errorMapText, so the first row with a given code wins. Messages carry
// no final period because qmcUtilShowErr adds one.
const QMC_UTIL_ERROR qmcUtilErrorMap[QMC_UTIL_ERROR_COUNT] = {
    {QMC_ERR_OCI_LAYOUT_NOT_FOUND, "File oci-layout not found"},
    {QMC_ERR_OCI_LAYOUT_INVALID, "Json file oci-layout invalid"},
    {QMC_ERR_INDEX_NOT_FOUND, "File index.json not found"},
    {QMC_ERR_INDEX_INVALID, "File index.json invalid"},
    {QMC_ERR_PLATFORM_NOT_FOUND, "Specified platform or architecture or tag not found"},
    {QMC_ERR_IMAGE_CONFIG_NOT_FOUND, "No image config found"},
    {QMC_ERR_IMAGE_CONFIG_INVALID, "Image config invalid"},
    {QMC_ERR_MANIFEST_NOT_FOUND, "No manifest found"},
    {QMC_ERR_MANIFEST_INVALID, "Manifest invalid"},
    {QMC_ERR_BUNDLE_CONFIG_INVALID, "OCI bundle config.json parameter invalid"},
    {QMC_ERR_BUNDLE_ROOTFS_EXISTS, "OCI bundle rootfs already exists"},
    {QMC_ERR_BUNDLE_CONFIG_EXISTS, "OCI bundle config.json already exists"},
    {QMC_ERR_BUNDLE_CONFIG_NOT_EXISTS, "OCI bundle config.json not exists"},
    {QMC_ERR_OCI_VERSION_INVALID, "OCI version invalid"},
    {QMC_ERR_OCI_ROOT_INVALID, "OCI root parameter invalid"},
    {QMC_ERR_OCI_CWD_INVALID, "OCI cwd parameter invalid"},
    {QMC_ERR_OCI_ARG_INVALID, "OCI arg parameter invalid"},
    {QMC_ERR_RTP_SPAWN_FAILED, "RTP spawn failed"},
    {QMC_ERR_RUNTIME_CONFIG_LOAD, "OCI runtime config.json not found or load failed"},
    {QMC_ERR_MOUNT_FAILED, "Mount failed"},
    {QMC_ERR_UNMOUNT_FAILED, "Unmount failed"},
    {QMC_ENODEV, "Container does not exist"},
    {QMC_EBUSY, "Container in use"},
    {QMC_EINVAL, "Invalid parameter"},
    {QMC_ERR_CONTAINER_EXISTS, "Container already exists"},
    {QMC_ERR_BUNDLE_IN_USE, "One bundle can only correspond to one container"},
    {QMC_ERR_BUNDLE_PATH_TOO_LONG, "Container bundle path is too long"},
    {QMC_ERR_NS_CREATE_FAILED, "Container name space ID create failed"},
    {QMC_ERR_ROOTFS_CREATE_FAILED, "Container rootfs create failed"},
    {QMC_ERR_ADDITIONAL_MOUNT_FAILED, "Container additional mount failed"},
    {QMC_ERR_INVALID_FORMAT_OPTION, "invalid format option"},
    {17, "Target file or directory already exists"},
    {3, "The process is not running"},
    {0xb20004, "The process is not running"},
    {30, "Write to read-only file system"},
    {21, "Target is a directory"},
    {28, "No space left on device"},
    {QMC_ERR_DAEMON_NOT_RUNNING, "The daemon is not running"},
};

/* The target's signals by name, in the target's order; the numbers are the Quilmar layer's. */
const SIGNALMAP signalList[QMC_SIGNAL_COUNT] = {
    {QL_SIGHUP, "HUP"}, {QL_SIGINT, "INT"}, {QL_SIGQUIT, "QUIT"}, {QL_SIGILL, "ILL"}, {QL_SIGTRAP, "TRAP"},
    {QL_SIGABRT, "ABRT"}, {QL_SIGEMT, "EMT"}, {QL_SIGFPE, "FPE"}, {QL_SIGKILL, "KILL"}, {QL_SIGBUS, "BUS"},
    {QL_SIGSEGV, "SEGV"}, {QL_SIGFMT, "FMT"}, {QL_SIGPIPE, "PIPE"}, {QL_SIGALRM, "ALRM"}, {QL_SIGTERM, "TERM"},
    {QL_SIGCNCL, "CNCL"}, {QL_SIGSTOP, "STOP"}, {QL_SIGTSTP, "TSTP"}, {QL_SIGCONT, "CONT"},
    {QL_SIGCHLD, "CHLD"}, {QL_SIGTTIN, "TTIN"}, {QL_SIGTTOU, "TTOU"}, {QL_SIGRES1, "RES1"},
    {QL_SIGRES2, "RES2"}, {QL_SIGRES3, "RES3"}, {QL_SIGRES4, "RES4"}, {QL_SIGRES5, "RES5"},
    {QL_SIGRES6, "RES6"}, {QL_SIGRES7, "RES7"}, {QL_SIGUSR1, "USR1"}, {QL_SIGUSR2, "USR2"},
    {QL_SIGPOLL, "POLL"}, {QL_SIGPROF, "PROF"}, {QL_SIGSYS, "SYS"}, {QL_SIGURG, "URG"},
    {QL_SIGVTALRM, "VTALRM"}, {QL_SIGXCPU, "XCPU"}, {QL_SIGXFSZ, "XFSZ"}, {QL_SIGEVTS, "EVTS"},
    {QL_SIGEVTD, "EVTD"}, {QL_SIGRTMIN, "RTMIN"}, {QL_SIGRTMAX, "RTMAX"},
};

// Indexed directly by the state number, so the order must follow the state values. The last entry
// doubles as the answer for numbers outside the range.
const char *const qmcStateString[QMC_STATE_COUNT] = {"creating", "created", "running", "stopped", "unknown"};

} // extern "C"

namespace {

constexpr size_t kErrTextSize = 256;
// Longer than the longest name in signalList ("VTALRM", 6 characters), so the comparison takes in
// the terminating NUL and only whole names match, not prefixes.
constexpr size_t kSignalNameCompare = 10;
// Size of both path buffers in xdeleteByPath. joinPath writes up to this many bytes without being
// told the size, so any buffer passed to it must be at least this large.
constexpr size_t kDeletePathSize = 1024;

// Returns null for a code without a row, which tells qmcUtilShowErr to fall back to the system's
// error text.
const char *errorMapText(int code)
{
    for (const QMC_UTIL_ERROR &row : qmcUtilErrorMap) {
        if (row.errCode == code)
            return row.errMsg;
    }
    return nullptr;
}

// Uses lstat so that a link to a directory counts as a non-directory: the link itself gets
// unlinked and its target stays untouched. A failed lstat also gives false, leaving the following
// unlink to report the error.
bool isDirNoFollow(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Builds dir + "/" + name into out (the "/" is left out when dir already ends in one). */
bool joinPath(char *out, const char *dir, const char *name)
{
    size_t len = strlen(dir);
    const char *sep = (len > 0 && dir[len - 1] == '/') ? "" : "/";
    int n = snprintf(out, kDeletePathSize, "%s%s%s", dir, sep, name);
    // snprintf returns the length it needed: 1023 still fits with its NUL, 1024 means the path was
    // cut. A cut path could name a different entry, so it must not be used.
    return n >= 0 && static_cast<size_t>(n) < kDeletePathSize;
}

// These two entries must be skipped, or the scan would descend into the same directory again or
// climb to its parent.
bool isDotOrDotDot(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

enum class ScanResult { Leaf, Descend, Failed };

/* Scans dir once: non-directory entries are unlinked as they are met; at the first subdirectory
 * its path goes to sub and the scan stops. Links are unlinked, never followed. */
ScanResult qmcUtilFindSubDirAndClean(const char *dir, char *sub)
{
    DIR *dp = opendir(dir);
    if (dp == nullptr)
        return ScanResult::Failed;
    ScanResult result = ScanResult::Leaf;
    while (struct dirent *e = readdir(dp)) {
        if (isDotOrDotDot(e->d_name))
            continue;
        if (!joinPath(sub, dir, e->d_name)) {
            errnoSet(QMC_ENAMETOOLONG);
            result = ScanResult::Failed;
            break;
        }
        // Stopping here lets the directory be closed before the caller goes deeper, so the descent
        // holds one open directory at a time whatever the depth of the tree.
        if (isDirNoFollow(sub)) {
            result = ScanResult::Descend;
            break;
        }
        if (unlink(sub) != 0) {
            result = ScanResult::Failed;
            break;
        }
    }
    // closedir may change errno, and the caller needs the value left by the failed unlink or the
    // overlong path.
    QlErrnoKeep keep;
    closedir(dp);
    return result;
}

} // namespace

extern "C" void qmcUtilShowErr(int errCode)
{
    QlErrnoKeep callers; /* the caller may print errno, then look at it again */
    if (errCode == 0)
        return;
    const char *text = errorMapText(errCode);
    char buf[kErrTextSize];
    if (text == nullptr) {
        strerror_s(buf, sizeof buf, errCode);
        text = buf;
    }
    printf("Error: %s.\n", text);
}

// Names are matched in upper case and without the "SIG" prefix: "KILL" is found, while "SIGKILL",
// "kill" and "9" give -1.
extern "C" int qmcUtilSignalNo(const char *name)
{
    if (name == nullptr)
        return -1;
    for (const SIGNALMAP &row : signalList) {
        if (strncmp(row.sigstr, name, kSignalNameCompare) == 0)
            return row.signo;
    }
    return -1;
}

extern "C" const char *qmcUtilStateIdToString(int status)
{
    if (status < 0 || status >= QMC_STATE_COUNT)
        return qmcStateString[QMC_STATE_COUNT - 1];
    return qmcStateString[status];
}

extern "C" STATUS qmcUtilBinToHex(char *out, size_t outSize, const uint8_t *in, size_t inLen)
{
    static const char kDigits[] = "0123456789abcdef";
    // outSize is tested for 0 before 1 is subtracted, as the unsigned value would wrap. Dividing
    // the space instead of doubling inLen avoids overflow: 32 bytes need 65 characters, (65 - 1) /
    // 2 = 32 passes, and 64 gives 31 and is refused.
    if (out == nullptr || in == nullptr || outSize == 0 || inLen == 0 || (outSize - 1) / 2 < inLen)
        return qlFail(EINVAL);
    for (size_t i = 0; i < inLen; i++) {
        // High half first, so the byte 0x3f becomes "3f".
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0xf];
    }
    out[2 * inLen] = '\0';
    return OK;
}

namespace
{

// Works without recursion: each pass walks from the top to one leaf directory and removes it. For
// a tree a/b/c the passes remove a/b/c, then a/b, then a.
STATUS xdeleteByPath(const char *source)
{
    if (source == nullptr)
        return qlFail(EINVAL);
    // Files and links go in one unlink. A missing path ends here as ERROR, unlike in
    // qmc::removeTree, where it counts as removed.
    if (!isDirNoFollow(source))
        return unlink(source) == 0 ? OK : ERROR;
    char bufA[kDeletePathSize];
    char bufB[kDeletePathSize];
    for (;;) {
        /* One pass: descend from the top to a leaf directory, empty it and remove it. */
        DIR *top = opendir(source);
        if (top == nullptr)
            return ERROR;
        closedir(top);
        if (strendcpy(bufA, source, bufA + sizeof bufA) == bufA + sizeof bufA)
            return qlFail(QMC_ENAMETOOLONG);
        char *cur = bufA;
        char *sub = bufB;
        ScanResult r;
        // The two buffers swap roles at each level, because joinPath reads the current path while
        // writing the longer one and they must not overlap.
        while ((r = qmcUtilFindSubDirAndClean(cur, sub)) == ScanResult::Descend) {
            char *t = cur;
            cur = sub;
            sub = t;
        }
        if (r == ScanResult::Failed)
            return ERROR;
        /* The leaf's last scan removed every non-directory; scan again for entries added meanwhile. */
        if (qmcUtilFindSubDirAndClean(cur, sub) != ScanResult::Leaf || rmdir(cur) != 0)
            return ERROR;
        // The pointer test is not enough: after two descents cur is bufA again but holds a deeper
        // path. Only when the path equals source was the top itself removed; otherwise another
        // pass starts.
        if (cur == bufA && strcmp(cur, source) == 0)
            return OK;
    }
}

STATUS credentialLine(char *buf, size_t bufSize, const char *prompt)
{
    // fgets takes its size as an int, hence the upper bound.
    if (buf == nullptr || bufSize == 0 || bufSize > INT_MAX || prompt == nullptr)
        return qlFail(EINVAL);
    printf_s("%s", prompt);
    // The prompt has no newline, so it might stay in the buffer while the user is already expected
    // to type.
    fflush(stdout);
    // The full option word is kept so that the end of the function restores exactly what was set
    // before. If the options cannot be read or changed, the function fails before reading any
    // input.
    int options = qlIoctl(STDIN_FILENO, QL_FIOGETOPTIONS, 0);
    if (options < 0)
        return ERROR;
    if (qlIoctl(STDIN_FILENO, QL_FIOSETOPTIONS, options & ~QL_OPT_ECHO) != 0)
        return ERROR;
    STATUS result = ERROR;
    if (fgets(buf, static_cast<int>(bufSize), stdin) != nullptr) {
        size_t len = strlen(buf);
        // Drops the line end kept by fgets. An empty line therefore gives OK with an empty string,
        // while end of input before any character gives ERROR.
        if (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
            buf[len - 1] = '\0';
        result = OK;
    }
    // With echo off the user's Enter does not show, so the line is ended here.
    printf_s("\n");
    fflush(stdout);
    QlErrnoKeep keep;
    qlIoctl(STDIN_FILENO, QL_FIOSETOPTIONS, options);
    return result;
}

} // namespace

extern "C" STATUS qmcUtilXdelete(const char *source)
{
    return qmc::publicCall(ERROR, [source] { return xdeleteByPath(source); });
}

extern "C" STATUS qmcUtilCredGetFromStdin(char *buf, size_t bufSize, const char *prompt)
{
    return qmc::publicCall(ERROR, [&] { return credentialLine(buf, bufSize, prompt); });
}

// Unpacks with records of 200 blocks of 512 bytes, 102400 bytes each. targetDir must already
// exist.
extern "C" STATUS qmcUtilUntar(const char *archive, const char *targetDir)
{
    return qmc::publicCall(ERROR, [&] { return qmcTarExtract(archive, targetDir, QMC_LAYER_BFACTOR, 0); });
}
