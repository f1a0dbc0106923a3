/* qmcImageStore.h - names and constants of the image store, which the manager writes and the runtime
 * reads: where the store lives, the file names and version of an image layout, the media types of
 * its documents and the platform its images are for. Internal to the two container libraries: no
 * public header includes it. Plain macros, so that C and C++ code and string concatenation can use
 * them alike.
 */
#ifndef QMC_IMAGE_STORE_H
#define QMC_IMAGE_STORE_H

/* Base directory of the container store on the target, and the image store below it (one image
 * layout per image). */
#define QMC_STORE_BASE "/ram0/qmc"
#define QMC_IMAGE_STORE QMC_STORE_BASE "/images"

/* An image layout: its marker file with the layout version, its index, and its content addressed
 * by digest below QMC_LAYOUT_BLOBS/<algorithm>/<hex>. */
#define QMC_LAYOUT_FILE "oci-layout"
#define QMC_LAYOUT_VERSION_KEY "imageLayoutVersion"
#define QMC_LAYOUT_VERSION "1.0.0"
#define QMC_LAYOUT_INDEX "index.json"
#define QMC_LAYOUT_BLOBS "blobs"
#define QMC_LAYOUT_SHA256_BLOBS QMC_LAYOUT_BLOBS "/sha256"

/* Media types of the layout's documents and layers. */
#define QMC_MT_OCI_INDEX "application/vnd.oci.image.index.v1+json"
#define QMC_MT_OCI_MANIFEST "application/vnd.oci.image.manifest.v1+json"
#define QMC_MT_OCI_CONFIG "application/vnd.oci.image.config.v1+json"
#define QMC_MT_OCI_LAYER_TAR "application/vnd.oci.image.layer.v1.tar"
#define QMC_MT_OCI_LAYER_TAR_GZIP "application/vnd.oci.image.layer.v1.tar+gzip"
#define QMC_MT_OCI_LAYER_NONDIST_TAR "application/vnd.oci.image.layer.nondistributable.v1.tar"
#define QMC_MT_OCI_LAYER_NONDIST_TAR_GZIP "application/vnd.oci.image.layer.nondistributable.v1.tar+gzip"

/* The platform a pull selects from a multi-platform image and an unpack takes by default. */
#define QMC_PLATFORM_OS "quilmar"
#define QMC_PLATFORM_ARCH "amd64"

#endif /* QMC_IMAGE_STORE_H */
