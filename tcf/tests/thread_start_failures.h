/* Test support: makes thread starts fail as when the system has no threads left. Test programs that
 * link tcf_thread_start_failures have tcf_thread_create wrapped at link time, so the shipped
 * framework carries no such switch. */
#ifndef TCF_TESTS_THREAD_START_FAILURES_H
#define TCF_TESTS_THREAD_START_FAILURES_H

/* The next count thread starts fail with the error number instead of starting a thread. */
void fail_thread_starts(int count, int error);

#endif
