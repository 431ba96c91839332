// Sealing the recordings on the camera: the device key and the chain of
// seals kept on the NAND, a seal written beside every recording it closes,
// notes about the recordings the camera itself removes out of their order,
// and the seals of recordings a power loss cut off, made at the next start.
//
// The device key (Ed25519) is made at the first start and kept on the NAND
// (/mnt/nand/System/seal_key, mode 0600, never anywhere else); its public
// half goes to the card as System/seal_ID.pub for the PC tools. The chain
// record beside it (seal_chain) holds the chain id, the boot number, the
// sequence numbers handed out, the last seal's hash, the recordings open now
// (their numbers are handed out when they open, so that a recording cut by a
// power loss keeps its place) and the notes still to be carried by a seal.
//
// Sealing never stops a recording: a key that cannot be made, a chain record
// that cannot be written or a seal that cannot be put on the card is logged
// once and the camera records on, unsealed where it must.
//
// Threads: the recording thread opens and closes (and follows the bytes it
// writes through the streams attached to the recording state); card space
// management notes deletions; the completion thread seals the recordings a
// power loss cut. One lock guards the chain; no card or NAND access is made
// while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/bb_ff.h"
#include "storage/seal_format.h"

inline constexpr const char* SEAL_KEY_PATH = "/mnt/nand/System/seal_key";
inline constexpr const char* SEAL_CHAIN_PATH = "/mnt/nand/System/seal_chain";

// At start (recording mode only): the key, the chain record (its boot number
// grows by one) and the card's public key file. With enabled false nothing is
// sealed this run. True when sealing is on.
bool seal_start(bool enabled);
bool seal_on();
// The device id of the key in use, "" when sealing is off.
std::string seal_device_id_in_use();

// A recording's files are open (file_date names them): its numbers are handed
// out and the streams that follow its bytes are attached to ff.
void seal_recording_opened(BBFileFormat* ff);
// At the close of the recording ff holds, after its index and the side
// files' last bytes are written and before any of its files is closed: the
// files are put on the card (fdatasync), the seal is written beside them and
// put on the card too. The streams are detached.
void seal_recording_closed(BBFileFormat* ff);
// Whether the recording named by file_date (path without extension) got its
// seal this run: the list then takes the seal with it.
bool seal_written_for(const char* file_date);

// Before the camera deletes any file of a recording, its seal goes first, so
// that no seal ever vouches for files that are gone. path is any file of the
// recording (listed path). With note, the seal is read first and the
// recording noted (critical: a deletion out of the oldest-first order of its
// category). True when no seal is left (none was there, or it is deleted).
bool seal_delete_for(const char* path, bool note, SealNoteReason reason);
// Notes made since are put on the NAND now (after a deletion pass).
void seal_save();

// The completion thread, once it has completed what it could: every
// recording a power loss left without its seal (open at the cut) is sealed
// now from what is on the card, hashed in paced reads (between is asked
// after every MiB; false stops it). completed names the base names (path
// without extension) whose index the completion wrote. How many were sealed.
int seal_after_power_cut(BBFileFormat* ff, const std::function<bool(const std::string& base)>& completed,
                         bool (*between)(void*), void* ctx);

// Tests: forget everything in memory (the files stay).
void seal_reset_for_tests();
// Tests: the state as it is now.
struct SealChainView {
  std::uint64_t chain_id = 0;
  std::uint32_t boot = 0;
  std::uint64_t next_seq = 0, last_seq = 0;
  int open = 0, notes = 0;
};
SealChainView seal_chain_view();
