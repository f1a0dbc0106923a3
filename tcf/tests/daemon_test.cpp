// Relay of the daemon parent: everything both child pipes carry reaches the output, even when
// one pipe closes long before the other.
#include "daemon.h"
#include "okaptest/fd_guard.h"
#include "okaptest/wait_for.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

TEST(DaemonRelay, CopiesBothPipesUntilBothClose) {
    int a[2], b[2], out[2];
    okaptest::FdGuard fds;
    ASSERT_EQ(0, pipe(a));
    fds.add(a);
    ASSERT_EQ(0, pipe(b));
    fds.add(b);
    ASSERT_EQ(0, pipe(out));
    fds.add(out);
    fds.release(a[1]); /* the writer closes these */
    fds.release(b[1]);
    fcntl(a[0], F_SETFL, O_NONBLOCK);
    fcntl(b[0], F_SETFL, O_NONBLOCK);
    std::string big(5000, 'x');
    std::thread writer([&] {
        ASSERT_EQ(3, write(a[1], "one", 3));
        close(a[1]);
        /* The relay closes its end of a pipe once it has seen the pipe's end. */
        EXPECT_TRUE(okaptest::waitFor([&] { return fcntl(a[0], F_GETFD) < 0; }, 10)) << "first pipe's end unseen";
        ASSERT_EQ(static_cast<ssize_t>(big.size()), write(b[1], big.data(), big.size()));
        close(b[1]);
    });
    std::string got;
    std::thread reader([&] { got = read_all(out[0]); });
    EXPECT_EQ(0, daemon_relay_output(a[0], b[0], out[1]));
    fds.close(out[1]);
    writer.join();
    reader.join();
    EXPECT_EQ("one" + big, got);
}

} // namespace
