/*
 * Seals each finished recording with a signed record that links to the seal before it, so the
 * recordings form a numbered chain. Opening a recording reserves a number in g_chain and hands the
 * writer its streams; closing it turns the reservation and the files' hashes into a "<base>.seal"
 * file, and commit_locked moves the chain on. A recording that ends without a seal, or is deleted
 * out of order, becomes a note that later seals carry. The chain and the key are shared under
 * g_mutex, while save_now copies them and writes to the NAND and the card outside that lock.
 * seal_start must succeed first, and seal_recording_closed must run before modify_ftime, which
 * asks seal_written_for whether there is a seal to list.
 */
#include "storage/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/big_endian.h"
#include "core/card_folders.h"
#include "core/globals.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "storage/card_error.h"
#include "storage/rec_list.h"

namespace {

// Leads the key file, followed by the 64-byte secret key; a file of another length or with another
// start counts as damaged.
constexpr char kKeyMagic[8] = {'D', 'C', 'S', 'K', 'E', 'Y', '0', '1'};
constexpr char kChainMagic[8] = {'D', 'C', 'C', 'H', 'A', 'I', 'N', '1'};
// Recordings numbered but not yet settled. A fifth one pushes out the oldest, which is then noted
// as not sealed.
constexpr int kOpenMax = 4;
constexpr int kPendingMax = 32;
constexpr const char* kRecordDir = "/mnt/mmc/Torvanix/Record/";

using be::put32;
using be::put64;
using be::get32;
using be::get64;

// A recording whose numbers are handed out and whose seal is not written yet.
struct Reservation {
  // Taken from next_seq at opening and kept even when no seal follows, so a missing number can be
  // explained by a note.
  std::uint64_t seq = 0;
  // The start of the recorder that made the reservation. A value below the chain's current boot
  // marks a recording that an earlier run left open.
  std::uint32_t boot = 0;
  // The chain's totals per category just after this recording was counted in, so the value of its
  // own category is its number within that category.
  std::uint64_t counts[3] = {};
  char category = 0;
  char name[24] = {};
  std::uint64_t start_ms = 0;
};

// Everything that must survive a restart. chain_encode and chain_decode have to change together
// with these fields, and so do the size constants below.
struct Chain {
  std::uint64_t chain_id = 0;
  std::uint32_t boot = 0;
  // Starts at 1, so 0 can stand for "none" in last_seq; chain_decode refuses a record that holds 0
  // here.
  std::uint64_t next_seq = 1;
  std::uint64_t counts[3] = {};
  std::uint64_t last_seq = 0;
  SealHash last_hash{};
  // For each category, the highest category number deleted in the normal oldest-first order. It
  // only rises.
  std::uint64_t deleted_upto[3] = {};
  bool first_pending = true;  // the next seal is the first of this chain
  bool notes_lost = false;
  int open_count = 0;
  // Oldest first: new ones go to the end and drop_open_locked closes gaps by shifting, so open[0]
  // is the one to give up when the table is full.
  Reservation open[kOpenMax];
  int note_count = 0;
  SealNote notes[kPendingMax];
};

constexpr std::size_t kResSize = 8 + 4 + 24 + 1 + 23 + 8;  // 68
constexpr std::size_t kNoteSize = 40;
// The fixed fields take 120 bytes, the reservations 4 * 68 = 272 and the notes 32 * 40 = 1280,
// which makes 1672. With the 32-byte hash behind it the record is 1704 bytes, whatever number of
// slots is in use.
constexpr std::size_t kChainBody = 8 + 8 + 4 + 8 + 24 + 8 + 32 + 24 + 4 + kOpenMax * kResSize + kPendingMax * kNoteSize;
constexpr std::size_t kChainSize = kChainBody + 32;

std::mutex g_mutex;         // the chain and the key below
// Taken after g_mutex has been released, so that a slow NAND or card write does not hold up
// threads that need the chain.
std::mutex g_save_mutex;    // one writer of the chain record at a time
bool g_on = false;
std::uint8_t g_sk[crypto_sign_SECRETKEYBYTES] = {};
SealPublicKey g_pk{};
Chain g_chain;
bool g_dirty = false;
// g_version numbers the snapshots taken (under g_mutex), g_saved_version the newest one written
// (under g_save_mutex). Comparing them keeps a late writer from putting an older chain over a
// newer one.
std::uint64_t g_version = 0, g_saved_version = 0;
bool g_save_failed_logged = false;
bool g_seal_failed_logged = false;
bool g_head_failed_logged = false;
// The recordings being written and the streams that follow their files:
// two, for a file that closes a little after the next one opened.
struct Followed {
  SealStream mp4{true}, g3, gps;
  bool used = false;
  char name[24] = {};
};
Followed g_followed[2];
// The base path of the recording sealed last (modify_ftime lists its seal).
char g_sealed_base[200] = {};

void note_encode(const SealNote& n, std::uint8_t* p) {
  std::memset(p, 0, kNoteSize);
  put64(p, n.seq);
  p[8] = static_cast<std::uint8_t>(n.category);
  p[9] = static_cast<std::uint8_t>(n.reason);
  // 23 characters are kept and the terminator is left out; note_decode puts it back. Bytes 10 to
  // 15 and 39 stay zero.
  std::memcpy(p + 16, n.name, 23);
}

void note_decode(const std::uint8_t* p, SealNote* n) {
  n->seq = get64(p);
  n->category = static_cast<char>(p[8]);
  n->reason = static_cast<SealNoteReason>(p[9]);
  std::memcpy(n->name, p + 16, 23);
  n->name[23] = '\0';
}

void chain_encode(const Chain& c, std::uint8_t out[kChainSize]) {
  // Unused slots and spare bytes are hashed too, so they need a fixed value.
  std::memset(out, 0, kChainSize);
  std::uint8_t* p = out;
  std::memcpy(p, kChainMagic, 8);
  p += 8;
  put64(p, c.chain_id);
  p += 8;
  put32(p, c.boot);
  p += 4;
  put64(p, c.next_seq);
  p += 8;
  for (int i = 0; i < 3; ++i, p += 8) put64(p, c.counts[i]);
  put64(p, c.last_seq);
  p += 8;
  std::memcpy(p, c.last_hash.data(), 32);
  p += 32;
  for (int i = 0; i < 3; ++i, p += 8) put64(p, c.deleted_upto[i]);
  p[0] = c.first_pending ? 1 : 0;
  p[1] = c.notes_lost ? 1 : 0;
  p[2] = static_cast<std::uint8_t>(c.open_count);
  p[3] = static_cast<std::uint8_t>(c.note_count);
  p += 4;
  for (int i = 0; i < kOpenMax; ++i, p += kResSize) {
    // The pointer still advances over an unused slot, which keeps the notes at the same offset for
    // any open_count.
    if (i >= c.open_count) continue;
    const Reservation& r = c.open[i];
    put64(p, r.seq);
    put32(p + 8, r.boot);
    for (int k = 0; k < 3; ++k) put64(p + 12 + 8 * k, r.counts[k]);
    p[36] = static_cast<std::uint8_t>(r.category);
    std::memcpy(p + 37, r.name, 23);
    put64(p + 60, r.start_ms);
  }
  for (int i = 0; i < kPendingMax; ++i, p += kNoteSize) {
    if (i < c.note_count) note_encode(c.notes[i], p);
  }
  // After the loops p stands exactly kChainBody bytes into out, so the hash lands behind the body
  // it covers. A field added without enlarging kChainBody would break this.
  crypto_hash_sha256(p, out, kChainBody);
}

bool chain_decode(const std::uint8_t* in, std::size_t n, Chain* out) {
  // The length is tested first, so that neither the comparison nor the hash reads past a short
  // record.
  if (n != kChainSize || std::memcmp(in, kChainMagic, 8) != 0) return false;
  SealHash check{};
  crypto_hash_sha256(check.data(), in, kChainBody);
  if (std::memcmp(check.data(), in + kChainBody, 32) != 0) return false;
  // Decoded into a local chain, so *out keeps its old content when the record is refused further
  // down.
  Chain c;
  const std::uint8_t* p = in + 8;
  c.chain_id = get64(p);
  p += 8;
  c.boot = get32(p);
  p += 4;
  c.next_seq = get64(p);
  p += 8;
  for (int i = 0; i < 3; ++i, p += 8) c.counts[i] = get64(p);
  c.last_seq = get64(p);
  p += 8;
  std::memcpy(c.last_hash.data(), p, 32);
  p += 32;
  for (int i = 0; i < 3; ++i, p += 8) c.deleted_upto[i] = get64(p);
  c.first_pending = p[0] != 0;
  c.notes_lost = p[1] != 0;
  c.open_count = p[2];
  c.note_count = p[3];
  p += 4;
  // The two counts come from single bytes and can be as high as 255; they must be checked before
  // they are used to index open and notes.
  if (c.open_count > kOpenMax || c.note_count > kPendingMax || c.next_seq == 0) return false;
  for (int i = 0; i < kOpenMax; ++i, p += kResSize) {
    if (i >= c.open_count) continue;
    Reservation& r = c.open[i];
    r.seq = get64(p);
    r.boot = get32(p + 8);
    for (int k = 0; k < 3; ++k) r.counts[k] = get64(p + 12 + 8 * k);
    r.category = static_cast<char>(p[36]);
    std::memcpy(r.name, p + 37, 23);
    r.name[23] = '\0';
    r.start_ms = get64(p + 60);
  }
  for (int i = 0; i < kPendingMax; ++i, p += kNoteSize) {
    if (i < c.note_count) note_decode(p, &c.notes[i]);
  }
  *out = c;
  return true;
}

// Reads a whole small file; false when it cannot be opened or is larger.
bool read_small(const char* logical, std::vector<std::uint8_t>* out, std::size_t max) {
  const int fd = platform::open(logical, O_RDONLY);
  if (fd < 0) return false;
  // One byte more than allowed, so that a file that is too large shows itself: with max 72, a file
  // of 100 bytes gives got = 73 and the result is false. A shorter file is accepted, and the
  // caller has to check the size.
  out->assign(max + 1, 0);
  std::size_t got = 0;
  while (got < out->size()) {
    const ssize_t r = ::read(fd, out->data() + got, out->size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out->resize(got);
  return got <= max;
}

// Writes a NAND file whole: beside it first, on the medium, then renamed over
// it, so that a power cut leaves the old one or the new one. Mode 0600.
bool write_nand_file(const char* logical, const void* data, std::size_t n) {
  char tmp[96];
  std::snprintf(tmp, sizeof tmp, "%s.new", logical);
  // A leftover from an interrupted write would make the O_EXCL open below fail.
  platform::unlink(tmp);
  const int fd = platform::open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  // The mode given to open is reduced by the umask; this sets it exactly.
  bool ok = ::fchmod(fd, 0600) == 0;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (ok && done < n) {
    const ssize_t r = ::write(fd, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(r);
  }
  // The data must be on the medium before the rename, or a power cut could leave the final name on
  // an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || platform::rename(tmp, logical) != 0) {
    platform::unlink(tmp);
    return false;
  }
  return true;
}

void ensure_nand_folder() { platform::mkdir("/mnt/nand/System", 0755); }

// The key: the one on the NAND, or a new one when there is none (first start,
// new NAND, factory reset). False when there is none and none can be kept.
bool load_or_make_key(bool* made) {
  *made = false;
  std::vector<std::uint8_t> raw;
  const int fd = platform::open(SEAL_KEY_PATH, O_RDONLY);
  if (fd >= 0) {
    // Only its owner may read it, whatever it was made with.
    ::fchmod(fd, 0600);
    ::close(fd);
    // A read failure here ends the start without a new key, which would replace a key that may
    // still be good. Only a file that was read and found wrong leads to a new one.
    if (!read_small(SEAL_KEY_PATH, &raw, 8 + crypto_sign_SECRETKEYBYTES)) {
      log_write(LogDest::NAND, "[%s:%d] seal key on the NAND cannot be read: recordings are not sealed\n",
                "seal_start", 1);
      return false;
    }
    if (raw.size() == 8 + crypto_sign_SECRETKEYBYTES && std::memcmp(raw.data(), kKeyMagic, 8) == 0) {
      std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
      // The key holds its seed: the pair made from it again must be the pair kept.
      if (crypto_sign_seed_keypair(pk, sk, raw.data() + 8) == 0 &&
          sodium_memcmp(sk, raw.data() + 8, sizeof sk) == 0) {
        std::memcpy(g_sk, sk, sizeof g_sk);
        std::memcpy(g_pk.data(), pk, 32);
        sodium_memzero(sk, sizeof sk);
        sodium_memzero(raw.data(), raw.size());
        return true;
      }
      sodium_memzero(sk, sizeof sk);
    }
    // The buffer may hold a secret key even when the file was not accepted, so it is wiped before
    // it is freed.
    sodium_memzero(raw.data(), raw.size());
    log_write(LogDest::NAND, "[%s:%d] seal key on the NAND is damaged: a new key is made\n", "seal_start", 2);
  } else if (errno != ENOENT) {
    // ENOENT alone means that there is no key yet. With any other error a key may exist, and it
    // must not be overwritten.
    log_write(LogDest::NAND, "[%s:%d] seal key on the NAND cannot be opened (%d): recordings are not sealed\n",
              "seal_start", 3, errno);
    return false;
  }
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::uint8_t file[8 + crypto_sign_SECRETKEYBYTES];
  std::memcpy(file, kKeyMagic, 8);
  std::memcpy(file + 8, sk, sizeof sk);
  ensure_nand_folder();
  // The key is stored before it is put to use: seals signed with a key that is lost at the next
  // start could not be continued by the same device.
  const bool kept = write_nand_file(SEAL_KEY_PATH, file, sizeof file);
  sodium_memzero(file, sizeof file);
  if (!kept) {
    sodium_memzero(sk, sizeof sk);
    log_write(LogDest::NAND, "[%s:%d] seal key cannot be kept on the NAND: recordings are not sealed\n",
              "seal_start", 4);
    return false;
  }
  std::memcpy(g_sk, sk, sizeof g_sk);
  std::memcpy(g_pk.data(), pk, 32);
  sodium_memzero(sk, sizeof sk);
  *made = true;
  return true;
}

// The chain record for this key; a new chain when there is none or it is
// damaged (its first seal says so).
void load_chain(bool new_key) {
  std::vector<std::uint8_t> raw;
  Chain c;
  // With a new key the stored record is not even read, since its chain belongs to the former key.
  const bool have = !new_key && read_small(SEAL_CHAIN_PATH, &raw, kChainSize) && chain_decode(raw.data(), raw.size(), &c);
  if (!have) {
    if (!new_key && platform::exists(SEAL_CHAIN_PATH)) {
      log_write(LogDest::NAND, "[%s:%d] seal chain record damaged: a new chain begins\n", "seal_start", 5);
    }
    c = Chain{};
    randombytes_buf(&c.chain_id, sizeof c.chain_id);
    // A random 0 is replaced by 1, so a chain's id is nonzero.
    if (c.chain_id == 0) c.chain_id = 1;
  }
  // Raised at each start, so a new chain runs with boot 1. Reservations loaded from the record now
  // have a lower boot than the chain, which is how seal_after_power_cut finds them.
  ++c.boot;
  g_chain = c;
}

// The chain head for the card, signed. Under g_mutex.
void head_locked(std::uint8_t out[SEAL_HEAD_SIZE]) {
  SealHead h;
  h.boot = g_chain.boot;
  h.chain_id = g_chain.chain_id;
  // next_seq is the number to be given next: while it is 1, nothing has been numbered and this is
  // 0.
  h.numbered = g_chain.next_seq - 1;
  std::memcpy(h.counts, g_chain.counts, sizeof h.counts);
  std::memcpy(h.deleted_upto, g_chain.deleted_upto, sizeof h.deleted_upto);
  for (int i = 0; i < g_chain.open_count && i < SEAL_HEAD_OPEN_MAX; ++i) {
    h.open[h.open_count] = g_chain.open[i].seq;
    h.open_category[h.open_count++] = g_chain.open[i].category;
  }
  h.written_ms = platform::clock().now_ms();
  h.public_key = g_pk;
  seal_head_encode(h, out);
  seal_head_sign(out, g_sk);
}

// Writes the chain head on the card: beside its place first, then renamed.
bool write_head(const std::uint8_t head[SEAL_HEAD_SIZE]) {
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, "%s.new", SEAL_HEAD_PATH);
  const int fd = card_open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  // Synced before the rename, so the name does not come to point at a head whose bytes are not yet
  // on the card.
  const bool ok = card_write_all(fd, head, SEAL_HEAD_SIZE) == static_cast<ssize_t>(SEAL_HEAD_SIZE) && ::fdatasync(fd) == 0;
  if (::close(fd) != 0 || !ok || platform::rename(tmp, SEAL_HEAD_PATH) != 0) {
    platform::unlink(tmp);
    return false;
  }
  return true;
}

// The chain on the NAND and its head on the card; the first failure of each
// is logged, and the recording goes on.
void save_now() {
  // Takes a snapshot under g_mutex and writes it under g_save_mutex. The caller must hold neither,
  // as both are plain mutexes.
  std::uint8_t buf[kChainSize];
  std::uint8_t head[SEAL_HEAD_SIZE];
  std::uint64_t v = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_on || !g_dirty) return;
    chain_encode(g_chain, buf);
    head_locked(head);
    v = ++g_version;
    // Cleared together with the snapshot, so a change made during the write marks the chain dirty
    // again and is picked up by the next call.
    g_dirty = false;
  }
  std::lock_guard<std::mutex> save(g_save_mutex);
  // If one thread takes snapshot 6 and another takes 7 and writes first, the first finds 6 <= 7
  // and leaves both the NAND record and the card's head alone.
  if (v <= g_saved_version) return;
  if (write_nand_file(SEAL_CHAIN_PATH, buf, sizeof buf)) {
    g_saved_version = v;
    g_save_failed_logged = false;
  } else if (!g_save_failed_logged) {
    g_save_failed_logged = true;
    log_write(LogDest::NAND, "[%s:%d] seal chain record cannot be written on the NAND\n", "seal_save", 1);
  }
  if (!write_head(head) && !g_head_failed_logged) {
    g_head_failed_logged = true;
    log_write(LogDest::NAND, "[%s:%d] the seals' chain head cannot be written to the card\n", "seal_save", 2);
  }
}

void write_public_key_file() {
  char path[96];
  std::snprintf(path, sizeof path, "/mnt/mmc/Torvanix/System/seal_%s.pub", seal_device_id(g_pk).c_str());
  const std::string text = seal_key_file_text(g_pk);
  std::vector<std::uint8_t> have;
  // The text is compared first, so a card that already has this key is not written to at each
  // start.
  if (read_small(path, &have, SEAL_KEY_FILE_MAX) && std::string(have.begin(), have.end()) == text) return;
  const int fd = card_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || card_write_all(fd, text.data(), text.size()) < 0 || ::fdatasync(fd) != 0) {
    log_write(LogDest::NAND, "[%s:%d] the seal's public key cannot be written to the card\n", "seal_start", 6);
  }
  if (fd >= 0) ::close(fd);
}

// "20240131_235959_N" of "/mnt/mmc/Torvanix/Record/20240131_235959_N".
void base_name_of(const char* file_date, char (&out)[24]) {
  const char* slash = std::strrchr(file_date, '/');
  const char* name = slash != nullptr ? slash + 1 : file_date;
  // Longer names are cut to 23 characters, and the rest of out is zero, so the whole array can be
  // copied and compared.
  const std::size_t n = ::strnlen(name, sizeof out - 1);
  std::memset(out, 0, sizeof out);
  std::memcpy(out, name, n);
}

char category_letter(const char* name) {
  const std::size_t n = std::strlen(name);
  // The letter after a final underscore: "20240131_235959_E" gives 'E'. A name without "_" in the
  // last place but one counts as 'N'.
  return n >= 2 && name[n - 2] == '_' ? name[n - 1] : 'N';
}

void add_note_locked(const SealNote& n) {
  for (int i = 0; i < g_chain.note_count; ++i) {
    // One note per number: the first reason given for a recording stands.
    if (g_chain.notes[i].seq == n.seq) return;
  }
  if (g_chain.note_count == kPendingMax) {
    // The oldest goes; the next seal says that notes were lost.
    std::memmove(g_chain.notes, g_chain.notes + 1, sizeof(SealNote) * (kPendingMax - 1));
    --g_chain.note_count;
    g_chain.notes_lost = true;
  }
  g_chain.notes[g_chain.note_count++] = n;
  g_dirty = true;
}

// The pointer is good only while g_mutex stays held, because dropping a reservation shifts those
// after it.
Reservation* find_open_locked(const char* name) {
  for (int i = 0; i < g_chain.open_count; ++i) {
    if (std::strncmp(g_chain.open[i].name, name, sizeof g_chain.open[i].name) == 0) return &g_chain.open[i];
  }
  return nullptr;
}

void drop_open_locked(std::uint64_t seq) {
  for (int i = 0; i < g_chain.open_count; ++i) {
    if (g_chain.open[i].seq != seq) continue;
    for (int k = i + 1; k < g_chain.open_count; ++k) g_chain.open[k - 1] = g_chain.open[k];
    --g_chain.open_count;
    g_dirty = true;
    return;
  }
}

// A recording the chain has numbered (a reservation, a kept seal) noted as
// gone for reason. Under g_mutex.
template <class Numbered>
void note_for(const Numbered& r, SealNoteReason reason) {
  SealNote n;
  n.seq = r.seq;
  n.category = r.category;
  n.reason = reason;
  static_assert(sizeof r.name == sizeof n.name);
  std::memcpy(n.name, r.name, sizeof n.name);
  add_note_locked(n);
}

// Everything of the seal but its files: the reservation's numbers, the link
// to the last seal, the notes. Under g_mutex.
void fill_chain_part_locked(const Reservation& r, SealRecord* s) {
  // Fills the seal from the reservation and the present end of the chain. Numbers fixed at opening
  // (boot, counts, start) come from r, while the link, the notes and deleted_upto are as they
  // stand now. The chain itself is not changed until commit_locked.
  s->boot = r.boot;
  s->chain_id = g_chain.chain_id;
  s->seq = r.seq;
  s->prev_seq = g_chain.last_seq;
  s->prev_hash = g_chain.last_hash;
  std::memcpy(s->counts, r.counts, sizeof s->counts);
  s->category = r.category;
  std::memcpy(s->name, r.name, sizeof s->name);
  s->name[23] = '\0';
  s->start_ms = r.start_ms;
  s->sealed_ms = platform::clock().now_ms();
  std::memcpy(s->deleted_upto, g_chain.deleted_upto, sizeof s->deleted_upto);
  if (g_chain.first_pending) s->flags |= SEAL_FIRST_OF_CHAIN;
  if (g_chain.notes_lost) s->flags |= SEAL_NOTES_LOST;
  // When more notes wait than a seal can hold, the oldest go first and the others stay for later
  // seals.
  s->note_count = static_cast<std::uint8_t>(std::min(g_chain.note_count, SEAL_NOTES_MAX));
  for (int i = 0; i < s->note_count; ++i) s->notes[i] = g_chain.notes[i];
  s->public_key = g_pk;
}

// After the seal is on the card: the chain moves on to it, and the notes it
// carried for its own category are done.
void commit_locked(const SealRecord& s, const std::uint8_t raw[SEAL_SIZE]) {
  g_chain.last_seq = s.seq;
  // Hashes the exact bytes written to the card, signature included if seal_hash_of covers it; the
  // next seal repeats this value as its prev_hash.
  g_chain.last_hash = seal_hash_of(raw);
  g_chain.first_pending = false;
  if ((s.flags & SEAL_NOTES_LOST) != 0) g_chain.notes_lost = false;
  const int cat = seal_category_of(s.category);
  int kept = 0;
  for (int i = 0; i < g_chain.note_count; ++i) {
    bool carried = false;
    // Matched by number rather than by position, because notes may have been added or pushed out
    // since the seal was filled.
    for (int k = 0; k < s.note_count; ++k) carried = carried || s.notes[k].seq == g_chain.notes[i].seq;
    // A note stays until a seal of its own category carries it: such a seal
    // is deleted only after every older one of that category.
    if (carried && seal_category_of(g_chain.notes[i].category) == cat) continue;
    // The notes that stay are moved down in place and keep their order. If a normal seal carried a
    // note for an event and one for a normal recording, the event's note stays here.
    g_chain.notes[kept++] = g_chain.notes[i];
  }
  g_chain.note_count = kept;
  drop_open_locked(s.seq);
  g_dirty = true;
}

// Signs and writes the seal at "<base>.seal"; durable before it returns.
bool write_seal(const std::string& base, SealRecord* s, std::uint8_t raw[SEAL_SIZE]) {
  seal_encode(*s, raw);
  if (!seal_sign(raw, g_sk)) return false;
  // The signature exists only in raw until now; s is brought into line with the bytes that go to
  // the card.
  std::memcpy(s->signature.data(), raw + SEAL_SIGNED_SIZE, 64);
  const std::string path = base + SEAL_EXT;
  const int fd = card_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = card_write_all(fd, raw, SEAL_SIZE) == static_cast<ssize_t>(SEAL_SIZE) && ::fdatasync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// An entry of the recording's file, from its stream or, when the stream lost
// track, by reading the file back.
bool entry_of(SealStream& stream, const char* base, int index, int fd, std::uint16_t* flags, SealFileEntry* out) {
  // The files reach the card before the seal that vouches for them.
  if (fd >= 0) ::fdatasync(fd);
  // The usual way: the stream has followed each write and already holds the result, so the file
  // need not be read again.
  if (stream.finish(out)) return true;
  *flags |= SEAL_READ_BACK;
  char path[232];
  std::snprintf(path, sizeof path, "%s.%s", base, seal_file_ext(index));
  const int rfd = platform::open(path, O_RDONLY);
  if (rfd < 0) return false;
  const std::uint32_t head = index == SEAL_MP4 ? seal_mp4_head_len(rfd) : 0;
  const bool ok = seal_hash_fd(rfd, head, out);
  ::close(rfd);
  return ok;
}

void log_seal_failure(const char* name) {
  if (g_seal_failed_logged) return;
  g_seal_failed_logged = true;
  log_write(LogDest::NAND, "[%s:%d] %s: its seal cannot be written to the card (noted in the next seal)\n",
            "seal_recording_closed", 1, name);
}

}  // namespace

bool seal_start(bool enabled) {
  {
    // Switched off first, so that each early return below leaves sealing off.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_on = false;
    for (Followed& f : g_followed) f.used = false;
  }
  if (!enabled) {
    log_write(LogDest::SD, "[%s:%d] recordings are not sealed (RecordSeal=0)\n", __func__, 7);
    return false;
  }
  if (!seal_crypto_init()) {
    log_write(LogDest::NAND, "[%s:%d] no cryptography library: recordings are not sealed\n", __func__, 8);
    return false;
  }
  bool made = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!load_or_make_key(&made)) return false;
    load_chain(made);
    g_on = true;
    g_dirty = true;
  }
  // Stores the raised boot number at once, even if no recording follows in this run.
  save_now();
  write_public_key_file();
  log_write(LogDest::SD, "[%s:%d] recordings sealed by device %s%s, boot %u\n", __func__, 9,
            seal_device_id(g_pk).c_str(), made ? " (new key)" : "", g_chain.boot);
  return true;
}

bool seal_on() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_on;
}

std::string seal_device_id_in_use() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_on ? seal_device_id(g_pk) : std::string();
}

void seal_recording_opened(BBFileFormat* ff) {
  // Cleared before the checks, so a recording that is not sealed does not keep the streams of the
  // one before it.
  ff->seal_mp4 = nullptr;
  ff->seal_3g = nullptr;
  ff->seal_gps = nullptr;
  Followed* f = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_on || ff->file_date[0] == '\0') return;
    char name[24];
    base_name_of(ff->file_date, name);
    for (Followed& c : g_followed) {
      if (c.used && std::strcmp(c.name, name) == 0) f = &c;  // the same name opened again
    }
    for (Followed& c : g_followed) {
      if (f == nullptr && !c.used) f = &c;
    }
    // Both taken: the older one's close never came; it is read back if it does.
    if (f == nullptr) f = &g_followed[0];
    Reservation* r = find_open_locked(name);
    if (r == nullptr) {
      if (g_chain.open_count == kOpenMax) {
        // Older ones no close ever reached: noted as never sealed.
        note_for(g_chain.open[0], SealNoteReason::SealNotWritten);
        drop_open_locked(g_chain.open[0].seq);
      }
      r = &g_chain.open[g_chain.open_count++];
    }
    *r = Reservation{};
    // The number is used up here, at opening. With next_seq at 8 this recording gets 8 and the
    // next one 9, whether or not either is sealed.
    r->seq = g_chain.next_seq++;
    r->boot = g_chain.boot;
    r->category = category_letter(name);
    ++g_chain.counts[seal_category_of(r->category)];
    // Copied after the increment above, so the recording is included in its own counts.
    std::memcpy(r->counts, g_chain.counts, sizeof r->counts);
    std::memcpy(r->name, name, sizeof r->name);
    r->start_ms = ff->video_start_time;
    f->used = true;
    std::memcpy(f->name, name, sizeof name);
    g_dirty = true;
  }
  f->mp4.reset();
  f->g3.reset();
  f->gps.reset();
  ff->seal_mp4 = &f->mp4;
  ff->seal_3g = &f->g3;
  ff->seal_gps = &f->gps;
  // The reservation goes to the NAND before this returns; after a power cut during the recording,
  // the next start learns from it that a seal is owed.
  save_now();
}

void seal_recording_closed(BBFileFormat* ff) {
  // Kept before the fields are cleared: the address of this stream identifies the slot in
  // g_followed. A null pointer matches no slot, and the function returns.
  SealStream* const mp4 = ff->seal_mp4;
  ff->seal_mp4 = nullptr;
  ff->seal_3g = nullptr;
  ff->seal_gps = nullptr;
  SealRecord s;
  char name[24];
  Followed* f = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Followed& c : g_followed) {
      if (c.used && &c.mp4 == mp4) f = &c;
    }
    if (!g_on || f == nullptr) return;
    f->used = false;
    base_name_of(ff->file_date, name);
    const Reservation* r = find_open_locked(name);
    if (r == nullptr || std::strcmp(name, f->name) != 0) return;
    fill_chain_part_locked(*r, &s);
  }
  // The end is not allowed to lie before the start, as it could after a clock change: start 5000
  // and end 4000 give 5000.
  s.end_ms = ff->ulRecordEndTime > s.start_ms ? ff->ulRecordEndTime : s.start_ms;
  const std::string base = ff->file_date;
  bool files_ok = entry_of(f->mp4, base.c_str(), SEAL_MP4, ff->curr_fp, &s.flags, &s.files[SEAL_MP4]);
  // fp_3g and fp_gps must still have their values from recording, since a negative one means there
  // is no such file. The call stands before "&& files_ok" so that it runs, and syncs the file,
  // even after an earlier failure.
  if (ff->fp_3g >= 0) files_ok = entry_of(f->g3, base.c_str(), SEAL_3GF, ff->fp_3g, &s.flags, &s.files[SEAL_3GF]) && files_ok;
  if (ff->fp_gps >= 0) {
    files_ok = entry_of(f->gps, base.c_str(), SEAL_GPS, ff->fp_gps, &s.flags, &s.files[SEAL_GPS]) && files_ok;
  }
  std::uint8_t raw[SEAL_SIZE];
  // One file that could not be hashed is enough to write no seal; the recording is then noted
  // instead.
  const bool written = files_ok && write_seal(base, &s, raw);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (written) {
      commit_locked(s, raw);
      // Set only after the seal is durable, so modify_ftime does not list a seal that was not
      // written.
      std::snprintf(g_sealed_base, sizeof g_sealed_base, "%s", base.c_str());
    } else {
      // Looked up again: the lock was released while the files were hashed, and the entry may have
      // moved.
      Reservation* r = find_open_locked(name);
      if (r != nullptr) {
        note_for(*r, SealNoteReason::SealNotWritten);
        drop_open_locked(r->seq);
      }
    }
  }
  if (!written) {
    // A half-written seal would only say "altered".
    platform::unlink((base + SEAL_EXT).c_str());
    log_seal_failure(name);
  }
  save_now();
}

bool seal_written_for(const char* file_date) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_sealed_base[0] != '\0' && std::strcmp(g_sealed_base, file_date) == 0;
}

bool seal_delete_for(const char* path, bool note, SealNoteReason reason) {
  const char* slash = std::strrchr(path, '/');
  // The dot is searched from the last slash on, so a dot in a folder name does not matter.
  // "Record/20240131_235959_N.gps" leads to "Record/20240131_235959_N.seal".
  const char* dot = std::strchr(slash != nullptr ? slash : path, '.');
  const std::string base = dot != nullptr ? std::string(path, static_cast<std::size_t>(dot - path)) : path;
  const std::string seal = base + SEAL_EXT;
  // Read first (a small file): the chain is told which recording goes.
  std::vector<std::uint8_t> raw;
  SealRecord s;
  if (read_small(seal.c_str(), &raw, SEAL_SIZE) && seal_decode(raw.data(), raw.size(), &s, nullptr)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A seal from another chain or another device says nothing about this chain's numbers. It is
    // still deleted below, but not recorded.
    if (g_on && s.chain_id == g_chain.chain_id && s.public_key == g_pk) {
      if (!note) {
        // In its category's oldest-first order: the next seal says how far.
        std::uint64_t& upto = g_chain.deleted_upto[seal_category_of(s.category)];
        // A maximum, not an assignment: with upto at 5, category number 7 raises it to 7, while 3
        // leaves it at 5.
        if (s.category_seq() > upto) upto = s.category_seq();
        g_dirty = true;
      } else {
        note_for(s, reason);
        // What it carried for recordings of its own category stays said.
        for (int i = 0; i < s.note_count; ++i) {
          if (seal_category_of(s.notes[i].category) == seal_category_of(s.category)) add_note_locked(s.notes[i]);
        }
      }
    }
  }
  // A seal that is already gone counts as success, so the call can be repeated for each file of a
  // recording. The chain was only marked dirty; seal_save or the next opening or closing stores
  // it.
  if (platform::unlink(seal.c_str()) == 0 || errno == ENOENT) return true;
  return false;
}

// Stores what seal_delete_for and seal_after_power_cut have changed, as neither of them writes the
// chain record itself. Does nothing when the chain is unchanged.
void seal_save() { save_now(); }

int seal_after_power_cut(BBFileFormat* ff, const std::function<bool(const std::string& base)>& completed,
                         bool (*between)(void*), void* ctx) {
  int sealed = 0;
  // Each full turn settles one reservation of an earlier boot and drops it, which is what ends the
  // loop. Reservations of the present run are left to seal_recording_closed.
  for (;;) {
    Reservation r;
    std::uint64_t chain_id = 0;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!g_on) return sealed;
      chain_id = g_chain.chain_id;
      const Reservation* found = nullptr;
      for (int i = 0; i < g_chain.open_count && found == nullptr; ++i) {
        if (g_chain.open[i].boot < g_chain.boot) found = &g_chain.open[i];
      }
      if (found == nullptr) return sealed;
      // Copied, because the hashing below runs without the lock while other threads may shift the
      // table.
      r = *found;
    }
    const std::string base = std::string(kRecordDir) + r.name;
    // Sealed after all, before the power went (the record kept the older state).
    std::vector<std::uint8_t> raw;
    SealRecord have;
    // Number and chain id must both match, since a seal of that name could belong to something
    // else. When they do, the reservation is simply dropped, with no note and no addition to the
    // result.
    bool done = read_small((base + SEAL_EXT).c_str(), &raw, SEAL_SIZE) &&
                seal_decode(raw.data(), raw.size(), &have, nullptr) && have.seq == r.seq && have.chain_id == chain_id;
    bool any = false;
    SealRecord s;
    if (!done) {
      {
        std::lock_guard<std::mutex> lock(reclist_mutex);
        // Keeps deletion away from the files while they are read. reclist_mutex and g_mutex are
        // taken one after the other in this function, not nested.
        reclist_set_in_use_locked(base.c_str());
      }
      bool stopped = false, ok = true;
      for (int i = 0; i < SEAL_FILES && ok; ++i) {
        const std::string path = base + "." + seal_file_ext(i);
        const int fd = platform::open(path.c_str(), O_RDONLY);
        if (fd < 0) continue;
        any = true;
        const std::uint32_t head = i == SEAL_MP4 ? seal_mp4_head_len(fd) : 0;
        ok = seal_hash_fd(fd, head, &s.files[i], between, ctx);
        // Tested before the close below, which could change errno. EINTR tells a stop asked for
        // through between from a read failure.
        stopped = !ok && errno == EINTR;
        // A file read once for its hash has no business in the cache.
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
      }
      {
        std::lock_guard<std::mutex> lock(reclist_mutex);
        reclist_set_in_use_locked(nullptr);
      }
      // The reservation is still in the table, so the work is not lost; the mark on the files has
      // been taken off already.
      if (stopped) return sealed;  // the next start goes on with it
      if (any && ok) {
        {
          std::lock_guard<std::mutex> lock(g_mutex);
          fill_chain_part_locked(r, &s);
        }
        s.flags |= SEAL_AFTER_POWER_CUT | SEAL_READ_BACK;
        if (completed && completed(base)) s.flags |= SEAL_COMPLETED;
        // The reservation holds no end time, so the start is given for both.
        s.end_ms = s.start_ms;
        std::uint8_t out[SEAL_SIZE];
        if (write_seal(base, &s, out)) {
          std::lock_guard<std::mutex> lock(g_mutex);
          commit_locked(s, out);
          ++sealed;
          done = true;
        } else {
          platform::unlink((base + SEAL_EXT).c_str());
        }
        // Called without reclist_mutex, which insert_recfilelist takes itself.
        if (done) insert_recfilelist(ff, (base + SEAL_EXT).c_str());
      }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // Files that were found but could not be sealed and a recording with no file left get
    // different reasons.
    if (!done) note_for(r, any ? SealNoteReason::SealNotWritten : SealNoteReason::CutNotCompleted);
    drop_open_locked(r.seq);
  }
}

void seal_reset_for_tests() {
  // Resets the state in memory only. The key and the chain record on the NAND stay, so a following
  // seal_start acts like a restart.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_on = false;
  g_chain = Chain{};
  g_dirty = false;
  for (Followed& f : g_followed) f.used = false;
  g_sealed_base[0] = '\0';
  g_seal_failed_logged = g_save_failed_logged = g_head_failed_logged = false;
  g_version = g_saved_version = 0;
  sodium_memzero(g_sk, sizeof g_sk);
}

SealChainView seal_chain_view() {
  // Copied under one lock, so the values belong to the same moment.
  std::lock_guard<std::mutex> lock(g_mutex);
  SealChainView v;
  v.chain_id = g_chain.chain_id;
  v.boot = g_chain.boot;
  v.next_seq = g_chain.next_seq;
  v.last_seq = g_chain.last_seq;
  v.open = g_chain.open_count;
  v.notes = g_chain.note_count;
  return v;
}
