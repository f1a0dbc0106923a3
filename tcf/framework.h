/* Start-up of the agent: framework initialisation in a fixed order, signal and console-event
 * handling, the command line, daemon mode, the services, one listening server per URL, the idle
 * timer, the process monitor and the redirect of every incoming connection; then the dispatch
 * loop until something stops it. */
#ifndef TCF_FRAMEWORK_H
#define TCF_FRAMEWORK_H

#include "channel.h"
#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BRELT_PROGRAM_NAME "brelt"
#define BRELT_DEFAULT_URL "TCP:"

/* Console-control events (the stand-ins: SIGINT, SIGQUIT, SIGHUP; shutdown has none). */
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

void framework_init(void);
/* Services built on top of the framework add themselves before start-up; register_services
 * calls them, in the order added, after the framework's own. */
typedef void (*ServiceInitFn)(ProtocolContext * protocol, BroadcastGroup * group);
void add_service_init(ServiceInitFn fn);
void register_services(ProtocolContext * protocol, BroadcastGroup * group);
/* 0, or -1 with the error code in errno. */
int create_server(const char * url, ProtocolContext * protocol, BroadcastGroup * group);
/* 1 when the event was handled (the loop is asked to end), 0 when not. */
int console_ctrl_handler(int event);
/* The in-page-error decision: the error code to end with, or 0 to leave the signal alone. */
int in_page_error_code(int on_dispatch_thread, int si_code);
/* The whole program: start-up, then the dispatch loop; returns 0 when the loop ends. */
int brelt_main(int argc, char ** argv);

#ifdef __cplusplus
}
#endif

#endif
