/* tar_fixture.h - what the archive tests share: a scratch directory, a tar writer that can also write
 * the malformed headers real archives never hold, gzip helpers and tree comparisons. */
#ifndef QMC_TEST_TAR_FIXTURE_H
#define QMC_TEST_TAR_FIXTURE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tartest {

/* A scratch directory, removed with everything in it at the end. */
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qmc-tar-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", path_.c_str());
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline struct stat lstatOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

/* Runs a shell command; the test fails when it does. */
inline void sh(const std::string &cmd)
{
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

/* One tar header, filled field by field; raw bytes stay reachable for malformed cases. */
struct Header {
    unsigned char b[512] = {};

    Header(const std::string &name, char type, uint64_t size, unsigned mode = 0644, int64_t mtime = 1600000000)
    {
        setText(0, 100, name);
        setOctal(100, 8, mode);
        setOctal(108, 8, 0);
        setOctal(116, 8, 0);
        setOctal(124, 12, size);
        setOctal(136, 12, static_cast<uint64_t>(mtime));
        b[156] = static_cast<unsigned char>(type);
        memcpy(b + 257, "ustar\0" "00", 8);
    }
    void setText(size_t off, size_t len, const std::string &s) { memcpy(b + off, s.data(), std::min(len, s.size())); }
    void setOctal(size_t off, size_t len, uint64_t v)
    {
        char tmp[32];
        int n = snprintf(tmp, sizeof tmp, "%0*llo", static_cast<int>(len - 1), static_cast<unsigned long long>(v));
        memset(b + off, 0, len);
        memcpy(b + off, tmp, std::min(static_cast<size_t>(n), len));
    }
    /* Base-256 encoding of v (negative when neg) in the size field. */
    void setSizeBase256(uint64_t v, bool neg = false)
    {
        memset(b + 124, neg ? 0xff : 0, 12);
        b[124] = neg ? 0xff : 0x80;
        for (int i = 11; i >= 4 && !neg; i--, v >>= 8)
            b[124 + i] = static_cast<unsigned char>(v & 0xff);
    }
    void v7() { memset(b + 257, 0, 8); }
    void seal(bool signedSum = false)
    {
        memset(b + 148, ' ', 8);
        long sum = 0;
        for (unsigned char c : b)
            sum += signedSum ? static_cast<signed char>(c) : c;
        setOctal(148, 7, static_cast<unsigned long>(sum) & 0777777);
        b[155] = ' ';
    }
};

/* Builds an archive in memory. */
class Tar {
public:
    Tar &header(Header h, bool seal = true)
    {
        if (seal)
            h.seal();
        data_.append(reinterpret_cast<const char *>(h.b), 512);
        return *this;
    }
    Tar &data(const std::string &d)
    {
        data_ += d;
        data_.append((512 - d.size() % 512) % 512, '\0');
        return *this;
    }
    Tar &file(const std::string &name, const std::string &content, unsigned mode = 0644, int64_t mtime = 1600000000)
    {
        return header(Header(name, '0', content.size(), mode, mtime)).data(content);
    }
    Tar &dir(const std::string &name, unsigned mode = 0755, int64_t mtime = 1600000000)
    {
        return header(Header(name, '5', 0, mode, mtime));
    }
    Tar &pax(const std::vector<std::pair<std::string, std::string>> &recs, char type = 'x')
    {
        std::string body;
        for (const auto &[k, v] : recs) {
            std::string rec = " " + k + "=" + v + "\n";
            size_t len = rec.size() + 1;
            while (std::to_string(len).size() + rec.size() != len)
                len = std::to_string(len).size() + rec.size();
            body += std::to_string(len) + rec;
        }
        return header(Header("PaxHeaders/x", type, body.size())).data(body);
    }
    Tar &longName(const std::string &name)
    {
        std::string body = name + '\0';
        return header(Header("././@LongLink", 'L', body.size())).data(body);
    }
    Tar &end(int zeroBlocks = 2)
    {
        data_.append(static_cast<size_t>(zeroBlocks) * 512, '\0');
        return *this;
    }
    const std::string &bytes() const { return data_; }
    void save(const std::string &path) const { writeFile(path, data_); }

private:
    std::string data_;
};

inline uint32_t crc32Of(const std::string &data, uint32_t crc = 0)
{
    crc = ~crc;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void putLe32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

/* One gzip member of data in stored deflate blocks, optionally with every optional header field. The
 * tests that need real compression take gzip(1)'s output. */
inline std::string gzipMember(const std::string &data, bool extras = false)
{
    std::string out;
    unsigned char flags = extras ? (0x02 | 0x04 | 0x08 | 0x10) : 0;
    const unsigned char hdr[10] = {0x1f, 0x8b, 8, flags, 0, 0, 0, 0, 0, 3};
    out.append(reinterpret_cast<const char *>(hdr), 10);
    if (extras) {
        out += std::string("\x04\x00" "ab\x01\x02", 6);
        out += std::string("name.tar") + '\0';
        out += std::string("a comment") + '\0';
        uint32_t hcrc = crc32Of(out);
        out += static_cast<char>(hcrc & 0xff);
        out += static_cast<char>((hcrc >> 8) & 0xff);
    }
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(data.size() - pos, 65535);
        bool last = pos + n == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out += data.substr(pos, n);
        pos += n;
    } while (pos < data.size());
    putLe32(out, crc32Of(data));
    putLe32(out, static_cast<uint32_t>(data.size()));
    return out;
}

/* One entry of a tree as the comparisons see it. */
struct Node {
    char type = '?'; /* 'd' directory, 'f' file, '?' anything else */
    unsigned mode = 0;
    long long mtime = 0;
    std::string content;
    bool operator==(const Node &o) const
    {
        return type == o.type && mode == o.mode && mtime == o.mtime && content == o.content;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Node &n)
{
    return os << n.type << " " << std::oct << n.mode << std::dec << " @" << n.mtime << " " << n.content.size() << "B";
}

using Tree = std::map<std::string, Node>;

inline void snapshotInto(const std::string &root, const std::string &rel, Tree &tree)
{
    DIR *d = opendir((root + rel).c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : names) {
        std::string r = rel + "/" + name;
        struct stat st;
        if (lstat((root + r).c_str(), &st) != 0)
            continue;
        Node n;
        n.type = S_ISDIR(st.st_mode) ? 'd' : S_ISREG(st.st_mode) ? 'f' : '?';
        n.mode = st.st_mode & 07777;
        n.mtime = st.st_mtim.tv_sec;
        if (n.type == 'f')
            n.content = readFile(root + r);
        tree[r.substr(1)] = n;
        if (n.type == 'd')
            snapshotInto(root, r, tree);
    }
}

/* Every entry below root, keyed by relative path. */
inline Tree snapshot(const std::string &root)
{
    Tree t;
    snapshotInto(root, "", t);
    return t;
}

} // namespace tartest

#endif /* QMC_TEST_TAR_FIXTURE_H */
