/*
 * Turns a path given by the user into a list of recordings, each grouping the files that share one
 * base name. A folder is searched at the places where a card keeps its recordings, while a path to
 * one recording is reduced to its base name and the sibling files are looked up beside it. Both
 * ways sort files by extension through kind_of and store their paths through add_file, and the
 * camera's name pattern supplies date, time and category. The result is sorted by name, and the
 * card's own folder is filled in when a Config folder identifies it.
 */
#include "tools/export_card.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stat follows symlinks, so a link to a regular file counts as one; a missing path gives false.
bool is_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// None marks a name whose extension belongs to no recording. There is no separate kind for .avi,
// which kind_of treats as Mp4.
enum class Kind { None, Mp4, Accel, Gps, Repaired, Seal };

// The kind of a file and its recording's base name.
Kind kind_of(const std::string& name, std::string* base) {
  const std::string l = lower(name);
  // The name must be longer than the extension, so a match leaves a base name of at least one
  // character.
  const auto ends = [&](const std::string& ext) { return l.size() > ext.size() && l.ends_with(ext); };
  // Order matters: ".repaired.mp4" must come before ".mp4". Otherwise "X.repaired.mp4" would be
  // taken as the video of a recording called "X.repaired" instead of the repaired copy of X.
  const struct {
    const char* ext;
    Kind kind;
  } kinds[] = {{".repaired.mp4", Kind::Repaired}, {".mp4", Kind::Mp4}, {".avi", Kind::Mp4},
               {".3gf", Kind::Accel},           {".gps", Kind::Gps},   {".seal", Kind::Seal}};
  for (const auto& k : kinds) {
    const std::string ext = k.ext;
    if (ends(ext)) {
      *base = name.substr(0, name.size() - ext.size());
      return k.kind;
    }
  }
  return Kind::None;
}

// Each kind has a single slot, so a second file of the same kind replaces the path stored earlier.
void add_file(RecordingFiles* r, Kind kind, const std::string& path) {
  switch (kind) {
    case Kind::Mp4: r->mp4 = path; break;
    case Kind::Accel: r->accel = path; break;
    case Kind::Gps: r->gps = path; break;
    case Kind::Repaired: r->repaired = path; break;
    case Kind::Seal: r->seal = path; break;
    case Kind::None: break;
  }
}

// An empty dir yields the bare name, not "/name", which would point at the root of the file
// system.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Every recording in one folder, by base name.
bool scan_folder(const std::string& dir, std::vector<RecordingFiles>* out, bool only_named, bool seal_only) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  std::map<std::string, RecordingFiles> found;
  for (const fs::directory_entry& e : it) {
    // An entry whose type cannot be read, for example because it was just deleted, is skipped
    // instead of ending the whole scan.
    std::error_code fec;
    if (!e.is_regular_file(fec)) continue;
    const std::string name = e.path().filename().string();
    std::string base;
    const Kind kind = kind_of(name, &base);
    if (kind == Kind::None) continue;
    RecordingFiles probe;
    const bool named = parse_recording_name(base, &probe);
    if (only_named && !named) continue;
    // The first file of a base name creates the entry with the parsed date; later ones, such as
    // the .gps beside the .mp4, find it and only add their path.
    auto [pos, fresh] = found.try_emplace(base, probe);
    if (fresh) {
      pos->second.dir = dir;
      pos->second.base = base;
    }
    add_file(&pos->second, kind, join(dir, name));
  }
  for (auto& [base, r] : found) {
    // A repaired copy alone is not a recording of its own; a seal alone is
    // one whose files are gone, which only the seal's check wants to see.
    if (r.mp4.empty() && r.accel.empty() && r.gps.empty() && (!seal_only || r.seal.empty())) continue;
    out->push_back(r);
  }
  return true;
}

}  // namespace

// Accepts exactly 17 characters, as in "20240131_120000_N": date at 0 to 7, time at 9 to 14,
// category at 16. Nothing is stored in out until all checks have passed, so a rejected name leaves
// it unchanged.
bool parse_recording_name(const std::string& base, RecordingFiles* out) {
  if (base.size() != 17 || base[8] != '_' || base[15] != '_') return false;
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) {
    if (!std::isdigit(static_cast<unsigned char>(base[i]))) return false;
  }
  const char cat = base[16];
  if (cat != 'N' && cat != 'P' && cat != 'M' && cat != 'E') return false;
  // stoi cannot throw here, because each position it reads was checked to be a digit above.
  const auto num = [&](int at, int len) { return std::stoi(base.substr(at, len)); };
  const int mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  // Second 60 is let through, which leaves room for a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  out->named = true;
  out->year = num(0, 4);
  out->month = mo;
  out->day = d;
  out->hour = h;
  out->minute = mi;
  out->second = s;
  out->category = cat;
  return true;
}

std::string RecordingFiles::date_text() const {
  if (!named) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::string RecordingFiles::time_text() const {
  if (!named) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, second);
  return buf;
}

long long RecordingFiles::start_local_ms() const {
  if (!named) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, so this computer's time zone does not shift them:
  // 20240131_120000 gives 1706702400000.
  return static_cast<long long>(timegm(&tm)) * 1000;
}

bool find_recordings(const std::string& path, CardScan* out, std::string* error, bool seal_only) {
  *out = CardScan{};
  if (is_dir(path)) {
    // The card's root, its Torvanix folder, or a Record folder (or any
    // folder of recordings).
    const std::string candidates[] = {join(path, "Torvanix/Record"), join(path, "Record"), path};
    // Goes from the deepest layout to the path itself. The first folder that exists is the one
    // used, even if it turns out to hold no recordings; the path itself is known to exist, so one
    // candidate matches.
    for (const std::string& dir : candidates) {
      if (!is_dir(dir)) continue;
      out->folder = dir;
      if (!scan_folder(dir, &out->recordings, true, seal_only)) {
        *error = path + ": cannot read the folder";
        return false;
      }
      break;
    }
    if (out->recordings.empty()) {
      *error = path + ": no recordings found (looked for YYYYMMDD_HHMMSS_X.mp4, .3gf and .gps files in " +
               out->folder + ")";
      return false;
    }
  } else {
    // A recording, named by one of its files or by its path without extension.
    const fs::path p(path);
    std::string dir = p.parent_path().string();
    const std::string name = p.filename().string();
    std::string base;
    const Kind kind = kind_of(name, &base);
    // With no known extension the whole file name is taken as the base name.
    if (kind == Kind::None) base = name;
    if (kind == Kind::Repaired) {
      *error = path + ": a repaired copy; name the recording itself (" + base + ".mp4)";
      return false;
    }
    RecordingFiles r;
    // The result is ignored on purpose: a single recording may have any name, and then just stays
    // without date and category.
    parse_recording_name(base, &r);
    r.dir = dir;
    r.base = base;
    // Extensions are tried one by one with the base name as given. Both spellings of .mp4 are
    // listed because file names may be case-sensitive.
    for (const char* ext : {".mp4", ".MP4", ".avi", ".3gf", ".gps", ".repaired.mp4", ".seal"}) {
      const std::string f = join(dir, base + ext);
      std::string b;
      if (is_file(f)) add_file(&r, kind_of(base + ext, &b), f);
    }
    if (r.mp4.empty() && r.accel.empty() && r.gps.empty() && (!seal_only || r.seal.empty())) {
      *error = path + ": no such recording (none of " + base + ".mp4, .3gf, .gps found)";
      return false;
    }
    // Sibling files alone are not enough: if the path names X.gps and just X.mp4 exists, the
    // request is refused. Only an existing file or the path without extension is accepted.
    if (!is_file(path) && path != join(dir, base)) {
      *error = path + ": no such file";
      return false;
    }
    out->folder = dir.empty() ? "." : dir;
    out->recordings.push_back(r);
  }
  // The card's folder is the one above Record, when it holds Config/.
  const fs::path above = fs::path(out->folder).lexically_normal().parent_path();
  // For "/mnt/Torvanix/Record" this tests "/mnt/Torvanix/Config". A relative folder such as
  // "Record" has an empty parent, so card stays empty.
  if (!above.empty() && is_dir((above / "Config").string())) out->card = above.string();
  // Camera names start with fixed-width date and time digits, so plain string order is also time
  // order.
  std::sort(out->recordings.begin(), out->recordings.end(),
            [](const RecordingFiles& a, const RecordingFiles& b) { return a.base < b.base; });
  return true;
}
