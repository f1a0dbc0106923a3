/* qmcRuntime.h - result conventions and error numbers of the container runtime.
 *
 * Every runtime function reports failure as ERROR (or NULL) with the reason in the task's error
 * number: a code of the runtime's own module 0xdf, or a plain POSIX-style number.
 */
#ifndef QMC_RUNTIME_H
#define QMC_RUNTIME_H

#include "qmcRuntimeTypes.h"

#define QMC_ERR_MODULE 0xdf
#define QMC_ERR_CODE(code) ((QMC_ERR_MODULE << 16) | (code))

#define QMC_ERR_OCI_LAYOUT_NOT_FOUND QMC_ERR_CODE(0x01)
#define QMC_ERR_OCI_LAYOUT_INVALID QMC_ERR_CODE(0x02)
#define QMC_ERR_INDEX_NOT_FOUND QMC_ERR_CODE(0x03)
#define QMC_ERR_INDEX_INVALID QMC_ERR_CODE(0x04)
#define QMC_ERR_PLATFORM_NOT_FOUND QMC_ERR_CODE(0x05)
#define QMC_ERR_IMAGE_CONFIG_NOT_FOUND QMC_ERR_CODE(0x06)
#define QMC_ERR_IMAGE_CONFIG_INVALID QMC_ERR_CODE(0x07)
#define QMC_ERR_MANIFEST_NOT_FOUND QMC_ERR_CODE(0x08)
#define QMC_ERR_MANIFEST_INVALID QMC_ERR_CODE(0x09)
#define QMC_ERR_BUNDLE_PATH_TOO_LONG QMC_ERR_CODE(0x0a)
#define QMC_ERR_BUNDLE_CONFIG_INVALID QMC_ERR_CODE(0x0b)
#define QMC_ERR_BUNDLE_ROOTFS_EXISTS QMC_ERR_CODE(0x0c)
#define QMC_ERR_BUNDLE_CONFIG_EXISTS QMC_ERR_CODE(0x0d)
#define QMC_ERR_BUNDLE_CONFIG_NOT_EXISTS QMC_ERR_CODE(0x0e)
#define QMC_ERR_OCI_VERSION_INVALID QMC_ERR_CODE(0x0f)
#define QMC_ERR_OCI_ROOT_INVALID QMC_ERR_CODE(0x10)
#define QMC_ERR_OCI_CWD_INVALID QMC_ERR_CODE(0x11)
#define QMC_ERR_OCI_ARG_INVALID QMC_ERR_CODE(0x12)
#define QMC_ERR_RTP_SPAWN_FAILED QMC_ERR_CODE(0x13)
#define QMC_ERR_RUNTIME_CONFIG_LOAD QMC_ERR_CODE(0x14)
#define QMC_ERR_MOUNT_FAILED QMC_ERR_CODE(0x15)
#define QMC_ERR_UNMOUNT_FAILED QMC_ERR_CODE(0x16)
#define QMC_ERR_CONTAINER_EXISTS QMC_ERR_CODE(0x17)
#define QMC_ERR_BUNDLE_IN_USE QMC_ERR_CODE(0x18)
#define QMC_ERR_NS_CREATE_FAILED QMC_ERR_CODE(0x19)
#define QMC_ERR_ROOTFS_CREATE_FAILED QMC_ERR_CODE(0x1a)
#define QMC_ERR_ADDITIONAL_MOUNT_FAILED QMC_ERR_CODE(0x1b)
#define QMC_ERR_INVALID_FORMAT_OPTION QMC_ERR_CODE(0x1e)
#define QMC_ERR_DAEMON_NOT_RUNNING QMC_ERR_CODE(0x1f)

/* Plain numbers the runtime sets itself, beside the module's codes. */
#define QMC_E2BIG 7 /* an answer longer than a reply may carry */
#define QMC_ENOMEM 12
#define QMC_EBUSY 16 /* container in use */
#define QMC_ENODEV 19 /* container does not exist */
#define QMC_EINVAL 22
/* QMC_ENAMETOOLONG (26), QMC_ENOTSUP (35) and QMC_EBADMSG (77) come from qmcRuntimeTypes.h. */

#endif /* QMC_RUNTIME_H */
