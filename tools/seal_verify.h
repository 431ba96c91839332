// Checking the camera's seals on a PC (dashcam-verify, dashcam-export
// --verify): each recording against its seal, and the chain of seals for
// recordings that are missing from it.
//
// Trusted keys are the card's own (Torvanix/System/seal_ID.pub, every key the
// camera had) and those given with --key. A seal made with any other key is
// "sealed by another device", whatever it says. Everything read is bounded:
// a seal is one fixed size, a key file at most 1 KiB, the media is hashed in
// 1 MiB reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/seal_format.h"
#include "tools/export_card.h"

enum class SealVerdictKind {
  Unaltered,    // every file as the camera wrote it
  Altered,      // a file (or the seal) differs, is missing or was added
  Unsealed,     // no seal
  OtherDevice,  // a seal made with a key that is not the card's camera's
  Unconfirmed,  // unaltered, but no key of the camera to compare the seal's with
};
const char* seal_verdict_word(SealVerdictKind k);  // "unaltered", "ALTERED", ...

struct RecordingVerdict {
  RecordingFiles files;
  SealVerdictKind kind = SealVerdictKind::Unsealed;
  bool has_seal = false;  // a readable seal with a valid signature
  SealRecord seal;
  SealHash seal_hash{};               // of the seal file's bytes
  std::vector<std::string> changed;  // names of the files that differ ("X.mp4 changed", "X.gps missing")
  std::string detail;                // one line for a person
};

enum class ChainEventKind {
  ChainStart,      // the first seal of a key or of a new chain record (factory reset, new NAND)
  Boot,            // the camera started again between two recordings
  DeletedOldest,   // recordings before the oldest kept of their category: oldest first (camera or PC)
  DeletedByCamera, // a recording the camera removed, as its note says
  NotSealed,       // a recording the camera could not seal, as its note says
  Removed,         // missing from the middle of what is kept: removed by someone
  LinkBroken,      // a seal does not follow the one its number says it follows
  Duplicate,       // two different seals with one number
  NoHead,          // no chain head to tell what came after the newest kept seal
};

struct ChainEvent {
  ChainEventKind kind;
  // The recording it stands after in time (index into VerifyResult::recordings),
  // -1 before the first.
  int after = -1;
  std::uint64_t count = 0;          // recordings concerned
  std::vector<std::uint64_t> seqs;  // their sequence numbers, where known
  std::string text;                 // for a person
  bool alarm() const { return kind == ChainEventKind::Removed || kind == ChainEventKind::LinkBroken ||
                              kind == ChainEventKind::Duplicate; }
};

struct VerifyOptions {
  std::vector<std::string> key_files;  // --key
  // Called before each recording is checked (i of n), for progress.
  std::function<void(std::size_t i, std::size_t n, const std::string& name)> progress;
};

struct VerifyResult {
  std::string folder;
  std::vector<std::string> trusted_ids;  // device ids of the keys trusted
  std::vector<RecordingVerdict> recordings;  // in time (name) order
  std::vector<ChainEvent> events;            // in time order
  int unaltered = 0, altered = 0, unsealed = 0, other_device = 0, unconfirmed = 0, removals = 0;
  // 0 all sealed by a known key, unaltered and nothing removed; 2 anything
  // altered, removed or sealed by another device; 3 otherwise unsealed or
  // unconfirmed recordings.
  int status() const;
};

// Checks every recording path names (see find_recordings). False with a
// message when there is nothing to check or a key file cannot be read.
bool verify_recordings(const std::string& path, const VerifyOptions& opt, VerifyResult* out, std::string* error);

// The person's table: one line per recording with its verdict, the chain's
// events between them, and a summary.
std::string verify_table(const VerifyResult& r);

// Reads a seal file (bounded); false with a reason.
bool read_seal_file(const std::string& path, std::uint8_t raw[SEAL_SIZE], std::string* why);
