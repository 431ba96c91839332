// Remounting the card read-write after the kernel turned it read-only.
//
// The card is mounted at "/mnt/mmc" (vfat); its device node is
// "/dev/mmcblk<i>p<n>" for a partition or "/dev/mmcblk<i>" for a card without
// a partition table, i in 0..9, n in 0..10. The messages here go to standard
// output only; callers log to the NAND log and decide what a failure means.
#pragma once

#include <string>

// Mount flags of the remount: the traditional mount magic number in the upper
// 16 bits with MS_REMOUNT; read-write, no other options.
inline constexpr unsigned long kSdRemountFlags = 0xC0ED0020UL;

// The highest partition number n (tried from 10 down to 0) for which
// "/dev/mmcblk<index>p<n>" exists, or -1 when the card has no partition node.
int access_mmcblkx(int index);

// The device node the remount mounts: the first card number that has a
// partition node (its highest partition) or a whole-card node. False when
// there is no card node at all.
bool sd_card_device(std::string* device);

// 0 when the card was remounted; -1 when no card node exists; otherwise the
// errno of the failed mount (positive). Callers test for 0 only.
int SD_card_remount();
