/* qmcTarLib.cpp - tar extractor for image layers.
 *
 * The archive (plain, or gzip recognised by content) is read record by record. Every header's
 * checksum is checked; sizes are 64-bit, octal or base-256, and long names from the ustar prefix,
 * GNU long-name members and pax "path" records are honoured, so the stream never desynchronises.
 * Everything is created through descriptors opened beneath the target with O_NOFOLLOW: a link that
 * already sits in the target can never redirect a write outside it. Directory times (and final
 * modes) are kept in memory and set after all members, deepest last-created first.
 */
#include "qmcTarLib.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "qmcGzLib.h"
#include "qmcInternal.h"

namespace {

constexpr size_t kPathMax = QMC_TAR_PATH_MAX;
constexpr mode_t kPermBits = 0777;
constexpr mode_t kDirOwnerBits = 0700; /* kept until the end so members can be written inside */
constexpr size_t kPaxMax = 1024 * 1024;
constexpr size_t kLongNameMax = 64 * 1024;

/* Header layout offsets. */
constexpr size_t kNameOff = 0, kNameLen = 100;
constexpr size_t kModeOff = 100, kModeLen = 8;
constexpr size_t kSizeOff = 124, kSizeLen = 12;
constexpr size_t kMtimeOff = 136, kMtimeLen = 12;
constexpr size_t kChksumOff = 148, kChksumLen = 8;
constexpr size_t kTypeOff = 156;
constexpr size_t kMagicOff = 257;
constexpr size_t kPrefixOff = 345, kPrefixLen = 155;
constexpr size_t kGnuSparseExtOff = 482;   /* old GNU sparse: more sparse blocks follow */
constexpr size_t kSparseBlockExtOff = 504; /* the same flag in a sparse extension block */

struct DirRecord {
    std::string name; /* relative to the target, no leading '/' */
    int64_t mtime;
    mode_t mode;
};

/* Values that extension members set for the next header. */
struct Pending {
    bool havePath = false;
    std::string path;
    bool pathTooLong = false;
    bool haveSize = false;
    uint64_t size = 0;
    bool haveMtime = false;
    int64_t mtime = 0;
};


/* Sets the task error number and returns false, for the extractor's bool steps. */
bool refuse(int err)
{
    errnoSet(err);
    return false;
}

/* Numeric header field: octal (leading blanks, ended by blank or NUL; empty is 0) or base-256. */
bool parseNumber(const unsigned char *f, size_t len, bool allowNegative, int64_t *out)
{
    if (f[0] & 0x80) {
        bool negative = f[0] == 0xff;
        if (negative && !allowNegative)
            return false;
        if (!negative && f[0] != 0x80)
            return false;
        uint64_t v = negative ? ~0ull : 0;
        for (size_t i = 1; i < len; i++) {
            if (!negative && (v >> 55) != 0)
                return false;
            v = (v << 8) | f[i];
        }
        if (!negative && v > static_cast<uint64_t>(INT64_MAX))
            return false;
        *out = static_cast<int64_t>(v);
        return true;
    }
    size_t i = 0;
    while (i < len && f[i] == ' ')
        i++;
    uint64_t v = 0;
    for (; i < len && f[i] >= '0' && f[i] <= '7'; i++) {
        if ((v >> 60) != 0)
            return false;
        v = (v << 3) | static_cast<unsigned>(f[i] - '0');
    }
    for (; i < len; i++) {
        if (f[i] != ' ' && f[i] != '\0')
            return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
}

/* Unsigned sum of the header with the checksum field read as blanks. The stored sum is octal only
 * (base-256 is for sizes and times); an unreadable one is -1 and never matches. */
bool checksumMatches(const unsigned char *h)
{
    int64_t stored;
    if ((h[kChksumOff] & 0x80) != 0 || !parseNumber(h + kChksumOff, kChksumLen, false, &stored))
        stored = -1;
    int64_t sum = 0;
    for (size_t i = 0; i < MT_BLOCK_SIZE; i++)
        sum += (i >= kChksumOff && i < kChksumOff + kChksumLen) ? ' ' : h[i];
    return sum == stored;
}

bool isZeroBlock(const unsigned char *b)
{
    for (size_t i = 0; i < MT_BLOCK_SIZE; i++) {
        if (b[i] != 0)
            return false;
    }
    return true;
}

std::string fieldText(const unsigned char *f, size_t len)
{
    return std::string(reinterpret_cast<const char *>(f), strnlen(reinterpret_cast<const char *>(f), len));
}

bool isWhiteoutName(const std::string &name)
{
    return name.compare(0, strlen(QMC_WHITEOUT_PREFIX), QMC_WHITEOUT_PREFIX) == 0;
}

bool isSep(char c)
{
    return c == '/' || c == '\\';
}

/* Condenses a member name into relative components: separator runs count as one, "." is dropped,
 * ".." fails. trailingSlash tells whether the name ended in a separator. A name holding a NUL (a pax
 * value can) fails: cut at the NUL, "..\0x" would reach the system calls as "..". */
bool condense(const std::string &name, std::vector<std::string> *parts, bool *trailingSlash)
{
    parts->clear();
    if (name.find('\0') != std::string::npos)
        return refuse(QMC_EBADMSG);
    *trailingSlash = !name.empty() && isSep(name.back());
    size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && isSep(name[i]))
            i++;
        size_t start = i;
        while (i < name.size() && !isSep(name[i]))
            i++;
        if (i == start)
            break;
        std::string comp = name.substr(start, i - start);
        if (comp == ".")
            continue;
        if (comp == "..")
            return refuse(EPERM);
        parts->push_back(std::move(comp));
    }
    return true;
}

std::string joinParts(const std::vector<std::string> &parts, size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; i++) {
        if (i > 0)
            s += '/';
        s += parts[i];
    }
    return s;
}

bool parsePaxDecimal(const std::string &v, uint64_t *out)
{
    if (v.empty() || v.size() > 19)
        return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    *out = n;
    return true;
}

/* One extraction. */
class Extractor {
public:
    explicit Extractor(const QMC_TAR_OPTIONS *opts) : opts_(opts != nullptr ? *opts : QMC_TAR_OPTIONS{}) {}
    ~Extractor() { qmcGzArchiveDelete(gz_); }

    bool open(const char *archive, const char *targetDir, int bFactor);
    bool run();
    bool finishDirectories();

private:
    /* One record of bFactor blocks: 1, 0 at the end of the source, -1 on an error (errno set). A
     * record that is not whole blocks is an error unless allowPartial. */
    int fillRecord(bool allowPartial = false);
    /* Makes sure a block is buffered; false at the end of the source or on an error. */
    bool refill();
    /* The next block, or nullptr at the end of the source (errno set on a read error). */
    const unsigned char *nextBlock();
    bool skipData(uint64_t size);
    bool readData(uint64_t size, size_t cap, std::string *out);
    bool drain();
    bool member(const unsigned char *h);
    bool extension(char type, uint64_t size);
    bool parsePax(const std::string &data);
    bool walkParents(const std::vector<std::string> &parts, size_t count, QlFd *parent, bool create = false);
    bool makeParent(int dirFd, const std::string &name, const std::string &rel);
    bool replaceEarlier(int dirFd, const char *name, const std::string &rel, bool isDir);
    void recordDirectory(const std::string &rel, int64_t mtime, mode_t mode);
    void forgetDirectories(const std::string &rel);
    bool makeDirectory(const std::vector<std::string> &parts, int64_t mtime, mode_t mode);
    int createFile(const std::vector<std::string> &parts, mode_t mode);
    bool writeFile(const std::vector<std::string> &parts, uint64_t size, int64_t mtime, mode_t mode);
    bool writeData(int fd, uint64_t size);
    bool whiteout(const std::vector<std::string> &parts);
    bool reportWhiteout(const std::vector<std::string> &parts, uint64_t dataSize);
    bool pathFits(const std::string &rel, bool trailingSlash) const;
    /* A member that was not made: the extraction fails with `err` when strict, else goes on. */
    bool notMade(int err) const
    {
        return opts_.strict ? refuse(err != 0 ? err : EIO) : true;
    }
    bool createdHere(const std::string &rel) const { return created_.count(rel) != 0; }
    void noteCreated(const std::string &rel) { created_.insert(rel); }

    QMC_TAR_OPTIONS opts_;
    GZ_ARCHIVE *gz_ = nullptr;
    QlFd fd_;
    QlFd target_;
    size_t bFactor_ = 0;
    size_t bValid_ = 0;
    std::vector<unsigned char> buf_;
    const unsigned char *next_ = nullptr;
    bool atEnd_ = false; /* the source has ended */
    size_t targetDirLen_ = 0; /* member paths must fit kPathMax after the target's path */
    Pending pending_;
    std::vector<DirRecord> dirs_;
    std::unordered_map<std::string, size_t> dirIndex_;
    std::unordered_set<std::string> created_;
};

bool Extractor::open(const char *archive, const char *targetDir, int bFactor)
{
    if (bFactor < 0 || bFactor > MT_MAX_BFACTOR)
        return refuse(EINVAL);
    struct stat st;
    if (stat(targetDir, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return refuse(ENOTDIR);
    targetDirLen_ = strnlen(targetDir, kPathMax);
    if (targetDirLen_ >= kPathMax && !opts_.strict)
        return refuse(QMC_ENAMETOOLONG); /* strict paths count from the target, not from "/" */
    target_.reset(::open(targetDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target_.get() < 0)
        return false;
    gz_ = qmcGzArchiveCreate(archive);
    if (gz_ == nullptr) {
        fd_.reset(::open(archive, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd_.get() < 0)
            return false;
        if (fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return refuse(EINVAL);
    }
    bFactor_ = bFactor > 0 ? static_cast<size_t>(bFactor) : MT_DEFAULT_BFACTOR;
    buf_.resize(bFactor_ * MT_BLOCK_SIZE);
    return true;
}

int Extractor::fillRecord(bool allowPartial)
{
    size_t want = bFactor_ * MT_BLOCK_SIZE;
    size_t got = 0;
    while (got < want) {
        size_t n;
        if (gz_ != nullptr) {
            n = qmcGzRead(gz_, buf_.data() + got, want - got);
        } else {
            ssize_t r = read(fd_.get(), buf_.data() + got, want - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return -1;
            n = static_cast<size_t>(r);
        }
        if (n == 0)
            break;
        got += n;
    }
    if (qmcGzArchiveDamaged(gz_))
        return errnoSet(QMC_EBADMSG), -1;
    if (got > 0 && opts_.streamCb != nullptr)
        opts_.streamCb(opts_.streamCtx, buf_.data(), got);
    if (got == 0) {
        atEnd_ = true;
        return 0;
    }
    if (got % MT_BLOCK_SIZE != 0 && opts_.endAtEof) {
        /* The last member's data may stop short of its padding. */
        size_t whole = (got / MT_BLOCK_SIZE + 1) * MT_BLOCK_SIZE;
        memset(buf_.data() + got, 0, whole - got);
        got = whole;
    }
    if (got % MT_BLOCK_SIZE != 0 && !allowPartial)
        return errnoSet(QMC_EBADMSG), -1;
    bValid_ = got / MT_BLOCK_SIZE;
    next_ = buf_.data();
    return 1;
}

bool Extractor::refill()
{
    if (bValid_ > 0)
        return true;
    int r = fillRecord();
    if (r == 0)
        errnoSet(QMC_EBADMSG); /* the archive ended inside a member or before its end block */
    return r > 0;
}

const unsigned char *Extractor::nextBlock()
{
    if (!refill())
        return nullptr;
    const unsigned char *b = next_;
    next_ += MT_BLOCK_SIZE;
    bValid_--;
    return b;
}

bool Extractor::skipData(uint64_t size)
{
    uint64_t blocks = (size + MT_BLOCK_SIZE - 1) / MT_BLOCK_SIZE;
    while (blocks > 0) {
        if (!refill())
            return false;
        uint64_t take = blocks < bValid_ ? blocks : bValid_;
        next_ += take * MT_BLOCK_SIZE;
        bValid_ -= static_cast<size_t>(take);
        blocks -= take;
    }
    return true;
}

/* Reads a member's data into out, keeping at most cap bytes (the rest is read and dropped). */
bool Extractor::readData(uint64_t size, size_t cap, std::string *out)
{
    out->clear();
    uint64_t left = size;
    while (left > 0) {
        const unsigned char *b = nextBlock();
        if (b == nullptr)
            return false;
        size_t n = left < MT_BLOCK_SIZE ? static_cast<size_t>(left) : MT_BLOCK_SIZE;
        if (out->size() < cap)
            out->append(reinterpret_cast<const char *>(b), n < cap - out->size() ? n : cap - out->size());
        left -= n;
    }
    return true;
}

/* After the end block the rest of the source is read, so that a stream observer sees all of it and
 * a damaged gzip tail is noticed. A short last record there is padding. */
bool Extractor::drain()
{
    int r;
    while ((r = fillRecord(true)) > 0)
        bValid_ = 0;
    return r == 0 && !qmcGzArchiveDamaged(gz_);
}

bool Extractor::run()
{
    /* The first record sets the blocking factor for the rest of the archive. */
    int r = fillRecord();
    if (r <= 0) {
        if (r == 0)
            errnoSet(QMC_EBADMSG); /* empty archive */
        return false;
    }
    bFactor_ = bValid_;
    for (;;) {
        const unsigned char *h = nextBlock();
        if (h == nullptr)
            return opts_.endAtEof && atEnd_; /* otherwise an archive must end with a zero block */
        if (isZeroBlock(h))
            return drain();
        if (!member(h))
            return false;
    }
}

bool Extractor::parsePax(const std::string &data)
{
    size_t pos = 0;
    while (pos < data.size()) {
        size_t sp = data.find(' ', pos);
        if (sp == std::string::npos)
            return refuse(QMC_EBADMSG);
        uint64_t len;
        if (!parsePaxDecimal(data.substr(pos, sp - pos), &len) || len < 5 || len > data.size() - pos)
            return refuse(QMC_EBADMSG);
        std::string rec = data.substr(sp + 1, pos + len - sp - 1);
        if (rec.empty() || rec.back() != '\n')
            return refuse(QMC_EBADMSG);
        rec.pop_back();
        size_t eq = rec.find('=');
        if (eq == std::string::npos)
            return refuse(QMC_EBADMSG);
        std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
        if (key == "path") {
            pending_.havePath = true;
            pending_.path = value;
        } else if (key == "size") {
            if (!parsePaxDecimal(value, &pending_.size) || pending_.size > static_cast<uint64_t>(INT64_MAX))
                return refuse(QMC_EBADMSG);
            pending_.haveSize = true;
        } else if (key == "mtime") {
            std::string whole = value.substr(0, value.find('.'));
            bool negative = !whole.empty() && whole[0] == '-';
            uint64_t secs;
            if (!parsePaxDecimal(negative ? whole.substr(1) : whole, &secs) || secs > static_cast<uint64_t>(INT64_MAX))
                return refuse(QMC_EBADMSG);
            pending_.haveMtime = true;
            pending_.mtime = negative ? -static_cast<int64_t>(secs) : static_cast<int64_t>(secs);
        }
        pos += len;
    }
    return true;
}

/* Extension members: GNU long names ('L'), long link names ('K'), pax headers ('x', 'g'). */
bool Extractor::extension(char type, uint64_t size)
{
    std::string data;
    if (type == 'L') {
        if (!readData(size, kLongNameMax, &data))
            return false;
        pending_.havePath = true;
        pending_.path = std::string(data.c_str()); /* up to the first NUL */
        pending_.pathTooLong = size > kLongNameMax;
        return true;
    }
    if (type == 'x') {
        if (size > kPaxMax)
            return refuse(QMC_EBADMSG);
        return readData(size, kPaxMax, &data) && parsePax(data);
    }
    return skipData(size); /* 'K' and global pax headers carry nothing the extractor uses */
}

/* Makes a parent directory that no member described, with tar's mode whatever the umask. A file
 * that an earlier member of this archive left there gives way: the later member implies a directory. */
bool Extractor::makeParent(int dirFd, const std::string &name, const std::string &rel)
{
    if (createdHere(rel) && !replaceEarlier(dirFd, name.c_str(), rel, true))
        return false;
    if (mkdirat(dirFd, name.c_str(), QMC_IMPLIED_DIR_MODE) != 0)
        return false;
    noteCreated(rel);
    QlFd made(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return made.get() >= 0 && fchmod(made.get(), QMC_IMPLIED_DIR_MODE) == 0;
}

/* Opens the directory that holds the last component, walking from the target without following
 * links. A missing or non-directory ancestor fails (ENOENT / ENOTDIR), unless `create` asks for
 * missing parents to be made. */
bool Extractor::walkParents(const std::vector<std::string> &parts, size_t count, QlFd *parent, bool create)
{
    QlFd cur(dup(target_.get()));
    if (cur.get() < 0)
        return false;
    for (size_t i = 0; i < count; i++) {
        int fd = openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && create && opts_.makeParents && (errno == ENOENT || errno == ENOTDIR) &&
            makeParent(cur.get(), parts[i], joinParts(parts, i + 1)))
            fd = openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            struct stat st;
            int err = errno;
            if (fstatat(cur.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                err = ENOTDIR;
            return refuse(err);
        }
        cur.reset(fd);
    }
    *parent = std::move(cur);
    return true;
}

void Extractor::recordDirectory(const std::string &rel, int64_t mtime, mode_t mode)
{
    auto it = dirIndex_.find(rel);
    if (it != dirIndex_.end()) {
        dirs_[it->second].mtime = mtime; /* a repeated member: the last one wins */
        dirs_[it->second].mode = mode;
        return;
    }
    dirIndex_.emplace(rel, dirs_.size());
    dirs_.push_back({rel, mtime, mode});
}

/* Drops the records of a directory and everything below it, which a later member replaced. */
void Extractor::forgetDirectories(const std::string &rel)
{
    std::string below = rel + "/";
    for (DirRecord &d : dirs_) {
        if (d.name.empty() || (d.name != rel && d.name.compare(0, below.size(), below) != 0))
            continue;
        dirIndex_.erase(d.name);
        d.name.clear();
    }
}

/* Removes what sits at `name` so that a member can take its place: allowed for what an earlier
 * member of this archive made (the later member wins) and, in one tree, for what lower layers left.
 * Anything else already in the target stays. */
bool Extractor::replaceEarlier(int dirFd, const char *name, const std::string &rel, bool isDir)
{
    if (!createdHere(rel) && opts_.whiteout != QMC_TAR_WHITEOUT_APPLY)
        return refuse(EEXIST);
    if (isDir && xdeleteAt(dirFd, name) != OK)
        return false;
    if (!isDir && unlinkat(dirFd, name, 0) != 0)
        return false;
    forgetDirectories(rel);
    created_.erase(rel);
    return true;
}

bool Extractor::makeDirectory(const std::vector<std::string> &parts, int64_t mtime, mode_t mode)
{
    QlFd parent;
    if (!walkParents(parts, parts.size() - 1, &parent, true))
        return false;
    const char *name = parts.back().c_str();
    std::string rel = joinParts(parts, parts.size());
    if (mkdirat(parent.get(), name, (mode & kPermBits) | kDirOwnerBits) == 0) {
        noteCreated(rel);
        recordDirectory(rel, mtime, mode & kPermBits);
        return true;
    }
    if (errno != EEXIST)
        return notMade(errno);
    struct stat st;
    if (fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return notMade(errno);
    if (S_ISDIR(st.st_mode)) {
        /* A directory this archive made, or a lower layer's in one tree: the header gives its time
         * and mode. One that was there before keeps its own. */
        if (createdHere(rel) || opts_.whiteout == QMC_TAR_WHITEOUT_APPLY)
            recordDirectory(rel, mtime, mode & kPermBits);
        return true;
    }
    if (!replaceEarlier(parent.get(), name, rel, false) ||
        mkdirat(parent.get(), name, (mode & kPermBits) | kDirOwnerBits) != 0)
        return notMade(errno);
    noteCreated(rel);
    recordDirectory(rel, mtime, mode & kPermBits);
    return true;
}

bool Extractor::writeData(int fd, uint64_t size)
{
    uint64_t left = size;
    while (left > 0) {
        if (!refill())
            return false;
        uint64_t blocks = (left + MT_BLOCK_SIZE - 1) / MT_BLOCK_SIZE;
        size_t take = blocks < bValid_ ? static_cast<size_t>(blocks) : bValid_;
        size_t bytes = take * MT_BLOCK_SIZE;
        if (bytes > left)
            bytes = static_cast<size_t>(left);
        const unsigned char *p = next_;
        size_t todo = bytes;
        while (todo > 0) {
            ssize_t w = write(fd, p, todo);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? false : refuse(ENOSPC);
            p += w;
            todo -= static_cast<size_t>(w);
        }
        next_ += take * MT_BLOCK_SIZE;
        bValid_ -= take;
        left -= bytes;
    }
    return true;
}

/* Creates the file anew beneath the target (an existing file or link there is replaced, never
 * written through); -1 with errno set when it cannot be made. */
int Extractor::createFile(const std::vector<std::string> &parts, mode_t mode)
{
    QlFd parent;
    if (!walkParents(parts, parts.size() - 1, &parent, true))
        return -1;
    const char *name = parts.back().c_str();
    int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(parent.get(), name, flags, mode & kPermBits);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    struct stat st;
    if (fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    /* A non-directory is always replaced (never written through); a directory only by a later member
     * of this archive or by an upper layer in one tree. */
    bool replaced = S_ISDIR(st.st_mode)
                        ? replaceEarlier(parent.get(), name, joinParts(parts, parts.size()), true)
                        : unlinkat(parent.get(), name, 0) == 0;
    return replaced ? openat(parent.get(), name, flags, mode & kPermBits) : -1;
}

/* A file that cannot be created fails a strict extraction; otherwise it is dropped, its data read
 * into the null device. */
bool Extractor::writeFile(const std::vector<std::string> &parts, uint64_t size, int64_t mtime, mode_t mode)
{
    QlFd file(createFile(parts, mode));
    if (file.get() < 0) {
        if (!notMade(errno))
            return false;
        file.reset(qlOpen("/null", O_RDWR, 0));
        return file.get() >= 0 && writeData(file.get(), size);
    }
    if (!writeData(file.get(), size))
        return false;
    noteCreated(joinParts(parts, parts.size()));
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    /* exact bits, whatever the umask */
    bool attrs = fchmod(file.get(), mode & kPermBits) == 0 && futimens(file.get(), times) == 0;
    if (!attrs && opts_.strict)
        return false;
    return close(file.release()) == 0;
}

/* OCI whiteouts: in one tree they delete what lower layers left; for overlay they become overlay
 * whiteouts and opaque markers. Entries this extraction created are never hidden. */
bool Extractor::whiteout(const std::vector<std::string> &parts)
{
    QlFd parent;
    if (!walkParents(parts, parts.size() - 1, &parent))
        return errnoGet() == ENOENT; /* nothing below to hide */
    const std::string &base = parts.back();
    std::string dirRel = joinParts(parts, parts.size() - 1);
    std::string prefix = dirRel.empty() ? "" : dirRel + "/";
    if (base == QMC_OPAQUE_MARKER) {
        if (opts_.whiteout == QMC_TAR_WHITEOUT_OVERLAY)
            return fsetxattr(parent.get(), QMC_OVERLAY_OPAQUE_XATTR, "y", 1, 0) == 0;
        QlFd scan(openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR *d = scan.get() >= 0 ? fdopendir(scan.get()) : nullptr;
        if (d == nullptr)
            return false;
        scan.release();
        std::vector<std::string> victims;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != ".." && !createdHere(prefix + n))
                victims.push_back(n);
        }
        closedir(d);
        for (const std::string &v : victims) {
            if (xdeleteAt(parent.get(), v.c_str()) != OK)
                return false;
        }
        return true;
    }
    std::string hidden = base.substr(strlen(QMC_WHITEOUT_PREFIX));
    if (hidden.empty() || hidden == "." || hidden == ".." || createdHere(prefix + hidden))
        return true;
    if (opts_.whiteout == QMC_TAR_WHITEOUT_OVERLAY) {
        if (mknodat(parent.get(), hidden.c_str(), S_IFCHR, makedev(0, 0)) != 0)
            return false;
        noteCreated(prefix + hidden);
        return true;
    }
    if (xdeleteAt(parent.get(), hidden.c_str()) != OK && errnoGet() != ENOENT)
        return false;
    return true;
}

/* Whiteouts handed to the caller: a marker as the last component is reported; a member below a
 * marker (inside a ".wh.<name>/" directory) is dropped with it, so no marker name is ever made. */
bool Extractor::reportWhiteout(const std::vector<std::string> &parts, uint64_t dataSize)
{
    if (!skipData(dataSize))
        return false;
    if (isWhiteoutName(parts.back()) && opts_.whiteoutCb != nullptr)
        opts_.whiteoutCb(opts_.cbCtx, joinParts(parts, parts.size()).c_str());
    return true;
}

/* Whether a member path fits the path buffer: after the target's own path, or when strict after
 * "/" alone, so that the limit is the same wherever the target lies. */
bool Extractor::pathFits(const std::string &rel, bool trailingSlash) const
{
    if (opts_.strict)
        return 1 + rel.size() < kPathMax;
    return targetDirLen_ + 1 + rel.size() + (trailingSlash ? 1 : 0) < kPathMax;
}

bool Extractor::member(const unsigned char *h)
{
    if (!checksumMatches(h))
        return refuse(QMC_EBADMSG);
    char type = static_cast<char>(h[kTypeOff]);
    int64_t mode, size, mtime;
    if (!parseNumber(h + kModeOff, kModeLen, false, &mode) || !parseNumber(h + kSizeOff, kSizeLen, false, &size) ||
        !parseNumber(h + kMtimeOff, kMtimeLen, true, &mtime))
        return refuse(QMC_EBADMSG);
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g')
        return extension(type, static_cast<uint64_t>(size));

    Pending p = std::move(pending_);
    pending_ = Pending{};
    uint64_t dataSize = p.haveSize ? p.size : static_cast<uint64_t>(size);
    if (p.haveMtime)
        mtime = p.mtime;
    /* Old GNU sparse members: extension blocks follow the header, outside the data size. */
    if (type == 'S' && h[kGnuSparseExtOff] != 0) {
        const unsigned char *ext;
        do {
            ext = nextBlock();
            if (ext == nullptr)
                return false;
        } while (ext[kSparseBlockExtOff] != 0);
    }

    std::string name;
    if (p.havePath) {
        name = p.path;
    } else {
        name = fieldText(h + kNameOff, kNameLen);
        if (memcmp(h + kMagicOff, "ustar\0", 6) == 0 && h[kPrefixOff] != 0)
            name = fieldText(h + kPrefixOff, kPrefixLen) + "/" + name;
    }
    std::vector<std::string> parts;
    bool trailingSlash;
    if (!condense(name, &parts, &trailingSlash))
        return false;
    if (parts.empty())
        return skipData(dataSize); /* an empty name, or "/" */

    bool isDir = dataSize == 0 && (trailingSlash || type == '5');
    bool isRegular = type == '\0' || type == '0' || type == ' ';
    bool reported =
        opts_.whiteout == QMC_TAR_WHITEOUT_REPORT && std::any_of(parts.begin(), parts.end(), isWhiteoutName);
    bool applied = opts_.whiteout != QMC_TAR_WHITEOUT_NONE && opts_.whiteout != QMC_TAR_WHITEOUT_REPORT &&
                   isWhiteoutName(parts.back());
    /* A member whose path does not fit is skipped whole; when strict, one that would change the tree
     * fails the extraction. */
    if (p.pathTooLong || !pathFits(joinParts(parts, parts.size()), trailingSlash)) {
        bool changesTree = isDir || isRegular || reported || applied;
        return skipData(dataSize) && (!opts_.strict || !changesTree || refuse(QMC_ENAMETOOLONG));
    }
    if (reported)
        return reportWhiteout(parts, dataSize);
    if (applied)
        return skipData(dataSize) && whiteout(parts);
    if (isDir)
        return makeDirectory(parts, mtime, static_cast<mode_t>(mode));
    if (!isRegular)
        return skipData(dataSize); /* links, devices, FIFOs and the like stay out */
    return writeFile(parts, dataSize, mtime, static_cast<mode_t>(mode));
}

/* Sets the recorded directories' final modes and times, last created first, so that setting a
 * child's time never disturbs its parent's. A directory that cannot be given them fails a strict
 * extraction (with the first error); otherwise it keeps what it has. */
bool Extractor::finishDirectories()
{
    int firstErr = 0;
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
        if (it->name.empty())
            continue; /* replaced by a later member */
        if (opts_.dirCb != nullptr) {
            opts_.dirCb(opts_.cbCtx, it->name.c_str(), it->mode, it->mtime);
            continue;
        }
        std::vector<std::string> parts;
        bool trailing;
        QlFd dir;
        struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(it->mtime), 0}};
        bool set = condense(it->name, &parts, &trailing) && !parts.empty() &&
                   walkParents(parts, parts.size(), &dir) && fchmod(dir.get(), it->mode) == 0 &&
                   futimens(dir.get(), times) == 0;
        if (!set && firstErr == 0)
            firstErr = errnoGet() != 0 ? errnoGet() : EIO;
    }
    return firstErr == 0 || notMade(firstErr);
}

} // namespace

extern "C" STATUS qmcTarExtractWith(const char *archive, const char *targetDir, int bFactor,
                                    const QMC_TAR_OPTIONS *opts)
{
    if (archive == nullptr || targetDir == nullptr)
        return qlFail(EINVAL);
    Extractor x(opts);
    if (!x.open(archive, targetDir, bFactor))
        return ERROR;
    bool ok = x.run();
    int err = errnoGet();
    bool finished = x.finishDirectories();
    if (!ok)
        return qlFail(err); /* the first failure is the one reported */
    return finished ? OK : ERROR;
}

extern "C" STATUS qmcTarExtract(const char *archive, const char *targetDir, int bFactor, int verbose)
{
    (void)verbose;
    return qmcTarExtractWith(archive, targetDir, bFactor, nullptr);
}
