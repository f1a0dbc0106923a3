/* For the tests of interpreter threads: makes thread_queue_create fail on demand. The programs
 * that include this link with --wrap=thread_queue_create, so the calls of the scripting library
 * (an interpreter thread making its queue) reach the wrapper as well as the test's own. */
#ifndef SCRIPTING_TESTS_THREAD_QUEUE_FAILURE_H
#define SCRIPTING_TESTS_THREAD_QUEUE_FAILURE_H

/* The next thread_queue_create, on any thread, fails with this error code (0: none). */
void thread_queue_fail_next_create(int error);

#endif
