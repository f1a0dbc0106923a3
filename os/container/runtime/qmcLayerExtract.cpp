/* qmcLayerExtract.cpp - verified layer extraction.
 *
 * The extractor hands over every byte of the layer's uncompressed stream, which is hashed against the
 * diff id on a second thread while the extractor writes into a work directory made beside the
 * destination (same file system, so moving is a rename). It makes missing parents, reports each
 * directory member's mode and time instead of setting them, and reports whiteouts instead of making
 * them, so a work directory holds only the layer's own files and directories.
 */
#include "qmcLayerExtract.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qmcBoundary.h"
#include "qmcDigest.h"
#include "qmcInternal.h"
#include "qmcTarLib.h"
#include "qmcWorkers.h"

namespace {

/* Layers extracted at the same time: each also hashes on a thread of its own. */
constexpr size_t kMaxLayerThreads = 4;

bool diffIdAlg(const char *hex, qmc::DigestAlg *alg)
{
    size_t len = strnlen(hex, 129);
    if (len == 64)
        *alg = qmc::DigestAlg::Sha256;
    else if (len == 128)
        *alg = qmc::DigestAlg::Sha512;
    else
        return false;
    return true;
}

void hashStream(void *ctx, const void *data, size_t len)
{
    static_cast<qmc::BackgroundDigest *>(ctx)->feed(data, len);
}

void noteDirectory(void *ctx, const char *rel, unsigned mode, int64_t mtime)
{
    static_cast<qmc::LayerWork *>(ctx)->dirs[rel] = {static_cast<mode_t>(mode), {static_cast<time_t>(mtime), 0}};
}

/* ".wh..wh..opq" hides what lower layers hold in its directory, ".wh.<name>" that one name. */
void noteWhiteout(void *ctx, const char *rel)
{
    auto *work = static_cast<qmc::LayerWork *>(ctx);
    std::string path(rel), dir = qmc::parentOf(path), base = qmc::baseOf(path);
    if (base == QMC_OPAQUE_MARKER) {
        work->opaque.insert(dir);
        return;
    }
    std::string hidden = base.substr(strlen(QMC_WHITEOUT_PREFIX));
    if (!hidden.empty() && hidden != "." && hidden != "..")
        work->hidden.insert(qmc::joinRel(dir, hidden));
}

/* Extracts the layer into `dir` while hashing the uncompressed stream the extractor reads; OK only
 * when the extraction succeeded and the stream matches the diff id. */
STATUS extractVerified(const qmc::LayerSource &layer, const char *dir, qmc::LayerWork *work)
{
    qmc::DigestAlg alg;
    if (!diffIdAlg(layer.diffIdHex, &alg))
        return qlFail(EINVAL);
    qmc::BackgroundDigest digest(alg);
    /* The stream is checked against the diff id, so a layer may stop right after its last member's
     * data, as some writers leave it. Strict: a member that cannot be made, or whose path from the
     * root does not fit, fails the layer, so that no mode ever gives a tree short of a member. */
    QMC_TAR_OPTIONS opts = {
        QMC_TAR_WHITEOUT_REPORT, hashStream, &digest, 1, noteDirectory, noteWhiteout, 1, work, 1};
    STATUS extracted = qmcTarExtractWith(layer.path, dir, QMC_LAYER_BFACTOR, &opts);
    int err = errnoGet();
    uint8_t sum[64];
    bool hashed = digest.finish(sum);
    if (extracted != OK)
        return qlFail(err ? err : EIO);
    if (!hashed || !qmc::sumMatchesHex(sum, qmc::digestSize(alg), layer.diffIdHex))
        return qlFail(QMC_ERR_MANIFEST_INVALID);
    return OK;
}

/* Threads for n layers: each layer also hashes on a thread of its own, so half the cores at most. */
size_t layerThreads(size_t n)
{
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return std::min<size_t>({n, kMaxLayerThreads, std::max(1u, cores / 2)});
}

} // namespace

namespace qmc {

/* --- one layer ----------------------------------------------------------------------------------- */

STATUS WorkLayer::extract(const LayerSource &layer, const char *beside)
{
    if (!makeTempBeside(beside, dir_))
        return ERROR;
    tree_.reset(dir_.c_str());
    return extractVerified(layer, dir_.c_str(), &work_);
}

STATUS WorkLayer::extractInPlace(const LayerSource &layer, const char *treeDir)
{
    dir_ = treeDir;
    inPlace_ = true;
    return extractVerified(layer, treeDir, &work_);
}

/* --- layers extracted ahead ---------------------------------------------------------------------- */

LayerPrefetch::LayerPrefetch(const std::vector<LayerSource> &layers, const char *treeDir, bool firstInTree)
    : layers_(layers), treeDir_(treeDir), firstInTree_(firstInTree), slots_(layers.size())
{
    startThreads(threads_, layerThreads(layers.size()), [this] {
        while (step()) {
        }
    });
}

LayerPrefetch::~LayerPrefetch()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    for (std::thread &t : threads_)
        t.join();
}

STATUS LayerPrefetch::wait(size_t i, const WorkLayer **layer)
{
    while (threads_.empty() && step()) {
        /* no thread could be started: the caller extracts, one layer at a time */
    }
    std::unique_lock<std::mutex> g(lock_);
    done_.wait(g, [&] { return slots_[i].done; });
    *layer = &slots_[i].layer;
    return slots_[i].err == 0 ? OK : qlFail(slots_[i].err);
}

void LayerPrefetch::stop()
{
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
}

bool LayerPrefetch::step()
{
    size_t i;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stop_ || next_ == slots_.size())
            return false;
        i = next_++;
    }
    Slot &slot = slots_[i];
    int err;
    try {
        errnoSet(0);
        STATUS rc = i == 0 && firstInTree_ ? slot.layer.extractInPlace(layers_[i], treeDir_)
                                           : slot.layer.extract(layers_[i], treeDir_);
        err = rc == OK ? 0 : (errnoGet() != 0 ? errnoGet() : EIO);
    } catch (...) {
        err = currentExceptionErrno(); /* out of memory: this layer fails, the caller goes on */
    }
    std::lock_guard<std::mutex> g(lock_);
    slot.err = err;
    slot.done = true;
    done_.notify_all();
    return true;
}

/* --- layers extracted side by side --------------------------------------------------------------- */

int runLayerJobs(size_t n, const std::function<int(size_t)> &job)
{
    if (n == 0)
        return 0;
    std::mutex lock;
    size_t next = 0;
    bool failed = false;
    std::vector<int> errs(n, 0);
    auto work = [&] {
        for (;;) {
            size_t i;
            {
                std::lock_guard<std::mutex> g(lock);
                if (failed || next == n)
                    return;
                i = next++;
            }
            int err;
            try {
                err = job(i);
            } catch (...) {
                err = currentExceptionErrno();
            }
            std::lock_guard<std::mutex> g(lock);
            errs[i] = err;
            failed = failed || err != 0;
        }
    };
    runOnThreads(layerThreads(n) - 1, work); /* and this thread */
    for (int err : errs) {
        if (err != 0)
            return err;
    }
    return 0;
}

} // namespace qmc
