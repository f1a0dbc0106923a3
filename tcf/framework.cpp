/* Start-up sequence and command line of the agent. Console events and termination signals are
 * blocked in every thread and taken by one signal thread; SIGABRT and SIGILL raised on another
 * thread only write a byte to a self-pipe (all a signal handler may safely do), and the signal
 * thread turns that into a stop of the dispatch loop. */
#include "framework.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "asyncreq.h"
#include "channel_tcp.h"
#include "client_connect.h"
#include "daemon.h"
#include "diagnostics_service.h"
#include "errors.h"
#include "events.h"
#include "exceptions.h"
#include "locator.h"
#include "memory.h"
#include "os.h"
#include "peer_servers.h"
#include "peer_url.h"
#include "pipe_server.h"
#include "proxy.h"
#include "proxy_filter.h"
#include "streams_service.h"
#include "tcp_server.h"
#include "trace.h"

#include "brelt_revision.h"

namespace {

constexpr const char * kServerDisplayName = "brelt TCF agent";
constexpr const char * kDescription = "brelt: TCF agent server for the development host";
// One second, the interval at which idle_check posts itself again; idle_count therefore counts
// seconds and can be compared with idle_seconds.
constexpr uint32_t kIdleTickUs = 1000000;

// Same syntax as the argument of -f. brelt_main parses these after the command line, so filters
// given by the user are handed over first.
const char * const kBuiltInFilters[] = {
    "o,E,Locator,peerHeartBeat", "o,E,Locator,peerAdded", "o,E,Locator,peerRemoved",
    "o,E,Locator,peerChanged",   "o,C,Locator,getPeers",  "tr10,C,FileSystem,read",
    "t10,C,FileSystem,write",
};

/* The usage text; "@" stands for the table of log modes. */
const char * const kUsage[] = {
    "Usage: brelt [OPTION]...",
    kDescription,
    "  -d               run in daemon mode (output is sent to system logger)",
    "  -L<file>         enable logging, use -L- to send log to stderr",
    "  -l<level>        set log level, the level is comma separated list of:",
    "@",
    "  -s<url>          set agent listening port and protocol, default is TCP:",
    "  -S               print server properties in Json format to stdout",
    "  -I<idle-seconds> exit if there are no connections for the specified time",
    "  -v               print build date and build SHA1",
    "  -w <pid>         Exit if <pid> dies",
    "  -r<url>          on connect, redirect on url",
    "  -f<t>,<m>,...    set proxy log filter, <t> is filter type, <m> is message type",
    "                   matching messages will be filtered out the when <t> is 'i' and",
    "                   will be filter in and <t> is 'o'. <m> is message type, example",
    "                   'C' for command, 'E' for event.  Additional fields are message",
    "                   specific.  Multiple -f options can be specified.  Examples:",
    "                      -fo,E                filter out all event messages",
    "                      -fi,C,Memory -fo     filter in Memory service command and",
    "                                           filter out all other messages",
    "                   Default filters (use -fi to disable):",
    "                      -fo,E,Locator,peerHeartBeat",
    "                      -fo,E,Locator,peerAdded",
    "                      -fo,E,Locator,peerRemoved",
    "                      -fo,E,Locator,peerChanged",
    "                      -fo,C,Locator,getPeers",
    "                      -ftr10,C,FileSystem,read",
    "                      -ft10,C,FileSystem,write",
    nullptr,
};

// Settings that brelt_main acts on after parsing. The values of -I, -w, -r and -f are not kept
// here: they go to file-level variables or take effect while the command line is being read.
struct Options {
    int daemon_mode = 0; /* 1 daemon child (-D), 2 daemon parent (-d) */
    bool print_props = false;
    bool interactive = false;
    const char * log_path = nullptr;
    const char * log_level = nullptr;
    std::vector<const char *> urls;
};

const char * program_name = BRELT_PROGRAM_NAME;
uint32_t idle_seconds = 0;
// Ticks counted without an open client. It stands still while clients are connected and goes back
// to 0 when a channel closes.
uint32_t idle_count = 0;
const char * redirect_url = nullptr;
int monitored_pid = 0;
// Position of the ChannelServer pointer in a channel's extension area; valid once
// server_ext_reserved is true and shared by the channels of all servers.
size_t server_ext_offset = 0;
bool server_ext_reserved = false;
std::vector<ChannelServer *> servers;
// Self-pipe: fatal_signal_handler writes to [1], the signal thread polls and reads [0].
int abort_pipe[2] = {-1, -1};

/* ---- signals ---- */

void stop_loop_event(void *) { stop_event_loop(); }

// On the dispatch thread the loop cannot be asked to stop, because the interrupted handler may
// never return to it. The default action is restored and the signal raised again; it is blocked
// while this handler runs, so it takes effect on return.
void fatal_signal_handler(int sig) {
    if (!in_dispatch_thread()) {
        char b = static_cast<char>(sig);
        // The pipe is non-blocking: if it is full the write fails instead of hanging the handler,
        // and nothing is lost, as the bytes already queued ask for the same stop.
        ssize_t r = write(abort_pipe[1], &b, 1);
        (void)r;
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// Handles SIGBUS. An in-page error on the dispatch thread ends the agent with a message and status
// 1; in other cases the default action is restored and the signal raised again.
void in_page_error_signal(int sig, siginfo_t * info, void *) {
    if (in_page_error_code(in_dispatch_thread(), info->si_code) != 0) {
        // A fixed text with write and _exit, because stdio and exit are not async-signal-safe. The
        // size less one leaves out the terminating zero.
        static const char msg[] = "Fatal error: In page error\n  Exiting agent...\n";
        ssize_t r = write(2, msg, sizeof msg - 1);
        (void)r;
        _exit(1);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// The one definition of the set used for both the thread mask and the signalfd. The two must
// agree: a signal missing from the mask would take its default action, and one missing from the
// signalfd would stay pending unread.
sigset_t console_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

void take_console_signal(int sig) {
    switch (sig) {
    case SIGINT:
    case SIGTERM: request_event_loop_exit(); break;
    case SIGHUP: console_ctrl_handler(CTRL_CLOSE_EVENT); break;
    case SIGQUIT: console_ctrl_handler(CTRL_BREAK_EVENT); break;
    default: break;
    }
}

// Waits on two sources at once: the signalfd, passed by value in arg, and the read end of the
// self-pipe. It never returns, so the thread lives as long as the process.
void * signal_thread_main(void * arg) {
    int sfd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    set_thread_name("Signal Thread");
    struct pollfd fds[2] = {{sfd, POLLIN, 0}, {abort_pipe[0], POLLIN, 0}};
    for (;;) {
        // After a failed poll, for example an interrupted one, revents cannot be relied on, so the
        // wait starts over.
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) take_console_signal(static_cast<int>(si.ssi_signo));
        }
        if (fds[1].revents & POLLIN) {
            char b;
            // One byte is taken per round; further bytes keep the descriptor readable for the next
            // poll. The stop is posted as an event, which also wakes a dispatch thread that is
            // waiting.
            if (read(abort_pipe[0], &b, 1) == 1) post_event(stop_loop_event, nullptr);
        }
    }
    return nullptr;
}

// New threads inherit the mask of their creator, so this has to run before any other thread is
// started; brelt_main calls it first.
void block_console_signals() {
    sigset_t set = console_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install_handlers() {
    sigset_t set = console_signals();
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    // The pipe must exist before the sigaction calls below, since the handler writes to it as soon
    // as it is installed. A failed signalfd is tested here too.
    if (pipe2(abort_pipe, O_CLOEXEC | O_NONBLOCK) < 0 || sfd < 0) {
        perror("signal set-up");
        exit(1);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fatal_signal_handler;
    sigaction(SIGABRT, &sa, nullptr);
    sigaction(SIGILL, &sa, nullptr);
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = in_page_error_signal;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &sa, nullptr);
    pthread_t t;
    if (pthread_create(&t, nullptr, signal_thread_main, reinterpret_cast<void *>(static_cast<intptr_t>(sfd))) != 0) {
        perror("signal thread");
        exit(1);
    }
    pthread_detach(t);
}

/* ---- process monitor (-w) ---- */

void * monitor_thread_main(void *) {
    // A pidfd becomes readable when its process ends, so poll can wait for a process that is not a
    // child. If it cannot be opened, as when the pid no longer exists, the process counts as dead
    // at once.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, monitored_pid, 0));
    if (fd >= 0) {
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        close(fd);
    }
    fprintf(stderr, "Monitored process died. Suicide ourself !\n");
    // SIGTERM is blocked in the agent's threads and read through the signalfd, so this leads to
    // request_event_loop_exit and not to abrupt termination.
    kill(getpid(), SIGTERM);
    return nullptr;
}

void start_monitor() {
    pthread_t t;
    if (pthread_create(&t, nullptr, monitor_thread_main, nullptr) == 0) pthread_detach(t);
}

/* ---- idle timer (-I) ---- */

void idle_check(void *) {
    // brelt_main makes the first call directly, so the count is already 1 at time zero, which is
    // why the test is "greater than". With -I 3 and no client, the calls at 0, 1, 2 and 3 seconds
    // give 1, 2, 3 and 4, and the loop stops at about 3 seconds.
    if (open_client_count() == 0) {
        idle_count++;
        if (idle_count > idle_seconds) {
            log_trace(0, "No connections for %d seconds, shutting down", static_cast<int>(idle_seconds));
            stop_event_loop();
            return;
        }
    }
    post_event_delayed(idle_check, nullptr, kIdleTickUs);
}

// Runs when a channel closes, so the idle period is measured from the latest disconnect and not
// added to idle time from before the connection.
void idle_reset(TcfChannel *) { idle_count = 0; }

/* ---- redirect of incoming connections (-r) ---- */

void redirect_connect_done(TcfChannel * host, void * arg, int error, TcfChannel * target) {
    // arg is the peer record that redirect_start parsed for this attempt; it is released here
    // before the outcome is looked at, so no path below can leak it.
    peer_server_delete(static_cast<PeerServer *>(arg));
    // The client may have gone away while the onward connection was being made. A target that did
    // connect then has nobody to serve and is closed.
    if (channel_is_closed(host)) {
        if (target != nullptr) channel_close(target);
        return;
    }
    if (error != 0) {
        fprintf(stderr, "cannot connect to peer: %s\n", redirect_url);
        channel_close(host);
        return;
    }
    proxy_open(host, target);
}

/* A client that is this server's own onward connection (the redirect points at our own address)
 * would connect onward again for ever: it is refused, and with it the client that started it. */
bool is_own_connection(TcfChannel * channel) {
    TcpChannel * tc = tcp_channel_record(channel);
    if (tc == nullptr || tcp_channel_loop_partner(tc) == nullptr) return false;
    log_trace(0, "Connection %s is this server's own: proxy loop", channel->peer_name);
    return true;
}

void redirect_start(void * arg) {
    auto * channel = static_cast<TcfChannel *>(arg);
    if (is_own_connection(channel)) {
        channel_close(channel);
        return;
    }
    // The URL is parsed anew for each client because redirect_connect_done deletes the record when
    // the attempt ends.
    PeerServer * peer = parse_server_url(redirect_url);
    if (peer == nullptr) {
        if (log_file != nullptr) log_trace(0, "cannot parse peer url: %s", redirect_url);
        channel_close(channel);
        return;
    }
    channel->state = CHANNEL_REDIRECT_RECEIVED;
    // peer is passed twice: as the address to connect to and as the callback argument, through
    // which it gets released.
    client_connect(channel, peer, redirect_connect_done, peer);
}

void redirect_channel_connecting(TcfChannel * channel) { channel->state = CHANNEL_HELLO_SENT; }
// The redirect runs as an event of its own, so redirect_start, which may close the channel, does
// not do so inside the on_connected callback.
void redirect_channel_connected(TcfChannel * channel) { post_event(redirect_start, channel); }

void redirect_channel_created(TcfChannel * channel) {
    // Outgoing channels keep their own callbacks; otherwise the onward connection of a redirect
    // would itself be redirected.
    if (!channel->incoming) return;
    channel->on_connecting = redirect_channel_connecting;
    channel->on_connected = redirect_channel_connected;
}

/* ---- servers ---- */

void server_connection_accepted(ChannelServer * server, TcfChannel * channel) {
    // The protocol is shared by the servers and their channels, so each accepted channel takes its
    // own reference. Protocol, server pointer and broadcast group are all set before
    // channel_start, which sets the channel going.
    protocol_ref(server->protocol);
    channel->protocol = server->protocol;
    *static_cast<ChannelServer **>(channel_extension(channel, server_ext_offset)) = server;
    channel_join_broadcast_group(channel, server->broadcast_group);
    channel_start(channel);
}

void ignore_proxy_connect(TcfChannel *, TcfChannel *) {}

void set_attr(PeerServer * ps, const char * name, const char * value) {
    peer_server_set_attr(ps, loc_strdup(name), loc_strdup(value));
}

/* ---- command line ---- */

void print_usage() {
    for (const char * const * line = kUsage; *line != nullptr; line++) {
        if (strcmp(*line, "@") != 0) {
            fprintf(stderr, "%s\n", *line);
            continue;
        }
        for (const TraceMode * m = trace_mode_table; m->mode != 0; m++) {
            fprintf(stderr, "      %-12s %s (%#x)\n", m->name, m->description, m->mode);
        }
    }
}

void print_version() {
    static const char * const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char * date = __DATE__; /* "Mmm dd yyyy" */
    // Month names are three letters each, so the offset divided by 3 is the zero-based month:
    // "Mar" is found at 6, giving 6 / 3 + 1 = 3. Capitals occur just at name starts, so no match
    // can straddle two names.
    int month = static_cast<int>((strstr(months, std::string(date, 3).c_str()) - months) / 3) + 1;
    // A one-digit day is padded with a space in __DATE__; atoi skips the space and stops at the
    // one before the year.
    int day = atoi(date + 4);
    printf("Build Date=%02d/%02d/%s. Build SHA1=%s\n", month, day, date + 7, BRELT_SOURCE_REVISION);
}

// fmt must hold exactly one %s, which takes arg. Callers such as next_word rely on this not
// returning: they would otherwise read past the end of argv.
[[noreturn]] void fail(const char * fmt, const char * arg) {
    fprintf(stderr, "%s: error: ", program_name);
    fprintf(stderr, fmt, arg);
    exit(1);
}

// Takes the word after the option and advances i, so the caller's loop does not read it as an
// option. An empty word or a dash with a single character, such as "-S", is refused; a lone "-" or
// a longer word such as "-15" is accepted.
const char * next_word(int argc, char ** argv, int & i, const char * option) {
    if (i + 1 >= argc) fail("no argument given to option '%s'\n", option);
    const char * w = argv[++i];
    if (w[0] == 0 || (w[0] == '-' && w[1] != 0 && w[2] == 0)) fail("option '%s' requires an argument\n", option);
    return w;
}

void apply_last_letter(char letter, int argc, char ** argv, int & i) {
    char option[3] = {'-', letter, 0};
    if (letter == 'v') {
        print_version();
        exit(0);
    }
    const char * arg = next_word(argc, argv, i, option);
    if (letter == 'w') {
        monitored_pid = static_cast<int>(strtol(arg, nullptr, 0));
        // The monitor thread reads monitored_pid, so it is started after the assignment.
        start_monitor();
    } else if (letter == 'r') {
        redirect_url = arg;
        // Registered during parsing, before the servers are created, so that no accepted channel
        // is missed.
        add_channel_create_listener(redirect_channel_created);
    } else if (proxy_filter_parse(arg) != 0) {
        fprintf(stderr, "Cannot parse filter level: %s\n", arg);
        exit(1);
    }
}

void apply_argument_letter(char letter, const char * arg, Options & opt) {
    switch (letter) {
    // Base 0 also accepts hexadecimal and octal. Text that is not a number yields 0, which leaves
    // the idle timer off.
    case 'I': idle_seconds = static_cast<uint32_t>(strtoul(arg, nullptr, 0)); break;
    case 'L': opt.log_path = arg; break;
    case 'l':
        opt.log_level = arg;
        // Takes effect at once so that start-up is logged at this level. The result is not checked
        // here: brelt_main parses the same text again after the services are registered and exits
        // if that fails.
        log_parse_mode(arg, &log_mode);
        break;
    default: opt.urls.push_back(arg); break;
    }
}

void parse_command_line(int argc, char ** argv, Options & opt) {
    for (int i = 1; i < argc; i++) {
        char * word = argv[i];
        // The first word without a leading dash ends option parsing; it and the words after it are
        // ignored.
        if (word[0] != '-') return;
        for (int j = 1; word[j] != 0; j++) {
            char letter = word[j];
            bool last = word[j + 1] == 0;
            switch (letter) {
            case 'D': opt.daemon_mode = 1; continue;
            case 'S': opt.print_props = true; continue;
            case 'i': opt.interactive = true; continue;
            case 'c':
                print_ssl_unavailable();
                exit(0);
            case 'h':
                print_usage();
                exit(0);
            case 'd':
                opt.daemon_mode = 2;
                // Rewrites the letter in argv itself, which brelt_main hands to become_daemon: a
                // process started with these arguments parses -D and takes the child role instead
                // of becoming a parent again.
                word[j] = 'D';
                continue;
            case 'I':
            case 'L':
            case 'l':
            case 's': {
                // The value is the rest of the word or, if that is empty, the next word: "-I30"
                // and "-I 30" are the same. The next word is taken as it is, even with a leading
                // dash.
                const char * arg = word + j + 1;
                if (*arg == 0) {
                    if (i + 1 >= argc) {
                        fprintf(stderr, "%s: error: no argument given to option '%c'\n", program_name, letter);
                        exit(1);
                    }
                    arg = argv[++i];
                }
                apply_argument_letter(letter, arg, opt);
                break;
            }
            case 'v':
            case 'w':
            case 'r':
            case 'f':
                // These letters must come last in their word, as in "-Dw 12"; followed by another
                // character they are reported as illegal.
                if (last) {
                    apply_last_letter(letter, argc, argv, i);
                    break;
                }
                [[fallthrough]];
            default:
                fprintf(stderr, "%s: error: illegal option '%c'\n", program_name, letter);
                print_usage();
                exit(1);
            }
            break; /* an argument ended the group */
        }
    }
}

void print_server_properties() {
    // Describes the first server created, even when several URLs were given.
    if (servers.empty()) return;
    char * json = peer_props_to_json(servers.front()->peer);
    printf("Server-Properties: %s\n", json);
    // Stdout may be a pipe and fully buffered; the flush lets a waiting reader have the line now,
    // and gets it out before daemon mode redirects the output.
    fflush(stdout);
    log_trace(0, "Server-Properties: %s", json);
    loc_free(json);
}

} // namespace

// Returns 1 for an event that was turned into an exit request and 0 for one it does not handle.
int console_ctrl_handler(int event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: request_event_loop_exit(); return 1;
    default: return 0;
    }
}

// Nonzero just for BUS_ADRERR or BUS_OBJERR on the dispatch thread. Other codes, such as the
// misalignment code BUS_ADRALN, and faults on other threads give 0.
int in_page_error_code(int on_dispatch_thread, int si_code) {
    if (!on_dispatch_thread) return 0;
    if (si_code != BUS_ADRERR && si_code != BUS_OBJERR) return 0;
    return ERR_UNSPECIFIED;
}

void framework_init(void) {
    init_os_layer();
    log_init();
    // Makes the calling thread the dispatch thread, so framework_init has to be called on the
    // thread that later enters run_event_loop.
    init_event_queue();
    async_req_init();
    tcp_channel_init();
    pipe_channel_init();
    /* The transports server URLs and redirects may name. */
    add_transport(&tcp_transport);
    add_transport(&pipe_transport);
    add_transport(&unix_transport);
}

/* Filled at start-up, before register_services, by brelt's main with the services its build
 * includes (brelt_add_build_services). */
static std::vector<ServiceInitFn> & service_inits() {
    // Built on first use, so add_service_init works even when called from a static initializer in
    // another source file.
    static std::vector<ServiceInitFn> inits;
    return inits;
}

void add_service_init(ServiceInitFn fn) {
    service_inits().push_back(fn);
}

void register_services(ProtocolContext * protocol, BroadcastGroup * group) {
    init_locator_service(protocol, group);
    streams_service_init(protocol);
    diagnostics_service_init(protocol);
    // Added services are initialized after the three fixed ones, in the order they were added.
    for (ServiceInitFn fn : service_inits()) fn(protocol, group);
}

// Returns 0, or -1 with the reason in errno. peer is declared outside the guarded work so that the
// failure path can release whatever had been created before the throw.
int create_server(const char * url, ProtocolContext * protocol, BroadcastGroup * group) {
    PeerServer * peer = nullptr;
    ChannelServer * server = nullptr;
    TrapFrame trap;
    int ok = trap_call(trap, [&] {
        peer = parse_server_url(url);
        if (peer == nullptr) throw_exception_msg(ERR_UNSPECIFIED, "Invalid server URL");
        set_attr(peer, "Name", kServerDisplayName);
        set_attr(peer, "Proxy", "");
        set_attr(peer, "ValueAdd", "1");
        server = server_create_for_transport(peer);
        if (server == nullptr) throw_exception(errno);
        server->new_connection = server_connection_accepted;
        server->protocol = protocol;
        server->broadcast_group = group;
    });
    if (!ok) {
        if (peer != nullptr) peer_server_delete(peer);
        // Set after the clean-up, which could itself change errno; the caller reports this value.
        errno = trap.error;
        return -1;
    }
    // One extension slot serves all servers, so it is reserved once, with the first server that
    // succeeds. server_connection_accepted needs the offset, and brelt_main creates its servers
    // before it enters the loop.
    if (!server_ext_reserved) {
        server_ext_offset = channel_reserve_extension(sizeof(ChannelServer *));
        server_ext_reserved = true;
        proxy_add_connect_listener(ignore_proxy_connect);
    }
    servers.push_back(server);
    return 0;
}

int brelt_main(int argc, char ** argv) {
    block_console_signals();
    log_set_default_mode();
    framework_init();
    // Follows framework_init because the handlers ask in_dispatch_thread and the signal thread
    // posts events, both of which need the event queue.
    install_handlers();
    if (argc > 0) program_name = argv[0];
    Options opt;
    parse_command_line(argc, argv, opt);
    if (opt.urls.empty()) opt.urls.push_back(BRELT_DEFAULT_URL);
    for (const char * spec : kBuiltInFilters) proxy_filter_parse(spec);
    proxy_set_log_filter(proxy_filter_decide);
    become_daemon(opt.daemon_mode == 2 ? argv : nullptr);
    log_open(opt.log_path);
    BroadcastGroup * group = broadcast_group_new();
    ProtocolContext * protocol = protocol_alloc();
    if (opt.interactive) fprintf(stderr, "Warning: This version does not support interactive mode.\n");
    register_services(protocol, group);
    if (opt.log_level != nullptr && log_parse_mode(opt.log_level, &log_mode) != 0) {
        fprintf(stderr, "Cannot parse log level: %s\n", opt.log_level);
        exit(1);
    }
    for (const char * url : opt.urls) {
        if (create_server(url, protocol, group) != 0) {
            fprintf(stderr, "Cannot create listening port %s: %s\n", url, errno_to_str(errno));
            exit(1);
        }
    }
    if (opt.print_props) print_server_properties();
    // Comes after the listening ports are set up and the properties printed, so that start-up
    // errors and the Server-Properties line still reach the original output.
    if (opt.daemon_mode == 1) redirect_output_to_null();
    if (idle_seconds != 0) {
        add_channel_close_listener(idle_reset);
        // The direct call is the first count; from then on idle_check keeps itself going through
        // the timer queue.
        idle_check(nullptr);
    }
    run_event_loop();
    return 0;
}
