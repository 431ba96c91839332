/*
 * Turns seals and chain heads into fixed-size byte blocks and back, signs and checks those blocks
 * with Ed25519 through libsodium, and hashes recording files as a separate head and body. On the
 * way out a record is encoded with its public key, signed in place, and a seal is then hashed as a
 * whole. On the way in the raw bytes are decoded for form and, in a separate call, checked against
 * their signature. A file entry comes either from SealStream, which follows writes as they happen,
 * or from seal_hash_fd, which reads the file afterwards; both give the same entry when the bytes
 * and the head length agree.
 */
#include "storage/seal_format.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/big_endian.h"

namespace {

// Eight bytes without a closing NUL, so it is copied and compared by length and not as a string.
// The line ending inside it makes a copy with converted line ends fail the comparison.
constexpr char kMagic[8] = {'D', 'C', 'S', 'E', 'A', 'L', '\r', '\n'};

// Offsets of the layout (docs/design.md, "The seal").
constexpr std::size_t kFilesAt = 168;
// One entry: present flag 1, extension 3, head length 4, size 8 and two SHA-256 hashes of 32,
// which makes 80 bytes.
constexpr std::size_t kFileSize = 80;
constexpr std::size_t kNoteCountAt = kFilesAt + SEAL_FILES * kFileSize;  // 408
constexpr std::size_t kNotesAt = kNoteCountAt + 8;                        // 416
constexpr std::size_t kNoteSize = 40;
constexpr std::size_t kKeyAt = kNotesAt + SEAL_NOTES_MAX * kNoteSize;     // 736
// The public key fills the last 32 signed bytes and the 64-byte signature follows it. A change to
// the number of files or notes, or to an entry size, moves kKeyAt and stops the build here.
static_assert(kKeyAt == SEAL_SIGNED_SIZE - 32);
static_assert(kKeyAt + 32 + 64 == SEAL_SIZE);

using be::put16;
using be::put32;
using be::put64;
using be::get16;
using be::get32;
using be::get64;

// A NUL-padded text field: only printable ASCII, at least one NUL at the end.
bool text_ok(const char* s, std::size_t n) {
  std::size_t len = ::strnlen(s, n);
  // No NUL within n bytes: the longest text a 23-byte field can hold is 22 characters.
  if (len == n) return false;
  for (std::size_t i = 0; i < len; ++i) {
    // Space is refused too, and both slashes, so a decoded name cannot carry a directory part.
    // Bytes from 0x80 up fail whether char is signed (below 0x21) or unsigned (above 0x7e).
    if (s[i] < 0x21 || s[i] > 0x7e || s[i] == '/' || s[i] == '\\') return false;
  }
  // Bytes after the first NUL must be zero as well, so that a name has just one valid encoding.
  for (std::size_t i = len; i < n; ++i) {
    if (s[i] != '\0') return false;
  }
  return true;
}

bool letter_ok(char c) { return c == 'N' || c == 'P' || c == 'M' || c == 'E'; }

}  // namespace

// The last return is reached for a value outside the enum. seal_decode accepts only the bytes 1 to
// 4 as reasons, so a further reason also needs that range widened.
const char* seal_note_reason_text(SealNoteReason r) {
  switch (r) {
    case SealNoteReason::DeletedForSpace: return "deleted by the camera to make room";
    case SealNoteReason::CoveredByEvent: return "removed by the camera: the event recording after it holds its time";
    case SealNoteReason::CutNotCompleted: return "cut by a power loss and not found whole at the next start";
    case SealNoteReason::SealNotWritten: return "its seal could not be written";
  }
  return "noted by the camera";
}

// Each extension must stay three characters long: seal_encode copies exactly three bytes of it and
// seal_decode compares three. The order fixes which slot of the file table belongs to which file.
const char* seal_file_ext(int index) {
  static constexpr const char* kExt[SEAL_FILES] = {"mp4", "3gf", "gps"};
  return index >= 0 && index < SEAL_FILES ? kExt[index] : "";
}

// Every letter other than E and P, M included, counts in the normal category.
int seal_category_of(char letter) {
  if (letter == 'E') return SEAL_CAT_EVENT;
  if (letter == 'P') return SEAL_CAT_PARKING;
  return SEAL_CAT_NORMAL;
}

std::string SealRecord::name_text() const { return std::string(name, ::strnlen(name, sizeof name)); }

// sodium_init gives 0 on the first success, 1 when the library was already set up and -1 on
// failure. The result is kept, so a failure holds until the process ends.
bool seal_crypto_init() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  return ok;
}

// The buffer is cleared first, so unused note slots and padding are zero and equal records give
// equal bytes. Numbers are written big-endian at fixed offsets, and seal_decode must read the same
// ones.
void seal_encode(const SealRecord& r, std::uint8_t out[SEAL_SIZE]) {
  std::memset(out, 0, SEAL_SIZE);
  std::memcpy(out, kMagic, 8);
  put16(out + 8, r.version);
  put16(out + 10, r.flags);
  put32(out + 12, r.boot);
  put64(out + 16, r.chain_id);
  put64(out + 24, r.seq);
  put64(out + 32, r.prev_seq);
  std::memcpy(out + 40, r.prev_hash.data(), 32);
  for (int c = 0; c < 3; ++c) put64(out + 72 + 8 * c, r.counts[c]);
  out[96] = static_cast<std::uint8_t>(r.category);
  std::memcpy(out + 97, r.name, 23);
  // The name's 23 bytes cover offsets 97 to 119, so this overwrites its last byte and guarantees
  // the closing NUL that text_ok asks for.
  out[119] = 0;
  put64(out + 120, r.start_ms);
  put64(out + 128, r.end_ms);
  put64(out + 136, r.sealed_ms);
  for (int c = 0; c < 3; ++c) put64(out + 144 + 8 * c, r.deleted_upto[c]);
  for (int i = 0; i < SEAL_FILES; ++i) {
    std::uint8_t* f = out + kFilesAt + i * kFileSize;
    const SealFileEntry& e = r.files[i];
    f[0] = e.present ? 1 : 0;
    std::memcpy(f + 1, seal_file_ext(i), 3);
    put32(f + 4, e.head_len);
    put64(f + 8, e.size);
    std::memcpy(f + 16, e.head_hash.data(), 32);
    std::memcpy(f + 48, e.body_hash.data(), 32);
  }
  // Notes beyond SEAL_NOTES_MAX are left out, and the count byte tells how many were really
  // written; more would run into the public key.
  const int notes = r.note_count < SEAL_NOTES_MAX ? r.note_count : SEAL_NOTES_MAX;
  out[kNoteCountAt] = static_cast<std::uint8_t>(notes);
  for (int i = 0; i < notes; ++i) {
    std::uint8_t* n = out + kNotesAt + i * kNoteSize;
    put64(n, r.notes[i].seq);
    n[8] = static_cast<std::uint8_t>(r.notes[i].category);
    n[9] = static_cast<std::uint8_t>(r.notes[i].reason);
    std::memcpy(n + 16, r.notes[i].name, 23);
  }
  // The key lies inside the signed part, so it has to be in the buffer before seal_sign runs. The
  // signature copied after it is replaced by seal_sign.
  std::memcpy(out + kKeyAt, r.public_key.data(), 32);
  std::memcpy(out + SEAL_SIGNED_SIZE, r.signature.data(), 64);
}

// Checks size, mark, version and field ranges, but not the signature, which seal_signature_valid
// checks on the raw bytes. The record is built in a local and copied at the end: on failure *r is
// untouched and why, if given, holds the reason.
bool seal_decode(const std::uint8_t* in, std::size_t n, SealRecord* r, std::string* why) {
  auto fail = [&](const char* what) {
    if (why != nullptr) *why = what;
    return false;
  };
  if (n != SEAL_SIZE) return fail("not a seal: wrong size");
  if (std::memcmp(in, kMagic, 8) != 0) return fail("not a seal: no seal mark");
  SealRecord s;
  s.version = get16(in + 8);
  if (s.version != SEAL_VERSION) return fail("a seal of an unknown version");
  s.flags = get16(in + 10);
  s.boot = get32(in + 12);
  s.chain_id = get64(in + 16);
  s.seq = get64(in + 24);
  s.prev_seq = get64(in + 32);
  std::memcpy(s.prev_hash.data(), in + 40, 32);
  for (int c = 0; c < 3; ++c) s.counts[c] = get64(in + 72 + 8 * c);
  s.category = static_cast<char>(in[96]);
  std::memcpy(s.name, in + 97, 23);
  if (in[119] != 0 || !letter_ok(s.category) || !text_ok(s.name, 23)) return fail("a damaged seal: its name");
  // Sequence numbers start at 1, so zero marks a damaged record.
  if (s.seq == 0 || s.category_seq() == 0) return fail("a damaged seal: its numbers");
  s.start_ms = get64(in + 120);
  s.end_ms = get64(in + 128);
  s.sealed_ms = get64(in + 136);
  for (int c = 0; c < 3; ++c) s.deleted_upto[c] = get64(in + 144 + 8 * c);
  for (int i = 0; i < SEAL_FILES; ++i) {
    const std::uint8_t* f = in + kFilesAt + i * kFileSize;
    if (f[0] > 1 || std::memcmp(f + 1, seal_file_ext(i), 3) != 0) return fail("a damaged seal: its file table");
    SealFileEntry& e = s.files[i];
    e.present = f[0] == 1;
    e.head_len = get32(f + 4);
    e.size = get64(f + 8);
    // The head is part of the file, so its length can never exceed the size.
    if (e.head_len > SEAL_HEAD_MAX || e.head_len > e.size) return fail("a damaged seal: its file table");
    std::memcpy(e.head_hash.data(), f + 16, 32);
    std::memcpy(e.body_hash.data(), f + 48, 32);
  }
  s.note_count = in[kNoteCountAt];
  // The count is checked before the loop because it decides how far s.notes is filled; a byte can
  // say up to 255.
  if (s.note_count > SEAL_NOTES_MAX) return fail("a damaged seal: its notes");
  for (int i = 0; i < s.note_count; ++i) {
    const std::uint8_t* p = in + kNotesAt + i * kNoteSize;
    SealNote& note = s.notes[i];
    note.seq = get64(p);
    note.category = static_cast<char>(p[8]);
    note.reason = static_cast<SealNoteReason>(p[9]);
    std::memcpy(note.name, p + 16, 23);
    if (p[9] < 1 || p[9] > 4 || !letter_ok(note.category) || !text_ok(note.name, 23) || note.seq == 0) {
      return fail("a damaged seal: its notes");
    }
  }
  std::memcpy(s.public_key.data(), in + kKeyAt, 32);
  std::memcpy(s.signature.data(), in + SEAL_SIGNED_SIZE, 64);
  *r = s;
  return true;
}

// Signs the first SEAL_SIGNED_SIZE bytes and writes the signature straight after them. Any later
// change to those bytes makes it invalid, so encode everything first.
bool seal_sign(std::uint8_t out[SEAL_SIZE], const std::uint8_t secret_key[crypto_sign_SECRETKEYBYTES]) {
  if (!seal_crypto_init()) return false;
  return crypto_sign_detached(out + SEAL_SIGNED_SIZE, nullptr, out, SEAL_SIGNED_SIZE, secret_key) == 0;
}

// Verifies with the key the seal itself carries. True means that the bytes match that key; it does
// not say whose key it is.
bool seal_signature_valid(const std::uint8_t raw[SEAL_SIZE]) {
  if (!seal_crypto_init()) return false;
  return crypto_sign_verify_detached(raw + SEAL_SIGNED_SIZE, raw, SEAL_SIGNED_SIZE, raw + kKeyAt) == 0;
}

// Covers the signature too, so take it only after signing.
SealHash seal_hash_of(const std::uint8_t raw[SEAL_SIZE]) {
  SealHash h{};
  crypto_hash_sha256(h.data(), raw, SEAL_SIZE);
  return h;
}

std::string seal_hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Needs exactly 2 * n digits of either case: "3f" gives 3 << 4 | 15 = 63. On a bad digit out may
// already be partly filled.
bool seal_unhex(const std::string& text, std::uint8_t* out, std::size_t n) {
  if (text.size() != 2 * n) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The first 4 bytes of the key's SHA-256, which gives 8 hex digits.
std::string seal_device_id(const SealPublicKey& pk) {
  SealHash h{};
  crypto_hash_sha256(h.data(), pk.data(), pk.size());
  return seal_hex(h.data(), 4);
}

std::string seal_key_file_text(const SealPublicKey& pk) {
  return "dashcam seal key\ndevice " + seal_device_id(pk) + "\ned25519 " + seal_hex(pk.data(), pk.size()) + "\n";
}

// The device line is not compared with the key. *pk is set only once all digits have been read.
bool seal_parse_key_file(const std::string& text, SealPublicKey* pk) {
  if (text.size() > SEAL_KEY_FILE_MAX || text.rfind("dashcam seal key\n", 0) != 0) return false;
  const std::size_t at = text.find("\ned25519 ");
  if (at == std::string::npos) return false;
  // Skips the 9 characters of the search text: newline, "ed25519" and the space.
  const std::size_t from = at + 9;
  const std::size_t end = text.find_first_of("\r\n", from);
  SealPublicKey k{};
  if (!seal_unhex(text.substr(from, end == std::string::npos ? std::string::npos : end - from), k.data(), k.size())) {
    return false;
  }
  *pk = k;
  return true;
}

// --- SealStream --------------------------------------------------------------

void SealStream::reset() {
  // Also clears lost_, so a stream that lost track can be followed again from an empty file.
  lost_ = false;
  end_ = 0;
  head_len_ = 0;
  std::memset(head_, 0, sizeof head_);
  crypto_hash_sha256_init(&body_);
}

// Takes three kinds of write: the first header, a patch inside it, and an append at end_. With a
// 64-byte header, 1000 bytes at offset 64 go to the body hash and end_ becomes 1064; 4 bytes at
// offset 40 then change head_ only; a write at 2000 sets lost_.
void SealStream::written(std::uint64_t offset, const void* data, std::size_t n) {
  if (lost_ || n == 0) return;
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (with_head_ && end_ == 0 && offset == 0) {
    // The header: its first write, kept for the patches the close makes.
    if (n > SEAL_HEAD_MAX) {
      // A header that does not fit head_ cannot be kept for patching, so the stream gives up on
      // this file.
      lost_ = true;
      return;
    }
    std::memcpy(head_, p, n);
    head_len_ = static_cast<std::uint32_t>(n);
    end_ = n;
    return;
  }
  // A patch must lie wholly inside the header. One that crosses its end falls through to the check
  // below and loses the stream.
  if (offset + n <= head_len_) {
    std::memcpy(head_ + offset, p, n);
    return;
  }
  // The body hash takes bytes in file order and cannot take any back, so a gap or a rewrite of
  // body bytes ends the following.
  if (offset != end_) {
    lost_ = true;
    return;
  }
  crypto_hash_sha256_update(&body_, p, n);
  end_ += n;
}

// Treats the pieces as consecutive writes. If the header comes first as several pieces, only the
// first piece becomes the head and the rest goes to the body hash.
void SealStream::written(std::uint64_t offset, const struct iovec* iov, int iovcnt) {
  for (int i = 0; i < iovcnt; ++i) {
    written(offset, iov[i].iov_base, iov[i].iov_len);
    offset += iov[i].iov_len;
  }
}

// After a failed truncate the length is unknown, so the stream is lost. A cut to 0 starts afresh,
// even for a stream that was lost before.
void SealStream::truncated(std::uint64_t length, bool ok) {
  if (!ok) {
    lost_ = true;
    return;
  }
  if (length == 0) {
    reset();
    return;
  }
  // Only a cut at the end of what was followed keeps the stream true.
  if (length != end_) lost_ = true;
}

// The head is hashed only now, because patches may have changed it since its first write. False
// means that the file has to be hashed another way, and *out is left alone.
bool SealStream::finish(SealFileEntry* out) {
  if (lost_) return false;
  SealFileEntry e;
  e.present = true;
  e.head_len = head_len_;
  e.size = end_;
  crypto_hash_sha256(e.head_hash.data(), head_, head_len_);
  // Finalising uses up a hash state, so it works on a copy and body_ can still take further
  // writes.
  crypto_hash_sha256_state copy = body_;
  crypto_hash_sha256_final(&copy, e.body_hash.data());
  *out = e;
  return true;
}

// Uses pread, so the descriptor's own position does not move. False comes with errno: EINTR when
// between stopped it, EINVAL when the file is shorter than head_len, otherwise the read error.
bool seal_hash_fd(int fd, std::uint32_t head_len, SealFileEntry* out, bool (*between)(void*), void* ctx) {
  if (!seal_crypto_init()) return false;
  std::vector<std::uint8_t> buf(1u << 20);
  SealFileEntry e;
  e.present = true;
  crypto_hash_sha256_state head{}, body{};
  crypto_hash_sha256_init(&head);
  crypto_hash_sha256_init(&body);
  std::uint64_t off = 0;
  for (;;) {
    const ssize_t r = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    std::size_t n = static_cast<std::size_t>(r);
    const std::uint8_t* p = buf.data();
    // Splits a block that crosses the head's end. With head_len 64 and a first read of 1048576
    // bytes, 64 go to the head hash and 1048512 to the body, and off ends at 1048576.
    if (off < head_len) {
      const std::size_t h = static_cast<std::size_t>(std::min<std::uint64_t>(head_len - off, n));
      crypto_hash_sha256_update(&head, p, h);
      p += h;
      n -= h;
      off += h;
    }
    crypto_hash_sha256_update(&body, p, n);
    off += n;
    // Asked after the last block too, so a file read to its end can still be stopped here.
    if (between != nullptr && !between(ctx)) {
      errno = EINTR;
      return false;
    }
  }
  if (off < head_len) {
    errno = EINVAL;
    return false;
  }
  e.head_len = head_len;
  e.size = off;
  crypto_hash_sha256_final(&head, e.head_hash.data());
  crypto_hash_sha256_final(&body, e.body_hash.data());
  *out = e;
  return true;
}

// Finds where the head ends by walking the boxes ftyp, free and mdat, which must stand in this
// order at the start. The head includes mdat's own 8-byte header: ftyp 24 and free 32 give 24 + 32
// + 8 = 64. Returns 0 for another layout or a short read.
std::uint32_t seal_mp4_head_len(int fd) {
  std::uint8_t b[8];
  auto box = [&](std::uint64_t at, std::uint32_t* size, const char* type) {
    if (::pread(fd, b, 8, static_cast<off_t>(at)) != 8) return false;
    *size = get32(b);
    return std::memcmp(b + 4, type, 4) == 0;
  };
  std::uint32_t ftyp = 0, free_size = 0, mdat = 0;
  // A box size counts its own 8-byte header. Sizes 0 and 1 have special meanings in MP4 and are
  // refused with the other small values.
  if (!box(0, &ftyp, "ftyp") || ftyp < 8 || ftyp > SEAL_HEAD_MAX) return 0;
  if (!box(ftyp, &free_size, "free") || free_size < 8 || ftyp + free_size + 8 > SEAL_HEAD_MAX) return 0;
  if (!box(ftyp + free_size, &mdat, "mdat")) return 0;
  return ftyp + free_size + 8;
}

// --- the chain head ------------------------------------------------------------

namespace {
// Differs from the seal's mark and is part of the signed bytes, so neither block passes for the
// other.
constexpr char kHeadMagic[8] = {'D', 'C', 'S', 'H', 'E', 'A', 'D', '\n'};
constexpr std::size_t kHeadKeyAt = SEAL_HEAD_SIGNED - 32;
}  // namespace

void seal_head_encode(const SealHead& h, std::uint8_t out[SEAL_HEAD_SIZE]) {
  std::memset(out, 0, SEAL_HEAD_SIZE);
  std::memcpy(out, kHeadMagic, 8);
  put16(out + 8, SEAL_VERSION);
  // The open numbers have room from offset 80 to 112, where written_ms starts, which is four slots
  // of 8 bytes. The loop below runs to the capped count stored here, not to h.open_count.
  out[10] = h.open_count <= SEAL_HEAD_OPEN_MAX ? h.open_count : SEAL_HEAD_OPEN_MAX;
  put32(out + 12, h.boot);
  put64(out + 16, h.chain_id);
  put64(out + 24, h.numbered);
  for (int c = 0; c < 3; ++c) put64(out + 32 + 8 * c, h.counts[c]);
  for (int c = 0; c < 3; ++c) put64(out + 56 + 8 * c, h.deleted_upto[c]);
  for (int i = 0; i < out[10]; ++i) {
    put64(out + 80 + 8 * i, h.open[i]);
    out[120 + i] = static_cast<std::uint8_t>(h.open_category[i]);
  }
  put64(out + 112, h.written_ms);
  std::memcpy(out + kHeadKeyAt, h.public_key.data(), 32);
  std::memcpy(out + SEAL_HEAD_SIGNED, h.signature.data(), 64);
}

// Checks form only, like seal_decode, and leaves *out untouched on failure. Unused open slots are
// not looked at.
bool seal_head_decode(const std::uint8_t* in, std::size_t n, SealHead* out) {
  if (n != SEAL_HEAD_SIZE || std::memcmp(in, kHeadMagic, 8) != 0 || get16(in + 8) != SEAL_VERSION) return false;
  SealHead h;
  h.open_count = in[10];
  if (h.open_count > SEAL_HEAD_OPEN_MAX) return false;
  h.boot = get32(in + 12);
  h.chain_id = get64(in + 16);
  h.numbered = get64(in + 24);
  for (int c = 0; c < 3; ++c) h.counts[c] = get64(in + 32 + 8 * c);
  for (int c = 0; c < 3; ++c) h.deleted_upto[c] = get64(in + 56 + 8 * c);
  for (int i = 0; i < h.open_count; ++i) {
    h.open[i] = get64(in + 80 + 8 * i);
    h.open_category[i] = static_cast<char>(in[120 + i]);
    if (!letter_ok(h.open_category[i])) return false;
  }
  h.written_ms = get64(in + 112);
  std::memcpy(h.public_key.data(), in + kHeadKeyAt, 32);
  std::memcpy(h.signature.data(), in + SEAL_HEAD_SIGNED, 64);
  *out = h;
  return true;
}

// Call after seal_head_encode, which puts the public key into the signed bytes and would overwrite
// the signature if run again.
bool seal_head_sign(std::uint8_t out[SEAL_HEAD_SIZE], const std::uint8_t secret_key[crypto_sign_SECRETKEYBYTES]) {
  if (!seal_crypto_init()) return false;
  return crypto_sign_detached(out + SEAL_HEAD_SIGNED, nullptr, out, SEAL_HEAD_SIGNED, secret_key) == 0;
}

// Checks against the key inside the block, so the caller must compare that key when it matters
// which device signed.
bool seal_head_signature_valid(const std::uint8_t raw[SEAL_HEAD_SIZE]) {
  if (!seal_crypto_init()) return false;
  return crypto_sign_verify_detached(raw + SEAL_HEAD_SIGNED, raw, SEAL_HEAD_SIGNED, raw + kHeadKeyAt) == 0;
}
