// Descriptors a test opens by hand (sockets, pipes), closed when the guard goes out of scope, so a
// failed assertion, which returns from the test at once, leaks none of them.
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <vector>

namespace okaptest {

class FdGuard {
public:
    FdGuard() = default;
    FdGuard(std::initializer_list<int> fds) {
        for (int fd : fds) add(fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        for (int fd : fds_) ::close(fd);
    }

    // Holds fd (a negative one is ignored) and returns it, for add(socket(...)).
    int add(int fd) {
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    // Holds both ends of a pipe or socket pair.
    void add(const int (&pair)[2]) {
        add(pair[0]);
        add(pair[1]);
    }
    // Closes fd now, if the guard holds it, and forgets it: it is not closed twice.
    void close(int fd) {
        if (forget(fd)) ::close(fd);
    }
    // Forgets fd without closing it, for a descriptor whose ownership moved elsewhere.
    int release(int fd) {
        forget(fd);
        return fd;
    }

private:
    bool forget(int fd) {
        for (int& held : fds_) {
            if (held != fd) continue;
            held = fds_.back(); // the order of closing does not matter
            fds_.pop_back();
            return true;
        }
        return false;
    }

    std::vector<int> fds_;
};

}  // namespace okaptest
