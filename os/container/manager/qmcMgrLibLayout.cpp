/* qmcMgrLibLayout: the OCI image layout writer of the manager's core module - the "oci-layout" file
 * and the "index.json" that names the downloaded manifest, which moves into the blobs under its
 * digest. It writes into the current directory, the pull's work directory. Each JSON file is written
 * whole into a temporary file and renamed into place only when every write succeeded, so no name of
 * the layout ever holds part of a document.
 *
 * Also built into the kernel object: no exceptions, no RTTI, nothing from the C++ runtime library. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "qlGuard.h"
#include "qmcMgrLibPullP.h"

namespace {

using JsonRef = QlOwner<json_t, json_decref>;

/* Added to a file's name to name the file its text is written into first. */
constexpr char kTempSuffix[] = ".tmp";

/* Writes json as compact text to name (relative to the current directory): into name + kTempSuffix,
 * checked write by write, synced and closed, then renamed over name. False, with no temporary file
 * left and name untouched, when the text cannot be made or any step fails. */
bool jsonFileWrite(const json_t *json, const char *name)
{
    QlMalloced<char> text(json_dumps(json, JSON_COMPACT));
    char temp[QMC_MGR_PATH_MAX];
    if (!text || (size_t)snprintf(temp, sizeof(temp), "%s%s", name, kTempSuffix) >= sizeof(temp))
        return false;
    (void)unlink(temp);
    QlFd fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid())
        return false;
    bool written = qlWriteAll(fd.get(), text.get(), strlen(text.get())) && fsync(fd.get()) == 0;
    /* A failed close can be a failed write (NFS, quota). */
    bool closed = close(fd.release()) == 0;
    if (written && closed && rename(temp, name) == 0)
        return true;
    (void)unlink(temp);
    return false;
}

} // namespace

extern "C" {

STATUS qmcMgrOCILayeroutFileCreate(void)
{
    JsonRef layout(json_object());
    if (layout.get() == nullptr ||
        json_object_set_new(layout.get(), QMC_LAYOUT_VERSION_KEY, json_string(QMC_LAYOUT_VERSION)) != 0) {
        qmcMgrErr("json_object failed");
        return ERROR;
    }
    if (!jsonFileWrite(layout.get(), QMC_LAYOUT_FILE)) {
        qmcMgrErr("construct oci-layout file failed\n");
        return ERROR;
    }
    return OK;
}

STATUS qmcMgrOCIIndexFileCreate(void)
{
    struct stat st;
    if (stat(QMC_MGR_DOWNLOAD_MANIFEST, &st) != 0) {
        qmcMgrErr("manifest.json not exist\n");
        return ERROR;
    }
    char hex[QMC_MGR_SHA256_HEX_LEN + 1];
    if (qmcMgrFileSha256HexGet(QMC_MGR_DOWNLOAD_MANIFEST, hex) != OK)
        return ERROR;
    char digest[256];
    snprintf(digest, sizeof(digest), "sha256:%s", hex);

    JsonRef index(json_object());
    json_t *manifests = json_array();
    json_t *descriptor = json_object();
    bool built = index.get() != nullptr && manifests != nullptr && descriptor != nullptr;
    built = built && json_object_set_new(descriptor, "mediaType", json_string(QMC_MT_OCI_MANIFEST)) == 0;
    built = built && json_object_set_new(descriptor, "digest", json_string(digest)) == 0;
    built = built && json_object_set_new(descriptor, "size", json_integer((json_int_t)st.st_size)) == 0;
    built = built && json_object_set_new(index.get(), "schemaVersion", json_integer(2)) == 0;
    if (built && json_array_append_new(manifests, descriptor) == 0)
        descriptor = nullptr;
    else
        built = false;
    if (built && json_object_set_new(index.get(), "manifests", manifests) == 0)
        manifests = nullptr;
    else
        built = false;
    json_decref(descriptor);
    json_decref(manifests);
    if (!built) {
        qmcMgrErr("json_object failed");
        return ERROR;
    }
    if (!jsonFileWrite(index.get(), QMC_LAYOUT_INDEX)) {
        qmcMgrErr("construct index.json file failed\n");
        return ERROR;
    }
    char blob[QMC_MGR_PATH_MAX];
    snprintf(blob, sizeof(blob), QMC_LAYOUT_SHA256_BLOBS "/%s", hex);
    if (rename(QMC_MGR_DOWNLOAD_MANIFEST, blob) != 0) {
        qmcMgrErr("rename QMC_MGR_DOWNLOAD_MANIFEST failed\n");
        return ERROR;
    }
    return OK;
}

STATUS qmcMgrOCIImageTransform(struct RegistryCtxSt *ctx)
{
    MANIFEST_TYPE type = ctx->image_config.manifest_type;
    if (type != DOCKER_MANIFEST_V2S2 && type != OCI_IMAGE_MANIFEST_V1)
        return ERROR;
    if (qmcMgrOCILayeroutFileCreate() != OK)
        return ERROR;
    return qmcMgrOCIIndexFileCreate();
}

} // extern "C"
