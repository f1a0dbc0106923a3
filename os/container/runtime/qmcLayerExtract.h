/* qmcLayerExtract.h - one layer extracted into a work directory while its stream is checked against
 * the diff id, and layers extracted several at a time on a few threads.
 */
#ifndef QMC_LAYER_EXTRACT_H
#define QMC_LAYER_EXTRACT_H

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qmcImageLayer.h"
#include "qmcLayerPaths.h"
#include "qmcTreeRemove.h"

namespace qmc {

/* What one verified layer brings: its files and directories in a work directory, the modes and
 * times of the directories its members describe, and what its whiteouts hide below it. */
struct LayerWork {
    std::map<std::string, DirAttr> dirs;
    std::set<std::string> hidden; /* paths deleted below */
    std::set<std::string> opaque; /* directories whose lower contents are hidden ("" the root) */
};

/* A verified layer in its work directory, removed again with this object. */
class WorkLayer {
public:
    STATUS extract(const LayerSource &layer, const char *beside);
    /* Extracts straight into an empty tree: its caller empties the tree again if this fails. */
    STATUS extractInPlace(const LayerSource &layer, const char *treeDir);
    bool inPlace() const { return inPlace_; }
    const std::string &dir() const { return dir_; }
    const LayerWork &work() const { return work_; }
    /* The work directory is renamed into place: it is no longer this object's to remove. */
    void release() { tree_.release(); }

private:
    std::string dir_;
    WorkTree tree_; /* after dir_, so that it goes first */
    LayerWork work_;
    bool inPlace_ = false;
};

/* Layers extracted (and their streams hashed) at the same time on a few threads, earliest first, while
 * the caller applies them one by one in order: the next layers inflate, hash and write while the
 * current one is moved into the tree. Only a layer whose extraction and check both succeeded is ever
 * handed out; the work directories of layers not applied go with this object. */
class LayerPrefetch {
public:
    /* With `firstInTree` the first layer is extracted straight into the (empty) tree. */
    LayerPrefetch(const std::vector<LayerSource> &layers, const char *treeDir, bool firstInTree);
    ~LayerPrefetch();

    LayerPrefetch(const LayerPrefetch &) = delete;
    LayerPrefetch &operator=(const LayerPrefetch &) = delete;

    /* Waits for layer i; OK with the verified layer, or ERROR with its error number. */
    STATUS wait(size_t i, const WorkLayer **layer);

    /* No layer is started any more (one failed); those under way finish and are dropped. */
    void stop();

private:
    struct Slot {
        WorkLayer layer;
        bool done = false;
        int err = 0;
    };

    /* Extracts the next layer; false when there is none to start. */
    bool step();

    const std::vector<LayerSource> &layers_;
    const char *treeDir_;
    bool firstInTree_;
    std::vector<Slot> slots_;
    std::mutex lock_;
    std::condition_variable done_;
    size_t next_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_; /* joined by the destructor */
};

/* Runs job(i) for every i below n on a few threads, lowest first; once one fails, no further one
 * starts. Gives the error number of the lowest index that failed, 0 when every job succeeded. */
int runLayerJobs(size_t n, const std::function<int(size_t)> &job);

} // namespace qmc

#endif
