// Container manager transfer and parsing costs: header lookup, challenge parsing, the signed cloud
// token request, and one GET through qmcMgrCurlGet (libcurl global init, new handle, new connection
// per request, as the manager does) beside a reused libcurl handle on the same loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "qmcMgrAwsEcrLib.h"
#include "qmcMgrCurlLib.h"
#include "qmcMgrHttpLib.h"

namespace {

// The digest header is spelled Docker-Content-Digest here but looked up in lower case, so the
// lookup has to match names that differ in case, after passing the headers in front of it.
const char kHeader[] =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json; charset=utf-8\r\n"
    "Docker-Distribution-Api-Version: registry/2.0\r\nX-Content-Type-Options: nosniff\r\n"
    "Www-Authenticate: Bearer realm=\"https://auth.example/token\",service=\"registry.example\","
    "scope=\"repository:team/app:pull\"\r\nDocker-Content-Digest: sha256:"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\nDate: Thu, 01 Jan 2026 00:00:00 GMT\r\n"
    "Content-Length: 87\r\n\r\n";

void BM_HeaderValGet(benchmark::State &state)
{
    char value[256];
    for (auto _ : state)
        benchmark::DoNotOptimize(httpHeaderValGet(kHeader, "docker-content-digest", value, sizeof value));
}
BENCHMARK(BM_HeaderValGet);

void BM_ChallengeParse(benchmark::State &state)
{
    char scheme[32], realm[2048], service[32];
    for (auto _ : state)
        benchmark::DoNotOptimize(
            httpHeaderAuthGet(kHeader, scheme, sizeof scheme, realm, sizeof realm, service, sizeof service));
}
BENCHMARK(BM_ChallengeParse);

void BM_SigV4TokenRequest(benchmark::State &state)
{
    CURL_CTX *curl = curlCtxCreate();
    AWS_ECR_CLIENT *client = qmcMgrAwsEcrClientCreate("123456789012", "us-east-1", "AKIDEXAMPLE",
                                                      "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", curl);
    // A fixed time makes each iteration sign the same input. tm_year counts from 1900, so 126 is
    // 2026, and the zeroed tm_mon is January.
    struct tm t = {};
    t.tm_year = 126;
    t.tm_mday = 1;
    AWS_ECR_SIGNED_REQUEST req;
    for (auto _ : state)
        benchmark::DoNotOptimize(qmcMgrAwsEcrRequestSign(client, &t, &req));
    // The client was created with curl, so it is deleted before that context.
    qmcMgrAwsEcrClientDelete(client);
    curlCtxDelete(curl);
}
BENCHMARK(BM_SigV4TokenRequest);

/* Minimal loopback HTTP/1.1 server: answers every request on a connection with a small 200. */
class LoopServer {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back for
    // url(). The thread starts last, once fd_ and port_ are set; a client that connects before
    // accept runs waits in the listen backlog.
    LoopServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd_, 64);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // Setting stop_ before the shutdown lets run() end whether it is blocked in accept or about to
    // test its loop condition. The join returns only once the current connection has ended too, so
    // clients must close theirs first.
    ~LoopServer()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v2/"; }

private:
    void run()
    {
        static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                break;
            char buf[4096];
            // Requests may arrive split over several reads or several in one, so bytes collect
            // here until a blank line ends a request. This holds only for requests without a body,
            // such as GET.
            std::string pending;
            ssize_t n;
            while ((n = read(c, buf, sizeof buf)) > 0) {
                pending.append(buf, static_cast<size_t>(n));
                size_t end;
                while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
                    pending.erase(0, end + 4);
                    // The size leaves out the terminating NUL, so exactly the two body bytes
                    // announced by Content-Length follow the headers.
                    if (write(c, reply, sizeof reply - 1) < 0)
                        break;
                }
            }
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_ManagerGet(benchmark::State &state)
{
    LoopServer srv;
    std::string url = srv.url();
    CURL_CTX *ctx = curlCtxCreate();
    for (auto _ : state)
        if (qmcMgrCurlGet(url.c_str(), ctx, nullptr) != OK)
            state.SkipWithError("request failed");
    curlCtxDelete(ctx);
}
// Part of each request is spent waiting for the server thread, which this thread's CPU time would
// miss.
BENCHMARK(BM_ManagerGet)->UseRealTime();

// Returning the full byte count tells libcurl the data was consumed; a smaller count would fail
// the transfer.
size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

void BM_ReusedCurlHandleGet(benchmark::State &state)
{
    LoopServer srv;
    std::string url = srv.url();
    // Global init and handle creation stay outside the timed loop, so after the first request an
    // iteration can reuse the open connection.
    curl_global_init(CURL_GLOBAL_ALL);
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    for (auto _ : state)
        if (curl_easy_perform(curl) != CURLE_OK)
            state.SkipWithError("request failed");
    // Cleanup closes the kept connection, which ends the server's read loop before srv, destroyed
    // at scope exit, joins its thread.
    curl_easy_cleanup(curl);
    curl_global_cleanup();
}
BENCHMARK(BM_ReusedCurlHandleGet)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
