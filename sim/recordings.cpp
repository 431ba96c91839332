/*
 * Gathers facts about recorded MP4 files and checks expectations against them. list_recordings
 * runs inspect_recording on each .mp4 file, which walks the box structure and, when no index is
 * found, asks the recovery scan what could be saved. check_expectation then compares those
 * recordings, the event counts and the logs in Facts with the words of one expectation.
 */
#include "sim/recordings.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "record/mp4_recover.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

// Reads a big-endian number, as MP4 stores them: bytes 00 00 03 E8 give 1000.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t be64(const unsigned char* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

// Walks the top-level boxes; finds moov and reads mvhd's duration from it.
void inspect_mp4(const fs::path& p, Recording* r) {
  std::ifstream in(p, std::ios::binary);
  const std::uint64_t size = r->size;
  std::uint64_t pos = 0;
  // At most 64 boxes are visited, which bounds the work on a damaged file.
  for (int guard = 0; guard < 64 && pos + 8 <= size; ++guard) {
    unsigned char h[16];
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(h), 8)) return;
    std::uint64_t box = be32(h);
    const std::string type(reinterpret_cast<char*>(h + 4), 4);
    std::uint64_t header = 8;
    // A size field of 1 means the real size follows as 64 bits, making the header 16 bytes long.
    if (box == 1) {
      if (!in.read(reinterpret_cast<char*>(h + 8), 8)) return;
      box = be64(h + 8);
      header = 16;
    }
    // A box at least as long as its header also guarantees that pos moves forward.
    if (box < header || pos + box > size) return;  // size 0 (cut off) or damaged
    if (type == "moov") {
      // Set once the whole moov box fits in the file; a missing mvhd costs only the duration.
      r->complete = true;
      // mvhd is the first child in our files; look for it within 1 KiB.
      std::vector<unsigned char> buf(static_cast<size_t>(std::min<std::uint64_t>(box - header, 1024)));
      if (!in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()))) return;
      // Here i is the start of a candidate box: four bytes of size, the type at i + 4 and the body
      // at i + 8. The 32 bytes required cover the version 0 fields read below.
      for (size_t i = 0; i + 32 <= buf.size(); ++i) {
        if (std::equal(buf.begin() + i + 4, buf.begin() + i + 8, "mvhd")) {
          const unsigned char* m = buf.data() + i + 8;
          if (m[0] == 0) {
            // Version 0 has 32-bit times, version 1 has 64-bit ones, which moves the scale from
            // offset 12 to 20 and the duration from 16 to 24. A scale of 1000 and a duration of
            // 90500 give 90.5 s.
            const std::uint32_t scale = be32(m + 12), dur = be32(m + 16);
            if (scale) r->duration_s = double(dur) / scale;
          } else if (i + 44 <= buf.size()) {
            const std::uint32_t scale = be32(m + 20);
            if (scale) r->duration_s = double(be64(m + 24)) / scale;
          }
          break;
        }
      }
      return;
    }
    pos += box;
  }
}

// What the repair tool would make of a recording without its index.
void scan_cut_off(const fs::path& p, Recording* r) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ML_MP4_FD_SOURCE src(fd);
  ML_MP4_RECOVER_INFO info;
  // Any other state, or a failed scan, leaves the recording's repair fields as they were.
  if (src.ok() && ML_MP4_RecoverScan(src, &info) == 0 && info.state == Mp4FileState::CutOff) {
    r->repairable = true;
    r->recoverable_s = info.duration_ms / 1000.0;
    r->recoverable_video_frames = info.video_samples;
  }
  ::close(fd);
}

// An unknown operator counts as not met.
bool compare(long a, const std::string& op, long b) {
  if (op == ">=") return a >= b;
  if (op == "<=") return a <= b;
  if (op == "==") return a == b;
  if (op == ">") return a > b;
  if (op == "<") return a < b;
  if (op == "!=") return a != b;
  return false;
}

// Joins the words from index from with single blanks and drops one enclosing pair of quotes, so
// the words "link and up" become link up.
std::string rest(const std::vector<std::string>& w, size_t from) {
  std::string out;
  for (size_t i = from; i < w.size(); ++i) out += (out.empty() ? "" : " ") + w[i];
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') out = out.substr(1, out.size() - 2);
  return out;
}

}  // namespace

Recording inspect_recording(const std::string& path, bool cut_off_scan) {
  const fs::path p = path;
  std::error_code ec;
  Recording r;
  r.name = p.filename().string();
  const auto stem = p.stem().string();
  // The category is the single character after an underscore at the end of the stem: clip_a.mp4
  // gives a.
  if (stem.size() >= 2 && stem[stem.size() - 2] == '_') r.category = stem.back();
  const std::uintmax_t size = fs::file_size(p, ec);
  // Without a size the boxes can't be walked, so just name and category are filled in.
  if (ec) return r;
  r.size = static_cast<unsigned long long>(size);
  inspect_mp4(p, &r);
  if (!r.complete && cut_off_scan) scan_cut_off(p, &r);
  return r;
}

std::vector<Recording> list_recordings(const std::string& dir) {
  std::vector<Recording> out;
  std::error_code ec;
  // With ec passed, a directory that can't be opened gives an empty list instead of an exception.
  for (auto& e : fs::directory_iterator(dir, ec)) {
    // A folder named like a recording (a stray on the card) is none.
    if (e.path().extension() != ".mp4" || !e.is_regular_file(ec)) continue;
    out.push_back(inspect_recording(e.path().string(), true));
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const Recording& a, const Recording& b) { return a.name < b.name; });
  return out;
}

// Needs at least one word in x.words, since w[0] is read without a check. A known keyword with the
// wrong number of words ends up as unknown.
bool check_expectation(const Expectation& x, const Facts& f, std::string* why) {
  const auto& w = x.words;
  if (w[0] == "recordings" && w.size() == 4) {
    long n = 0;
    for (const auto& r : f.recordings) {
      // A category word longer than one character, other than all, matches nothing and so counts
      // 0.
      if (w[1] == "all" || (w[1].size() == 1 && r.category == w[1][0])) ++n;
    }
    *why = "found " + std::to_string(n);
    return compare(n, w[2], std::atol(w[3].c_str()));
  }
  if (w[0] == "complete" && w.size() == 2 && w[1] == "all") {
    // With no recordings at all the count is 0 and the expectation holds.
    long cut = std::count_if(f.recordings.begin(), f.recordings.end(), [](const Recording& r) { return !r.complete; });
    *why = std::to_string(cut) + " without index";
    return cut == 0;
  }
  if ((w[0] == "reboots" || w[0] == "boots" || w[0] == "resets") && w.size() == 3) {
    const long n = w[0] == "reboots" ? f.reboots : w[0] == "boots" ? f.boots : f.resets;
    *why = "counted " + std::to_string(n);
    return compare(n, w[1], std::atol(w[2].c_str()));
  }
  // A plain, case-sensitive substring search; *why is left as it was, here and for console.
  if (w[0] == "board" && w.size() >= 2) return f.board_log.find(rest(w, 1)) != std::string::npos;
  if (w[0] == "console" && w.size() >= 2) return f.recorder_log.find(rest(w, 1)) != std::string::npos;
  *why = "unknown expectation";
  return false;
}

}  // namespace sim
