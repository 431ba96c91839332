// The seal of a recording: what the recorder writes beside each recording it
// closes (NAME.seal), and what the PC tools check it against.
//
// A seal holds the SHA-256 of every file of the recording as it was written
// (the MP4 in two parts: its header, which the close patches, and the rest),
// the recording's times, its place in the camera's chain of seals (chain id,
// sequence number, the previous seal's number and hash, how many recordings
// of each category the chain had reserved up to it, the boot number), notes
// about recordings the camera itself removed or could not seal, the camera's
// public key and an Ed25519 signature over all of it. docs/design.md gives
// the layout byte by byte.
//
// Everything here is plain data and bounded parsing: the PC tools read seals
// from anyone's card.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sodium.h>

inline constexpr std::size_t SEAL_SIZE = 832;
inline constexpr std::size_t SEAL_SIGNED_SIZE = 768;  // bytes the signature covers
inline constexpr const char* SEAL_EXT = ".seal";
inline constexpr std::uint16_t SEAL_VERSION = 1;
inline constexpr int SEAL_FILES = 3;  // mp4, 3gf, gps
inline constexpr int SEAL_NOTES_MAX = 8;
// The MP4 header the writer puts at offset 0 is at most this long.
inline constexpr std::uint32_t SEAL_HEAD_MAX = 512;

using SealHash = std::array<std::uint8_t, 32>;
using SealPublicKey = std::array<std::uint8_t, 32>;

// Flags of a seal.
inline constexpr std::uint16_t SEAL_AFTER_POWER_CUT = 0x0001;  // sealed at a later start, from the card
inline constexpr std::uint16_t SEAL_FIRST_OF_CHAIN = 0x0002;   // new key, or the chain record was lost
inline constexpr std::uint16_t SEAL_READ_BACK = 0x0004;        // hashed by reading the files back
inline constexpr std::uint16_t SEAL_NOTES_LOST = 0x0008;       // the camera had more notes than it could keep
inline constexpr std::uint16_t SEAL_COMPLETED = 0x0010;        // its index was written at the next start

// Why a note names a recording that is no longer on the card (or never got
// its seal). Each note is about a recording the camera itself dealt with.
enum class SealNoteReason : std::uint8_t {
  DeletedForSpace = 1,     // deleted to make room, out of the oldest-first order
  CoveredByEvent = 2,      // removed: the event recording after it holds all of its time
  CutNotCompleted = 3,     // cut by a power loss; gone or unreadable at the next start
  SealNotWritten = 4,      // its seal could not be written
};
const char* seal_note_reason_text(SealNoteReason r);

// Index of a file in SealRecord::files.
enum SealFileIndex : int { SEAL_MP4 = 0, SEAL_3GF = 1, SEAL_GPS = 2 };
const char* seal_file_ext(int index);  // "mp4", "3gf", "gps"

struct SealFileEntry {
  bool present = false;         // the recording has this file
  std::uint32_t head_len = 0;   // bytes [0, head_len) hashed apart (the MP4 header)
  std::uint64_t size = 0;
  SealHash head_hash{};         // SHA-256 of bytes [0, head_len)
  SealHash body_hash{};         // SHA-256 of bytes [head_len, size)
};

struct SealNote {
  std::uint64_t seq = 0;
  char category = 0;  // 'E', 'P', 'N' or 'M'
  SealNoteReason reason = SealNoteReason::DeletedForSpace;
  char name[24] = {};  // base name of the recording, NUL-padded
};

// Categories as card space management counts them.
enum SealCategory : int { SEAL_CAT_EVENT = 0, SEAL_CAT_PARKING = 1, SEAL_CAT_NORMAL = 2 };
// The counting category of a recording's letter: E event, P parking, others normal.
int seal_category_of(char letter);

struct SealRecord {
  std::uint16_t version = SEAL_VERSION;
  std::uint16_t flags = 0;
  std::uint32_t boot = 0;
  std::uint64_t chain_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t prev_seq = 0;
  SealHash prev_hash{};
  std::uint64_t counts[3] = {};  // recordings of each category reserved up to this one, itself included
  char category = 0;             // the file name's letter
  char name[24] = {};            // base name, NUL-padded
  std::uint64_t start_ms = 0;    // first video frame, ms since 1970 UTC
  std::uint64_t end_ms = 0;      // last sample
  std::uint64_t sealed_ms = 0;   // the camera's clock at sealing
  // For each category, the highest number within it of a recording the
  // camera has deleted in its oldest-first order (0: none yet).
  std::uint64_t deleted_upto[3] = {};
  SealFileEntry files[SEAL_FILES];
  std::uint8_t note_count = 0;
  SealNote notes[SEAL_NOTES_MAX];
  SealPublicKey public_key{};
  std::array<std::uint8_t, 64> signature{};

  std::string name_text() const;  // the base name as a string
  // This recording's own number within its category.
  std::uint64_t category_seq() const { return counts[seal_category_of(category)]; }
};

// The chain head: what the camera had numbered when it last wrote to the
// card (System/seal_head), signed like a seal, so that recordings removed
// after the newest kept seal show too.
inline constexpr std::size_t SEAL_HEAD_SIZE = 240;
inline constexpr std::size_t SEAL_HEAD_SIGNED = 176;
inline constexpr const char* SEAL_HEAD_PATH = "/mnt/mmc/Torvanix/System/seal_head";
inline constexpr int SEAL_HEAD_OPEN_MAX = 4;
struct SealHead {
  std::uint32_t boot = 0;
  std::uint64_t chain_id = 0;
  std::uint64_t numbered = 0;      // the highest sequence number handed out
  std::uint64_t counts[3] = {};    // recordings of each category numbered
  std::uint64_t deleted_upto[3] = {};
  std::uint8_t open_count = 0;     // numbered and not sealed yet
  std::uint64_t open[SEAL_HEAD_OPEN_MAX] = {};
  char open_category[SEAL_HEAD_OPEN_MAX] = {};
  std::uint64_t written_ms = 0;
  SealPublicKey public_key{};
  std::array<std::uint8_t, 64> signature{};
};
void seal_head_encode(const SealHead& h, std::uint8_t out[SEAL_HEAD_SIZE]);
bool seal_head_decode(const std::uint8_t* in, std::size_t n, SealHead* h);
bool seal_head_sign(std::uint8_t out[SEAL_HEAD_SIZE], const std::uint8_t secret_key[crypto_sign_SECRETKEYBYTES]);
bool seal_head_signature_valid(const std::uint8_t raw[SEAL_HEAD_SIZE]);

// libsodium must be set up once before its first use; safe from any thread.
// False when it cannot be (then nothing can be sealed or checked).
bool seal_crypto_init();

// The bytes of a seal (signature as held in r).
void seal_encode(const SealRecord& r, std::uint8_t out[SEAL_SIZE]);
// Reads a seal's bytes; false with a reason for anything that is not a seal
// of a known version (the signature is not checked here).
bool seal_decode(const std::uint8_t* in, std::size_t n, SealRecord* r, std::string* why);
// Signs the bytes (the signature field of out is filled in).
bool seal_sign(std::uint8_t out[SEAL_SIZE], const std::uint8_t secret_key[crypto_sign_SECRETKEYBYTES]);
// Whether the signature fits the bytes and the public key they hold.
bool seal_signature_valid(const std::uint8_t raw[SEAL_SIZE]);
// The seal's own hash, which the next seal of the chain carries.
SealHash seal_hash_of(const std::uint8_t raw[SEAL_SIZE]);

// A short name of a public key: the first 4 bytes of its SHA-256 in hex
// ("3fa2c901"), as the card's key file and the tools show it.
std::string seal_device_id(const SealPublicKey& pk);
std::string seal_hex(const std::uint8_t* p, std::size_t n);
bool seal_unhex(const std::string& text, std::uint8_t* out, std::size_t n);

// The card's public key file (System/seal_ID.pub): a few lines of text.
std::string seal_key_file_text(const SealPublicKey& pk);
// Parses such a file; false for anything else.
bool seal_parse_key_file(const std::string& text, SealPublicKey* pk);
inline constexpr std::size_t SEAL_KEY_FILE_MAX = 1024;

// Follows the bytes written to one file, in the order the writer puts them
// there, so that the hash is there at close without reading the file again.
// With a head, the first write at offset 0 is kept aside (at most
// SEAL_HEAD_MAX bytes): later writes into it (the MP4's mdat size) change the
// kept copy, which is hashed at the end. Any write the stream cannot follow
// (a gap, a rewrite of hashed bytes, a cut that failed) makes it lost: the
// file must then be hashed by reading it back.
class SealStream {
 public:
  explicit SealStream(bool with_head = false) : with_head_(with_head) { reset(); }
  void reset();
  void written(std::uint64_t offset, const void* data, std::size_t n);
  void written(std::uint64_t offset, const struct iovec* iov, int iovcnt);
  // Appended at the current end (a file written with write(2)).
  void appended(const void* data, std::size_t n) { written(end_, data, n); }
  // The file was cut to length (ok: the cut went through).
  void truncated(std::uint64_t length, bool ok);
  void lose() { lost_ = true; }
  bool lost() const { return lost_; }
  std::uint64_t end() const { return end_; }
  // The entry for the seal; false when the stream was lost.
  bool finish(SealFileEntry* out);

 private:
  bool with_head_;
  bool lost_ = false;
  std::uint64_t end_ = 0;  // bytes followed so far
  std::uint32_t head_len_ = 0;
  std::uint8_t head_[SEAL_HEAD_MAX] = {};
  crypto_hash_sha256_state body_{};
};

// Hashes a file by reading it: bytes [0, head_len) apart, the rest. between
// is called after every MiB read and ends the reading (false) when it returns
// false. False when the file cannot be read to its end (errno kept).
bool seal_hash_fd(int fd, std::uint32_t head_len, SealFileEntry* out, bool (*between)(void*) = nullptr,
                  void* ctx = nullptr);
// The length of an MP4 header as the recorder writes it (ftyp, free and the
// mdat box header), read from its first boxes; 0 when the file does not begin
// that way.
std::uint32_t seal_mp4_head_len(int fd);
