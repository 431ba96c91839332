/*
 * Checks the recordings of a card against their seals, and the seals against each other, to tell
 * what was changed and what is gone. verify_recordings gives each recording a verdict and groups
 * the seals that hold by chain; analyse_chain then walks each chain by sequence number, and
 * classify_gap explains the missing numbers between neighbours and, through tail_of_chain, after
 * the newest. What they find goes into one list of events, each tied to a recording by its index
 * in the result (-1: before the first), so that index must stay fixed once chains are built.
 * verify_table prints verdicts and events together, and status sums them up as one number.
 */
#include "tools/seal_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;

// Owns the descriptor and closes it on every return path. A failed open (-1) may be held too and
// is not closed. Copying is deleted because two owners would close the same number twice.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool read_key_file(const std::string& path, SealPublicKey* pk, std::string* why) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  // One byte more than a key file may have, so a file that is too long fills the extra byte and is
  // refused below instead of being parsed cut short.
  char buf[SEAL_KEY_FILE_MAX + 1];
  std::size_t got = 0;
  for (;;) {
    const ssize_t r = ::read(f.fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
    if (got == sizeof buf) break;
  }
  if (got > SEAL_KEY_FILE_MAX || !seal_parse_key_file(std::string(buf, got), pk)) {
    *why = path + ": not a key file of the camera";
    return false;
  }
  return true;
}

// The card's System folder beside the Record folder.
std::string system_folder_of(const std::string& record_folder) {
  const fs::path above = fs::path(record_folder).lexically_normal().parent_path();
  if (above.empty()) return "";
  return (above / "System").string();
}


// The path of one of the seal's files in the recording, "" when absent.
const std::string& path_of(const RecordingFiles& r, int index) {
  return index == SEAL_MP4 ? r.mp4 : index == SEAL_3GF ? r.accel : r.gps;
}

// A category other than event or parking reads as "normal".
std::string category_word(int c) { return c == SEAL_CAT_EVENT ? "event" : c == SEAL_CAT_PARKING ? "parking" : "normal"; }

std::string plural(std::uint64_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Checks the files of a recording against its seal.
void check_files(RecordingVerdict* v) {
  // Works through the seal's file slots and adds a line to changed for each difference; the
  // verdict itself is left to the caller, which takes an empty list as unaltered. The seal must
  // have been decoded and its signature checked before, since its sizes and hashes are the measure
  // here.
  const SealRecord& s = v->seal;
  for (int i = 0; i < SEAL_FILES; ++i) {
    const SealFileEntry& want = s.files[i];
    const std::string& path = path_of(v->files, i);
    const std::string name = v->files.base + "." + seal_file_ext(i);
    if (!want.present) {
      // The seal also states which files did not exist, so a file that turned up beside the
      // recording later counts as a change.
      if (!path.empty()) v->changed.push_back(name + " added");
      continue;
    }
    if (path.empty()) {
      v->changed.push_back(name + " missing");
      continue;
    }
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    SealFileEntry got;
    // Hashed with the head length from the seal, so that head and body are split at the same place
    // as in the entry they are compared with.
    if (f.fd < 0 || !seal_hash_fd(f.fd, want.head_len, &got)) {
      v->changed.push_back(name + " unreadable");
      continue;
    }
    if (got.size != want.size) {
      v->changed.push_back(name + " changed (" + std::to_string(got.size) + " bytes, sealed " +
                           std::to_string(want.size) + ")");
    } else if (got.head_hash != want.head_hash || got.body_hash != want.body_hash) {
      v->changed.push_back(name + " changed");
    }
  }
}

// The key is part of the order, so two chains with the same id under different keys are kept apart
// and their numbers are not compared.
struct ChainKey {
  std::uint64_t chain_id;
  SealPublicKey pk;
  bool operator<(const ChainKey& o) const { return chain_id != o.chain_id ? chain_id < o.chain_id : pk < o.pk; }
};

// Index of the recording a sequence number places an event after: the
// latest recording (in time order) whose seal's number is below it.
int place_after(const std::vector<RecordingVerdict>& recs, const std::vector<int>& chain_members, std::uint64_t seq) {
  // The members may come sorted by number while the result is a place in time order, so the whole
  // list is searched for the highest index. If seal 7 lies at index 3 and seal 8 at index 0, an
  // event before seal 9 is placed after index 3. With no lower number it is -1.
  int best = -1;
  for (int i : chain_members) {
    if (recs[static_cast<std::size_t>(i)].seal.seq < seq && i > best) best = i;
  }
  return best;
}

// Recordings numbered in (from_seq, to_seq) that are not on the card:
// to_counts are the categories' counts up to to_seq, not counting a
// recording numbered to_seq itself; open ones (numbered, not sealed yet) by
// their numbers and categories.
struct Gap {
  // Both ends are exclusive: from 10 to 14 asks about 11, 12 and 13. The counts are running totals
  // per category, so their difference tells how many of the missing ones were of each kind.
  std::uint64_t from_seq = 0, to_seq = 0;
  std::uint64_t from_counts[3] = {}, to_counts[3] = {};
  std::vector<std::pair<std::uint64_t, char>> open;
  int at = -1;
  std::string where;
};

void classify_gap(const Gap& g, const std::map<std::uint64_t, SealNote>& notes, const std::uint64_t deleted_upto[3],
                  VerifyResult* out) {
  // Neighbouring numbers leave nothing to explain. The test also keeps the unsigned subtraction
  // below from wrapping when to_seq is not above from_seq.
  if (g.to_seq <= g.from_seq + 1) return;
  const std::uint64_t missing = g.to_seq - g.from_seq - 1;
  std::uint64_t delta[3];
  std::uint64_t sum = 0;
  bool consistent = true;
  for (int c = 0; c < 3; ++c) {
    if (g.to_counts[c] < g.from_counts[c]) {
      consistent = false;
      delta[c] = 0;
      continue;
    }
    delta[c] = g.to_counts[c] - g.from_counts[c];
    sum += delta[c];
  }
  std::vector<std::uint64_t> gap_seqs;
  for (std::uint64_t q = g.from_seq + 1; q < g.to_seq; ++q) gap_seqs.push_back(q);
  // The growth of the three counts must equal the number of missing seals. From 10 to 14 with
  // counts 5, 2, 1 and 7, 2, 2 the growth is 2 + 0 + 1 = 3, which fits. When it does not fit, the
  // missing ones cannot be shared out among the categories, so all of them are reported as
  // removed.
  if (!consistent || sum != missing) {
    out->events.push_back({ChainEventKind::Removed, g.at, missing, gap_seqs,
                           plural(missing, "recording", "recordings") + " missing " + g.where +
                               ", and the seals' counts do not add up"});
    out->removals += static_cast<int>(missing);
    return;
  }
  // Being recorded, or cut by a power loss and not sealed yet.
  std::uint64_t open[3] = {};
  for (const auto& [q, letter] : g.open) {
    if (q <= g.from_seq || q >= g.to_seq) continue;
    const int c = seal_category_of(letter);
    // No more open recordings are accepted than the category has missing, so an open entry cannot
    // explain away a loss in another category.
    if (open[c] >= delta[c]) continue;
    ++open[c];
    out->events.push_back({ChainEventKind::NotSealed, g.at, 1, {q},
                           "seal " + std::to_string(q) + ": a " + category_word(c) +
                               " recording open when the card was last written (being recorded, or cut by a power "
                               "loss: sealed at the next start)"});
  }
  // Noted by the camera, per category.
  std::uint64_t noted[3] = {};
  for (std::uint64_t q : gap_seqs) {
    auto n = notes.find(q);
    if (n == notes.end()) continue;
    const int c = seal_category_of(n->second.category);
    // Open recordings and notes share the category's missing count; a note beyond it is passed
    // over without an event.
    if (noted[c] + open[c] >= delta[c]) continue;
    ++noted[c];
    out->events.push_back({n->second.reason == SealNoteReason::CutNotCompleted ||
                                   n->second.reason == SealNoteReason::SealNotWritten
                               ? ChainEventKind::NotSealed
                               : ChainEventKind::DeletedByCamera,
                           g.at, 1, {q},
                           std::string(n->second.name) + " (seal " + std::to_string(q) + "): " +
                               seal_note_reason_text(n->second.reason)});
  }
  for (int c = 0; c < 3; ++c) {
    if (delta[c] == 0) continue;
    // Their numbers within the category: from_counts[c] + 1 ... + delta.
    // Those the camera deleted in its oldest-first order, as its seals say.
    std::uint64_t oldest = 0;
    // A category's missing recordings have consecutive numbers within it. With a count of 5
    // before, 2 missing and deleted_upto 6, they are numbers 6 and 7: 6 counts as deleted by the
    // camera, and 7 needs another explanation.
    for (std::uint64_t q = g.from_counts[c] + 1; q <= g.from_counts[c] + delta[c]; ++q) {
      if (q <= deleted_upto[c]) ++oldest;
    }
    // What is left after the oldest-first deletions, the open ones and then the notes is removed:
    // 2 missing, 1 oldest, none open and none noted leave 1. The min and the comparison keep the
    // unsigned values from going below 0.
    const std::uint64_t rest = delta[c] - std::min(delta[c], oldest + open[c]);
    const std::uint64_t removed = rest > noted[c] ? rest - noted[c] : 0;
    if (oldest > 0) {
      out->events.push_back({ChainEventKind::DeletedOldest, g.at, oldest, {},
                             plural(oldest, category_word(c) + " recording", category_word(c) + " recordings") +
                                 " deleted by the camera to make room (oldest of its kind first)"});
    }
    if (removed > 0) {
      // The numbers no note or open entry accounts for. A missing number does not show its
      // category, so this list can hold recordings of other kinds too, and the text names a seal
      // just when one candidate is left.
      std::vector<std::uint64_t> cand;
      for (std::uint64_t q : gap_seqs) {
        const bool is_open = std::any_of(g.open.begin(), g.open.end(), [&](const auto& o) { return o.first == q; });
        if (notes.find(q) == notes.end() && !is_open) cand.push_back(q);
      }
      std::string which;
      if (cand.size() == 1) which = " (seal " + std::to_string(cand.front()) + ")";
      out->events.push_back({ChainEventKind::Removed, g.at, removed, cand,
                             "REMOVED: " +
                                 plural(removed, category_word(c) + " recording", category_word(c) + " recordings") +
                                 which + " " + g.where});
      out->removals += static_cast<int>(removed);
    }
  }
}

// After the newest kept seal: the card's chain head (System/seal_head), which
// the camera writes whenever its chain moves on, tells how many it numbered.
void tail_of_chain(const std::vector<RecordingVerdict>& recs, const std::vector<int>& members,
                   const std::map<std::uint64_t, SealNote>& notes, const std::uint64_t deleted_upto[3],
                   const SealHead* head, VerifyResult* out) {
  // Relies on members being sorted by number and not empty; analyse_chain sees to the order, and a
  // chain is created together with its first member.
  const int li = members.back();
  const SealRecord& last = recs[static_cast<std::size_t>(li)].seal;
  if (head == nullptr) {
    out->events.push_back({ChainEventKind::NoHead, li, 0, {},
                           "no chain head of this chain on the card (System/seal_head): whether recordings after " +
                               last.name_text() + " were removed cannot be told"});
    return;
  }
  // A head behind the newest seal cannot tell what came after it, so no gap is worked out from it.
  if (head->numbered < last.seq) {
    out->events.push_back({ChainEventKind::NoHead, li, 0, {},
                           "the card's chain head is older than the seal of " + last.name_text() +
                               ": it was not written, or an older one was put back"});
    return;
  }
  Gap g;
  g.from_seq = last.seq;
  // One past the last number given out, because the end is exclusive: with the newest seal 40 and
  // 42 numbered, the gap runs to 43 and covers 41 and 42. The head's counts are used as they are,
  // as there is no closing seal to take off.
  g.to_seq = head->numbered + 1;
  std::memcpy(g.from_counts, last.counts, sizeof g.from_counts);
  std::memcpy(g.to_counts, head->counts, sizeof g.to_counts);
  for (int i = 0; i < head->open_count; ++i) g.open.emplace_back(head->open[i], head->open_category[i]);
  g.at = li;
  g.where = "after " + last.name_text() + " (the newest kept)";
  std::uint64_t upto[3];
  // The head may know of later deletions than the kept seals do, and the seals may know of later
  // ones than the head, so the further of the two counts.
  for (int c = 0; c < 3; ++c) upto[c] = std::max(deleted_upto[c], head->deleted_upto[c]);
  classify_gap(g, notes, upto, out);
}

void analyse_chain(const std::vector<RecordingVerdict>& recs, std::vector<int> members, const SealHead* head,
                   VerifyResult* out) {
  // The members arrive in the order of the recordings. Everything below needs them by number, so
  // the function sorts its own copy.
  std::sort(members.begin(), members.end(), [&](int a, int b) {
    return recs[static_cast<std::size_t>(a)].seal.seq < recs[static_cast<std::size_t>(b)].seal.seq;
  });
  const auto seal = [&](int i) -> const SealRecord& { return recs[static_cast<std::size_t>(i)].seal; };
  const std::string id = seal_device_id(seal(members.front()).public_key);

  // How far the camera says it deleted each category oldest first, and
  // every note the kept seals carry.
  std::uint64_t deleted_upto[3] = {};
  std::map<std::uint64_t, SealNote> notes;
  std::map<std::uint64_t, SealHash> hash_of;
  for (int i : members) {
    const SealRecord& s = seal(i);
    // A deletion is told by seals written after it, often far from the gap it left. So the highest
    // value of the whole chain is gathered first and then applied to each gap; working it out
    // along the way would report earlier gaps as removed.
    for (int c = 0; c < 3; ++c) deleted_upto[c] = std::max(deleted_upto[c], s.deleted_upto[c]);
    for (int k = 0; k < s.note_count; ++k) notes.emplace(s.notes[k].seq, s.notes[k]);
    // emplace keeps the first entry, so with two seals of one number the links are compared with
    // the one sorted first.
    hash_of.emplace(s.seq, recs[static_cast<std::size_t>(i)].seal_hash);
  }

  const SealRecord& first = seal(members.front());
  if ((first.flags & SEAL_FIRST_OF_CHAIN) != 0 && first.seq == 1) {
    // The index before the chain's first recording, so that the line appears right above it; -1
    // when that recording is the first of all.
    out->events.push_back({ChainEventKind::ChainStart, members.front() - 1, 0, {},
                           "chain of device " + id + " begins (a new key, a new NAND or a factory reset)"});
  }
  if (first.seq > 1) {
    for (std::uint64_t q = 1; q < first.seq; ++q) {
      auto n = notes.find(q);
      if (n != notes.end()) {
        out->events.push_back({n->second.reason == SealNoteReason::CutNotCompleted ||
                                       n->second.reason == SealNoteReason::SealNotWritten
                                   ? ChainEventKind::NotSealed
                                   : ChainEventKind::DeletedByCamera,
                               -1, 1, {q},
                               std::string(n->second.name) + " (seal " + std::to_string(q) + "): " +
                                   seal_note_reason_text(n->second.reason)});
      }
    }
    out->events.push_back({ChainEventKind::DeletedOldest, -1, first.seq - 1, {},
                           plural(first.seq - 1, "recording", "recordings") +
                               " before the oldest kept: deleted oldest first"});
  }

  for (std::size_t k = 0; k < members.size(); ++k) {
    const int bi = members[k];
    const SealRecord& b = seal(bi);
    // The link to the seal it follows, when that one is here.
    if (b.prev_seq != 0) {
      auto h = hash_of.find(b.prev_seq);
      // Each seal carries the hash of the one it follows. The comparison is made when that one is
      // among the members; if it is gone, the numbers and counts show the loss instead.
      if (h != hash_of.end() && h->second != b.prev_hash) {
        out->events.push_back({ChainEventKind::LinkBroken, bi, 0, {b.prev_seq},
                               "seal " + std::to_string(b.seq) + " (" + b.name_text() + ") does not follow seal " +
                                   std::to_string(b.prev_seq) + " as it says: one of them was replaced"});
      }
    }
    if (k == 0) continue;
    const int ai = members[k - 1];
    const SealRecord& a = seal(ai);
    if (a.seq == b.seq) {
      out->events.push_back({ChainEventKind::Duplicate, bi, 0, {b.seq},
                             "two seals numbered " + std::to_string(b.seq) + ": " + a.name_text() + " and " +
                                 b.name_text()});
      // Two seals of one number have no gap between them. The later one in the order becomes the
      // left side of the next comparison.
      continue;
    }
    if (b.boot != a.boot) {
      out->events.push_back({ChainEventKind::Boot, place_after(recs, members, b.seq), 0, {},
                             "camera started (boot " + std::to_string(b.boot) + ")"});
    }
    const int bc = seal_category_of(b.category);
    Gap g;
    g.from_seq = a.seq;
    g.to_seq = b.seq;
    std::memcpy(g.from_counts, a.counts, sizeof g.from_counts);
    std::memcpy(g.to_counts, b.counts, sizeof g.to_counts);
    // A seal's counts include its own recording, which is not missing. With a at 10 and counts 5,
    // 2, 1, and b at 12 in the second category with 6, 3, 1, taking b off gives 6, 2, 1: one
    // missing, of the first category.
    --g.to_counts[bc];  // b itself
    // Searching for a.seq + 1 lets a itself qualify, so the gap is placed after a or after a lower
    // number that lies later in time.
    g.at = place_after(recs, members, a.seq + 1);
    g.where = "between " + a.name_text() + " and " + b.name_text();
    classify_gap(g, notes, deleted_upto, out);
  }
  tail_of_chain(recs, members, notes, deleted_upto, head, out);
}

}  // namespace

// The words in capitals are the verdicts that are enough to make status return 2. A value outside
// the enum gives "?".
const char* seal_verdict_word(SealVerdictKind k) {
  switch (k) {
    case SealVerdictKind::Unaltered: return "unaltered";
    case SealVerdictKind::Altered: return "ALTERED";
    case SealVerdictKind::Unsealed: return "unsealed";
    case SealVerdictKind::OtherDevice: return "OTHER DEVICE";
    case SealVerdictKind::Unconfirmed: return "unconfirmed";
  }
  return "?";
}

int VerifyResult::status() const {
  // The gravest finding wins: 2 for a change, another device, a removal or an event that is an
  // alarm, even if some recordings are merely unsealed; 3 when something stays unproven; 0 when
  // neither applies.
  if (altered > 0 || other_device > 0 || removals > 0) return 2;
  for (const ChainEvent& e : events) {
    if (e.alarm()) return 2;
  }
  if (unsealed > 0 || unconfirmed > 0) return 3;
  return 0;
}

bool read_seal_file(const std::string& path, std::uint8_t raw[SEAL_SIZE], std::string* why) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    *why = std::string("the seal cannot be read: ") + std::strerror(errno);
    return false;
  }
  // The spare byte reveals a file longer than a seal. raw is filled after the size has been
  // checked, so on failure the caller's buffer is untouched.
  std::uint8_t buf[SEAL_SIZE + 1];
  std::size_t got = 0;
  for (;;) {
    const ssize_t r = ::read(f.fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *why = std::string("the seal cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
    if (got == sizeof buf) break;
  }
  if (got != SEAL_SIZE) {
    *why = "the seal was changed (its size)";
    return false;
  }
  std::memcpy(raw, buf, SEAL_SIZE);
  return true;
}

bool verify_recordings(const std::string& path, const VerifyOptions& opt, VerifyResult* out, std::string* error) {
  *out = VerifyResult{};
  if (!seal_crypto_init()) {
    *error = "the cryptography library cannot be used";
    return false;
  }
  CardScan scan;
  if (!find_recordings(path, &scan, error, true)) return false;
  out->folder = scan.folder;

  // The keys trusted: --key files, else the card's own.
  std::vector<SealPublicKey> trusted;
  for (const std::string& k : opt.key_files) {
    SealPublicKey pk{};
    // A key file named by the caller must be readable, or the whole check ends here. Files found
    // in the System folder that are no keys are skipped instead.
    if (!read_key_file(k, &pk, error)) return false;
    trusted.push_back(pk);
  }
  if (opt.key_files.empty()) {
    const std::string sys = system_folder_of(scan.folder);
    std::error_code ec;
    if (!sys.empty()) {
      // With the error code given, a System folder that is missing yields no entries instead of
      // throwing. No key is then known, and recordings that fit their seals become Unconfirmed.
      for (const fs::directory_entry& e : fs::directory_iterator(sys, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("seal_", 0) != 0 || !n.ends_with(".pub")) continue;
        SealPublicKey pk{};
        std::string why;
        if (read_key_file(e.path().string(), &pk, &why)) trusted.push_back(pk);
      }
    }
  }
  for (const SealPublicKey& pk : trusted) out->trusted_ids.push_back(seal_device_id(pk));
  const auto is_trusted = [&](const SealPublicKey& pk) {
    return std::find(trusted.begin(), trusted.end(), pk) != trusted.end();
  };

  // Notes about unsealed recordings whose seal the camera itself dealt with.
  std::map<std::string, SealNote> noted_names;
  std::map<ChainKey, std::vector<int>> chains;
  std::size_t n = 0;
  for (const RecordingFiles& files : scan.recordings) {
    // Called before the work on a recording with the number already done, so it runs from 0 to the
    // total less one.
    if (opt.progress) opt.progress(n, scan.recordings.size(), files.base);
    ++n;
    RecordingVerdict v;
    v.files = files;
    if (files.seal.empty()) {
      v.kind = SealVerdictKind::Unsealed;
      v.detail = "no seal";
      out->recordings.push_back(v);
      continue;
    }
    std::uint8_t raw[SEAL_SIZE];
    std::string why;
    // The checks go from the seal outwards: readable, signed, named after this recording, from an
    // accepted key, and last the files. Each relies on the ones before, since a name or a hash
    // from a seal with a bad signature proves nothing.
    if (!read_seal_file(files.seal, raw, &why) || !seal_decode(raw, SEAL_SIZE, &v.seal, &why)) {
      v.kind = SealVerdictKind::Altered;
      v.changed.push_back(files.base + ".seal changed");
      v.detail = why;
      out->recordings.push_back(v);
      continue;
    }
    if (!seal_signature_valid(raw)) {
      v.kind = SealVerdictKind::Altered;
      v.changed.push_back(files.base + ".seal changed");
      v.detail = "the seal's signature does not fit its contents: the seal was edited";
      out->recordings.push_back(v);
      continue;
    }
    v.has_seal = true;
    v.seal_hash = seal_hash_of(raw);
    // A seal copied from another recording still has a valid signature, so the base name inside it
    // must match. On a mismatch the recording stays out of the chains, where the number would be
    // counted for the wrong place.
    if (v.seal.name_text() != files.base) {
      v.kind = SealVerdictKind::Altered;
      v.changed.push_back(files.base + ".seal is the seal of " + v.seal.name_text());
      v.detail = "a seal renamed or copied from another recording";
      out->recordings.push_back(v);
      continue;
    }
    const std::string id = seal_device_id(v.seal.public_key);
    // With no key at all this test is passed over and the verdict further down becomes
    // Unconfirmed.
    if (!trusted.empty() && !is_trusted(v.seal.public_key)) {
      v.kind = SealVerdictKind::OtherDevice;
      v.detail = "sealed by device " + id + ", not by this card's camera";
      out->recordings.push_back(v);
      continue;
    }
    check_files(&v);
    if (!v.changed.empty()) {
      v.kind = SealVerdictKind::Altered;
    } else {
      v.kind = trusted.empty() ? SealVerdictKind::Unconfirmed : SealVerdictKind::Unaltered;
    }
    std::string d = "device " + id + ", seal " + std::to_string(v.seal.seq) + ", boot " + std::to_string(v.seal.boot);
    if ((v.seal.flags & SEAL_COMPLETED) != 0) {
      d += ", completed after a power cut";
    } else if ((v.seal.flags & SEAL_AFTER_POWER_CUT) != 0) {
      d += ", sealed after a power cut";
    }
    if (v.kind == SealVerdictKind::Unconfirmed) d += "; no key of the camera to compare it with (--key)";
    v.detail = d;
    for (int k = 0; k < v.seal.note_count; ++k) noted_names.emplace(v.seal.notes[k].name, v.seal.notes[k]);
    if (trusted.empty() || is_trusted(v.seal.public_key)) {
      // A recording whose files were altered joins its chain as well: its seal is intact, and
      // leaving it out would report it as removed. The index is the slot v gets from the push_back
      // below, so the two must stay in this order.
      chains[{v.seal.chain_id, v.seal.public_key}].push_back(static_cast<int>(out->recordings.size()));
    }
    out->recordings.push_back(v);
  }
  // A second pass, because the note about an unsealed recording may be carried by the seal of a
  // later one.
  for (RecordingVerdict& v : out->recordings) {
    if (v.kind != SealVerdictKind::Unsealed) continue;
    auto it = noted_names.find(v.files.base);
    if (it != noted_names.end()) v.detail = std::string("no seal: ") + seal_note_reason_text(it->second.reason);
  }
  // The card's chain head, when it is the camera's.
  SealHead head;
  bool have_head = false;
  {
    const std::string sys = system_folder_of(scan.folder);
    // Without a System folder the descriptor is -1, the loop does not run, and got stays 0, which
    // fails the size test below.
    Fd f(sys.empty() ? -1 : ::open((sys + "/seal_head").c_str(), O_RDONLY | O_CLOEXEC));
    std::uint8_t raw[SEAL_HEAD_SIZE + 1];
    std::size_t got = 0;
    while (f.fd >= 0 && got < sizeof raw) {
      const ssize_t r = ::read(f.fd, raw + got, sizeof raw - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    // The order matters: the size is tested before decoding, and head is filled by the decoding
    // before its key is compared.
    have_head = got == SEAL_HEAD_SIZE && seal_head_decode(raw, got, &head) && seal_head_signature_valid(raw) &&
                (trusted.empty() || is_trusted(head.public_key));
  }
  for (const auto& [key, members] : chains) {
    // The head speaks for one chain. The others get none, and tail_of_chain then says that
    // removals after their newest seal cannot be told.
    const bool mine = have_head && head.chain_id == key.chain_id && head.public_key == key.pk;
    analyse_chain(out->recordings, members, mine ? &head : nullptr, out);
  }
  // Stable, so events at the same place keep the order in which the chains raised them.
  std::stable_sort(out->events.begin(), out->events.end(),
                   [](const ChainEvent& a, const ChainEvent& b) { return a.after < b.after; });
  for (const RecordingVerdict& v : out->recordings) {
    switch (v.kind) {
      case SealVerdictKind::Unaltered: ++out->unaltered; break;
      case SealVerdictKind::Altered: ++out->altered; break;
      case SealVerdictKind::Unsealed: ++out->unsealed; break;
      case SealVerdictKind::OtherDevice: ++out->other_device; break;
      case SealVerdictKind::Unconfirmed: ++out->unconfirmed; break;
    }
  }
  return true;
}

std::string verify_table(const VerifyResult& r) {
  std::string s;
  s += "recordings in " + r.folder + "\n";
  s += "camera keys: ";
  if (r.trusted_ids.empty()) s += "none found (seals are checked but their device is not confirmed)";
  for (std::size_t i = 0; i < r.trusted_ids.size(); ++i) s += (i ? ", " : "") + r.trusted_ids[i];
  s += "\n\n";
  char line[512];
  std::snprintf(line, sizeof line, "%-20s %-13s %s\n", "RECORDING", "VERDICT", "DETAIL");
  s += line;
  auto events_after = [&](int i) {
    for (const ChainEvent& e : r.events) {
      if (e.after != i) continue;
      s += std::string(e.alarm() ? "  !! " : "  -- ") + e.text + "\n";
    }
  };
  events_after(-1);
  for (std::size_t i = 0; i < r.recordings.size(); ++i) {
    const RecordingVerdict& v = r.recordings[i];
    std::string detail = v.detail;
    // The list of changes comes first and the detail follows in brackets, as in "X.mp4 missing
    // (device ...)".
    if (!v.changed.empty()) {
      std::string c;
      for (const std::string& x : v.changed) c += (c.empty() ? "" : "; ") + x;
      detail = c + (detail.empty() ? "" : " (" + detail + ")");
    }
    std::snprintf(line, sizeof line, "%-20s %-13s %s\n", v.files.base.c_str(), seal_verdict_word(v.kind),
                  detail.c_str());
    s += line;
    events_after(static_cast<int>(i));
  }
  // The temporary string with the unconfirmed count lives until the whole call has finished, so
  // its c_str() stays valid for snprintf. With none unconfirmed the part is empty.
  std::snprintf(line, sizeof line,
                "\n%zu recordings: %d unaltered, %d altered, %d unsealed, %d sealed by another device%s; "
                "chain: %d removed\n",
                r.recordings.size(), r.unaltered, r.altered, r.unsealed, r.other_device,
                r.unconfirmed > 0 ? (", " + std::to_string(r.unconfirmed) + " unconfirmed").c_str() : "",
                r.removals);
  s += line;
  return s;
}
