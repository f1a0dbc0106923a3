/* The wire seen from outside the framework, for tests and benchmarks that speak it over plain
 * sockets: framed byte strings, byte arrays in base64, and TCP sockets on 127.0.0.1 (free ports
 * only). Header only and needing nothing but the C library, so stand-alone benchmark clients can
 * use it too. */
#ifndef OKAPTEST_RAW_WIRE_H
#define OKAPTEST_RAW_WIRE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace wire_test {

/* Wire framing of message fields: each field ends with 0, the message with 3 1. */
inline std::string eom() { return std::string("\x03\x01", 2); }
inline std::string eos() { return std::string("\x03\x02", 2); }
inline std::string field(const std::string & s) { return s + std::string(1, '\0'); }
inline std::string msg(std::initializer_list<std::string> fields) {
    std::string out;
    for (const std::string & f : fields) out += field(f);
    return out + eom();
}

/* Data as it travels inside a message: a 3 byte goes as 3 0. */
inline std::string escape(const std::string & data) {
    std::string out;
    for (char c : data) {
        if (c == 3) out += std::string("\x03\x00", 2);
        else out.push_back(c);
    }
    return out;
}

/* Byte arrays as the server writes them to a peer without raw blocks: base64 in a JSON string. */
inline std::string base64(const std::string & bytes) {
    static const char * digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[v & 63] : '=';
    }
    return out;
}

/* The bytes of a quoted base64 string ("null" or an empty value gives none); decoding stops at
 * the padding. */
inline std::string unbase64(const std::string & quoted) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (quoted.size() < 2 || quoted == "null") return "";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 1; i + 1 < quoted.size(); i++) {
        size_t v = digits.find(quoted[i]);
        if (v == std::string::npos) break;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

inline void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/* A TCP socket bound to a free port of 127.0.0.1, not yet listening; -1 on failure. */
inline int loopback_bound(int & port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

/* The same, listening. */
inline int loopback_listener(int & port, int backlog = 1) {
    int fd = loopback_bound(port);
    if (fd >= 0 && listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A TCP socket connected to 127.0.0.1:port; -1 on failure (errno says why). */
inline int loopback_connect(int port, bool nodelay) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (nodelay) set_nodelay(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

/* Sends all of bytes; false when the connection fails first. */
inline bool send_all(int fd, const std::string & bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

} // namespace wire_test

#endif
