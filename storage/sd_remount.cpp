/*
 * Probes /dev for the card's node, partition nodes before the whole-card node, and remounts what
 * it finds at /mnt/mmc; the node is looked up again on each call.
 */
#include "storage/sd_remount.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

int access_mmcblkx(int index) {
  char node[32];
  for (int n = 10; n >= 0; --n) {
    std::snprintf(node, sizeof node, "/dev/mmcblk%dp%d", index, n);
    if (platform::access(node, F_OK) == 0) return n;
  }
  return -1;
}

bool sd_card_device(std::string* device) {
  char node[32];
  for (int i = 0; i <= 9; ++i) {
    const int part = access_mmcblkx(i);
    if (part >= 0) {
      std::snprintf(node, sizeof node, "/dev/mmcblk%dp%d", i, part);
      if (device != nullptr) *device = node;
      return true;
    }
    // Reached only when card i has no partition node, so mmcblk0p1 wins over mmcblk0 when both
    // exist.
    std::snprintf(node, sizeof node, "/dev/mmcblk%d", i);
    if (platform::access(node, F_OK) == 0) {
      if (device != nullptr) *device = node;
      return true;
    }
  }
  return false;
}

int SD_card_remount() {
  std::string device;
  if (!sd_card_device(&device)) {
    std::printf("[%s:%d] NOT FOUND DEV MMCBLK NODE....\n", __func__, __LINE__);
    std::fflush(stdout);
    return -1;
  }
  if (platform::remount(device.c_str(), "/mnt/mmc", "vfat", kSdRemountFlags) == 0) return 0;
  // errno is saved first because printf may overwrite it.
  const int err = errno;
  std::printf("[%s:%d] REMOUNT FAILED...[ERRNO:%d]\n", __func__, __LINE__, err);
  std::fflush(stdout);
  // Callers take 0 as success, so a failure with errno 0 becomes -1.
  return err != 0 ? err : -1;
}
