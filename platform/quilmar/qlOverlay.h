/* qlOverlay.h - overlay devices inside the layer (not part of the public interface). */
#ifndef QL_OVERLAY_H
#define QL_OVERLAY_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

/* True for "/overlay" and paths below it. */
bool qlIsOverlayPath(const char *path);
/* The host path of a target path: "/overlay" paths lie under the overlay root, others are unchanged. */
std::string qlHostPath(const char *path);
/* qlOpen for those paths. */
int qlOverlayOpen(const char *path, int flags, mode_t mode);
/* Whether device mounts try the new mount API's "lowerdir+" first (the default; cleared by itself on
 * kernels that refuse it). false makes every mount take the classic form, as on those kernels. */
void qlOverlayUseLowerPlus(bool use);
/* Forgets a device descriptor (before it is closed). */
void qlOverlayForget(int fd);
/* The overlay requests on a device descriptor; false when fd is not a device. */
bool qlOverlayRequest(int fd, unsigned long request, intptr_t arg, int *result);

#endif /* QL_OVERLAY_H */
