/* What the worker-pool tests share: a loop wait long enough for a pool that must start a thread,
 * the pool's counters, a completion counter for requests' done callbacks, and a hold on the idle
 * workers. */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <utility>
#include <vector>

#include "asyncreq.h"
#include "wire_util.h"

namespace async_test {

/* Ten seconds: on a loaded machine a request may wait for its new thread a while. */
inline bool run_until(std::function<bool()> pred) {
    return wire_test::run_until(std::move(pred), 10000);
}

inline AsyncPoolStats pool() {
    AsyncPoolStats s;
    async_req_get_stats(&s);
    return s;
}

/* Requests whose done callback is count_done have completed this many times. */
inline int completed = 0;
inline void count_done(void *) {
    completed++;
}

/* Keeps every idle worker busy in a read of a pipe nobody writes to yet, so the next request that
 * needs a worker must start a thread. */
class IdleWorkersHeld {
public:
    IdleWorkersHeld() {
        AsyncPoolStats s;
        async_req_get_stats(&s);
        reqs_.resize(static_cast<size_t>(s.idle));
        if (pipe2(pipe_, O_CLOEXEC) != 0) return;
        for (AsyncReq & r : reqs_) {
            r = AsyncReq{};
            r.done = [](void *) { released++; };
            r.type = AsyncReqRead;
            r.u.fio = {pipe_[0], &byte_, 1, 0};
            async_req_post(&r);
        }
    }
    ~IdleWorkersHeld() {
        released = 0;
        close(pipe_[1]); /* each read ends with the end of file */
        run_until([&] { return released == static_cast<int>(reqs_.size()); });
        close(pipe_[0]);
    }

private:
    static inline int released = 0;
    std::vector<AsyncReq> reqs_;
    int pipe_[2] = {-1, -1};
    char byte_ = 0;
};

} // namespace async_test
