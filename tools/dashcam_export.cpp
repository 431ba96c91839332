// dashcam-export: turns the side files of the camera's recordings into
// files a PC understands (accelerometer CSV, GPS CSV and GPX tracks), and
// makes a report of a whole card that a browser shows without any viewer
// software.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "storage/side_file_reader.h"
#include "tools/duration_text.h"
#include "tools/export_card.h"
#include "tools/export_formats.h"
#include "tools/export_media.h"
#include "tools/export_report.h"
#include "tools/seal_verify.h"

namespace {

namespace fs = std::filesystem;

// Each code outranks the ones before it, so that the run can report the highest that applied.
// raise_status relies on this numeric order, and so does the final return in main.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitDamaged = 2;
constexpr int kExitWriteFailed = 3;
constexpr int kExitSeals = 4;

// Side files are small (a few KiB a minute); anything far larger is not one.
constexpr std::uintmax_t kMaxSideFile = 64u * 1024u * 1024u;

// The defaults, file names and exit codes in this text are typed out by hand, so a change to
// Options, the exit constants or the output names has to be repeated here. It goes to stdout only
// for --help; usage errors print a one-line hint on stderr instead.
constexpr const char kHelp[] =
    "Usage: dashcam-export [OPTIONS] PATH...\n"
    "\n"
    "Exports what the dash camera records next to every video: the accelerometer\n"
    "samples (NAME.3gf) and the GPS sentences (NAME.gps). PATH is a recording (any\n"
    "of its files, or its name without extension), a Record folder, or the card\n"
    "itself (the folder that holds Torvanix).\n"
    "\n"
    "For every recording it writes, into the output folder:\n"
    "  NAME.accel.csv  time, offset_s, x_g, y_g, z_g: one row per sample (10 a second)\n"
    "  NAME.gps.csv    camera_time, utc_time, latitude, longitude, speed_kmh,\n"
    "                  course_deg, fix, quality, satellites, hdop, altitude_m: one row\n"
    "                  per second of GPS data, also without a fix (fix 0)\n"
    "  NAME.gpx        the track (GPX 1.0, with speed) of the seconds with a fix;\n"
    "                  not written when there is none\n"
    "\n"
    "Options:\n"
    "  -o, --output DIR     write into DIR (default: the current folder); it is\n"
    "                       created when missing\n"
    "      --csv            write the CSV tables\n"
    "      --gpx            write the GPX tracks\n"
    "      --html           write a report of the card, dashcam-report.html: the\n"
    "                       recordings by day and category (N normal, P parking,\n"
    "                       M manual, E event) with a thumbnail, length, whether\n"
    "                       the file is complete, cut off, or repaired (a\n"
    "                       NAME.repaired.mp4 beside it plays instead; the file is\n"
    "                       then no problem any more), why it was recorded and every\n"
    "                       event in it (shock with its g and axis, over-speed\n"
    "                       with its speed and the limit, motion while parked,\n"
    "                       the button) with the camera's clock time, the place\n"
    "                       and a link that plays the video from there; the start\n"
    "                       and end position and the distance; an accelerometer\n"
    "                       chart and the GPS track (north up, one scale for the\n"
    "                       whole page) with the events marked; and the video\n"
    "                       playable in the page, a cursor following it on the\n"
    "                       chart and the track (linked, not copied: keep the\n"
    "                       card where it is). Each day opens with a timeline:\n"
    "                       the recordings as bars on a clock axis, the gaps\n"
    "                       shaded and named from the recordings and the card's\n"
    "                       SD logs (starting, power cut, unit off, card stall,\n"
    "                       not recording), the events marked. The page fits a\n"
    "                       phone's window. Thumbnails need ffmpeg.\n"
    "      --report FILE    the report's file name (implies --html)\n"
    "                       Without --csv, --gpx or --html: --csv and --gpx.\n"
    "      --counts-per-g N accelerometer counts per g (default 128: the +-4 g range\n"
    "                       the camera sets; 256 for +-2 g, 64 for +-8 g)\n"
    "      --no-thumbnails  make the report without thumbnails (no ffmpeg needed)\n"
    "      --verify         also check the camera's seals (as dashcam-verify does):\n"
    "                       the table is printed, and the report shows each\n"
    "                       recording's verdict and what the chain of seals shows\n"
    "  -f, --force          overwrite files that exist already\n"
    "  -q, --quiet          print nothing but problems\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "Times: the accelerometer 'time' is the camera's clock, counted from the time\n"
    "in the recording's name (to the second); GPS 'camera_time' is the camera's\n"
    "clock when the sentences came in and 'utc_time' the satellites' time.\n"
    "Events are found by the camera's own rules with the settings in the card's\n"
    "Config/config.ini (or the camera's defaults): a shock where a sample differs\n"
    "from one of the 20 before it by more than the sensitivity, an over-speed where\n"
    "a second with a fix is faster than the speed alert's limit. Lengths are\n"
    "written as a player shows them (1:01 is a minute and a second).\n"
    "\n"
    "Damaged files (cut off by a power loss, overwritten) are exported up to the\n"
    "damage, and the damage is reported.\n"
    "\n"
    "Exit status:\n"
    "  0  everything was exported\n"
    "  1  usage error\n"
    "  2  a file or recording was missing, unreadable or damaged (everything\n"
    "     readable was still exported)\n"
    "  3  an output file could not be written\n"
    "  4  with --verify: a recording altered, removed or sealed by another device,\n"
    "     or the seals could not be checked\n"
    "The highest status that applies is returned.\n";

// What the command line asked for. main fills it and, when neither csv, gpx nor html was chosen,
// turns on csv and gpx. thumbnails may still be switched off later, when ffmpeg turns out not to
// run.
struct Options {
  std::string output = ".";
  std::string report_name = "dashcam-report.html";
  bool csv = false, gpx = false, html = false;
  bool thumbnails = true;
  bool force = false;
  bool quiet = false;
  // Divides raw accelerometer readings into g: at 128 counts per g a reading of 64 is half a g.
  // The CSV, the event search and the report all take this same value, so they agree with each
  // other.
  double counts_per_g = kDefaultCountsPerG;
};

// Counts for the closing summary. accel and gps count side files that could be read, damaged ones
// included; gpx counts recordings with at least one fix, whether or not a track was asked for;
// damaged counts recordings with problems, not the problems themselves.
struct Totals {
  std::size_t recordings = 0, accel = 0, gps = 0, gpx = 0, damaged = 0, files_written = 0;
};

int g_status = kExitOk;
// Only ever raises the status, so a later, milder trouble can't hide an earlier one: after a
// failed write (3), a damaged recording (2) leaves it at 3.
void raise_status(int s) {
  if (s > g_status) g_status = s;
}

// Goes to stderr and does not look at --quiet, so problems still show in a quiet run and stay out
// of redirected progress output. It leaves the exit status alone; callers raise that themselves.
void problem(const std::string& what) { std::fprintf(stderr, "dashcam-export: %s\n", what.c_str()); }

// Loads a side file into memory, or returns false with a reason in error that the caller prefixes
// with the file's name. An empty file is a success with an empty string.
bool read_whole(const std::string& path, std::string* out, std::string* error) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    *error = "cannot read: " + ec.message();
    return false;
  }
  // The size is checked before the file is opened, so a huge file under a side file's name is
  // refused without being loaded. Exactly 64 MiB is still accepted.
  if (size > kMaxSideFile) {
    *error = "too large to be a side file (" + std::to_string(size) + " bytes)";
    return false;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (f.bad()) {
    *error = "read error";
    return false;
  }
  return true;
}

// Writes a whole output file, or nothing: through a temporary file renamed
// into place.
class Writer {
 public:
  // Keeps a reference, so the Options must outlive the Writer. One Writer serves the whole run,
  // because the set of names already used and the file count have to span all cards.
  explicit Writer(const Options& opt) : opt_(opt) {}

  // Returns true only once the file stands under its final name. On failure it has already printed
  // the problem and raised the status, so callers merely leave the name out of their progress
  // line.
  bool write(const std::string& name, const std::string& content) {
    const std::string path = (fs::path(opt_.output) / name).string();
    // Recordings of the same name from two folders or cards map to one output path. This check
    // comes before the --force test, so that --force can't make the second recording replace the
    // first one's output.
    if (!written_.insert(path).second) {
      problem(path + ": written already in this run (two recordings of the same name?); kept the first");
      raise_status(kExitWriteFailed);
      return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is missing also counts as
    // existing and is not replaced without --force.
    if (!opt_.force && ::lstat(path.c_str(), &st) == 0) {
      problem(path + ": exists already (use --force to overwrite it)");
      raise_status(kExitWriteFailed);
      return false;
    }
    // The temporary file lies beside the target because rename can't cross file systems; within
    // one it replaces the target in a single step, so a reader never sees half a file.
    std::string tmp = path + ".XXXXXX";
    // mkstemp writes the chosen name back over the X characters, so it needs a writable buffer
    // with a terminating zero; the real name is copied to tmp afterwards for rename and unlink.
    std::vector<char> templ(tmp.begin(), tmp.end());
    templ.push_back('\0');
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) {
      problem(path + ": cannot create: " + std::strerror(errno));
      raise_status(kExitWriteFailed);
      return false;
    }
    tmp = templ.data();
    std::size_t done = 0;
    bool ok = true;
    // write may take only part of the data, so done advances by what was accepted and the rest is
    // offered again. A signal interrupting the call before any byte was written just means another
    // try. Empty content skips the loop and gives an empty file.
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Saved at once because fchmod and close below may change errno, and the message for a failed
    // write needs the reason of that write.
    const int err = errno;
    // mkstemp creates the file readable by its owner only, so the usual read permissions are set
    // here. The call stands before "&& ok", as close does below, so both run even after a failed
    // write and the descriptor isn't leaked.
    ok = ::fchmod(fd, 0644) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // Rename happens only if every earlier step succeeded; otherwise an existing target stays
    // untouched. The errno shown is rename's when all before it went well, else the saved one, and
    // it is read before unlink can alter it.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      problem(path + ": cannot write: " + std::strerror(ok ? errno : err));
      ::unlink(tmp.c_str());
      raise_status(kExitWriteFailed);
      return false;
    }
    ++files_;
    return true;
  }
  std::size_t files() const { return files_; }

 private:
  const Options& opt_;
  std::set<std::string> written_;
  std::size_t files_ = 0;
};

// The PC's local time to the minute, such as 2024-03-05 09:07, for the report's heading data. It
// is unrelated to the camera's clock used for recordings and events.
std::string local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// One PATH argument that was found, with everything its recordings share. main completes each Card
// before the first export, since export_recording needs the rules and the logs of the recording's
// own card.
struct Card {
  CardScan scan;
  std::string named_as;
  CardRules rules;
  SdLogFacts logs;  // the camera's SD logs (the report's timeline reads them)
};

// Reads the side files of one recording into the report entry and writes
// the CSV and GPX files asked for; one line of what happened.
void export_recording(const Card& card, const Options& opt, Writer* out, Totals* totals, ReportRecording* rep,
                      std::string* line) {
  // The caller must have set rep->files already; everything else in rep is filled from here on.
  // The texts collected in done become the progress line, while rep->problems decides whether the
  // recording counts as damaged.
  const RecordingFiles& r = rep->files;
  std::vector<std::string> done;

  // A missing accelerometer file is a problem, whereas a missing GPS file further down is passed
  // over in silence and leaves the exit status as it is.
  if (r.accel.empty()) {
    rep->problems.push_back("the accelerometer file " + r.base + ".3gf is missing");
  } else {
    std::string bytes, error;
    if (!read_whole(r.accel, &bytes, &error)) {
      rep->accel_error = r.base + ".3gf: " + error;
      rep->problems.push_back(rep->accel_error);
    } else {
      // Damage does not stop the export: the samples that were read still go into the CSV and the
      // event search, and the damage is only noted as a problem. accel_read tells this case apart
      // from a file that could not be loaded at all.
      read_3gf(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), &rep->accel);
      rep->accel_read = true;
      if (rep->accel.damaged) rep->problems.push_back(r.base + ".3gf: " + rep->accel.problem);
      ++totals->accel;
      std::string what = std::to_string(rep->accel.records.size()) + " accelerometer samples";
      // With opt.csv off, the && keeps the table from being built or written. The arrow and file
      // name are added only after a successful write, so the progress line names no file that
      // isn't there.
      if (opt.csv && out->write(r.base + ".accel.csv", accel_csv(rep->accel, r.start_local_ms(), opt.counts_per_g))) {
        what += " -> " + r.base + ".accel.csv";
      }
      done.push_back(what);
    }
  }

  if (!r.gps.empty()) {
    std::string text, error;
    if (!read_whole(r.gps, &text, &error)) {
      rep->gps_error = r.base + ".gps: " + error;
      rep->problems.push_back(rep->gps_error);
    } else {
      read_gps(text, &rep->gps);
      rep->gps_read = true;
      ++totals->gps;
      if (rep->gps.damaged) {
        std::string p = r.base + ".gps: ";
        // Joins whichever of the two counts is not zero: 3 bad sentences and 12 stray bytes give
        // "3 unreadable sentences and 12 bytes of unreadable text", followed by the first problem
        // in brackets if there is one.
        if (rep->gps.bad_sentences) p += std::to_string(rep->gps.bad_sentences) + " unreadable sentences";
        if (rep->gps.bad_sentences && rep->gps.garbage_bytes) p += " and ";
        if (rep->gps.garbage_bytes) p += std::to_string(rep->gps.garbage_bytes) + " bytes of unreadable text";
        if (!rep->gps.problems.empty()) p += " (first " + rep->gps.problems.front() + ")";
        p += ", skipped";
        rep->problems.push_back(p);
      }
      const std::size_t fixes = fix_count(rep->gps);
      std::string what = std::to_string(rep->gps.blocks.size()) + " s of GPS data, " + std::to_string(fixes) +
                         " with a fix";
      std::vector<std::string> files;
      if (opt.csv && out->write(r.base + ".gps.csv", gps_csv(rep->gps))) files.push_back(r.base + ".gps.csv");
      // Counted from the fixes alone, so the summary tells how many recordings have a track even
      // when --gpx is off. The track itself is written only if there is a fix to put in it.
      if (fixes > 0) ++totals->gpx;
      if (opt.gpx && fixes > 0 && out->write(r.base + ".gpx", gpx_track(rep->gps, r.base))) {
        files.push_back(r.base + ".gpx");
      }
      // Two files give " -> NAME.gps.csv, NAME.gpx"; with no file the text ends after the count of
      // fixes.
      for (std::size_t i = 0; i < files.size(); ++i) what += (i ? ", " : " -> ") + files[i];
      done.push_back(what);
    }
  }

  // The video is looked at only for the report. Without --html a missing or cut off video is
  // therefore not noticed here, and does not affect the exit status.
  if (opt.html) {
    const std::string report_dir = opt.output;
    if (!r.mp4.empty()) {
      // Links are made relative to the output folder, where the report is written, so they hold
      // only while the report and the recordings keep their places relative to each other.
      rep->mp4_href = relative_href(report_dir, r.mp4);
      ML_MP4_RECOVER_INFO info;
      std::string error;
      if (!scan_recording(r.mp4, &info, &error)) {
        rep->scan_error = error;
        rep->problems.push_back(r.base + ".mp4: " + error);
      } else {
        rep->scanned = true;
        rep->state = info.state;
        rep->problem = info.problem;
        rep->chain_break = info.chain_break;
        rep->duration_ms = info.duration_ms;
        rep->video_frames = info.video_samples;
        rep->audio_frames = info.audio_samples;
        rep->width = info.width;
        rep->height = info.height;
        rep->has_audio = info.has_audio;
        rep->file_size = info.file_size;
        // A first value in seconds, 61000 ms being 61.0; a complete file may get a better one
        // below. For a cut off file it stays, and is the length that the repair hint names.
        rep->length_s = info.duration_ms / 1000.0;
        recording_span_of(info, &rep->span);
        rep->span.path = r.mp4;
        rep->span.name = r.base + ".mp4";
        // The SD logs are looked up by file name with extension, so span.name has to be set first.
        // A file that is whole now can still have ended in a cut, if the logs list it as
        // completed.
        rep->ended_in_cut = info.state == Mp4FileState::CutOff || card.logs.completed.count(rep->span.name) > 0;
        // The start time inside the video takes precedence; the time from the recording's name is
        // used further down only if this one is absent.
        if (info.has_start_time) {
          rep->has_start = true;
          rep->start_local_ms = static_cast<std::int64_t>(info.start_local_ms);
        }
        if (info.state == Mp4FileState::Complete) {
          rep->video_href = rep->mp4_href;
          // What a player shows for it.
          double s = 0;
          // If the duration can't be read, length_s keeps the scanned value instead of turning
          // into zero.
          if (movie_duration_s(r.mp4, &s)) rep->length_s = s;
        } else if (info.state == Mp4FileState::CutOff) {
          // A copy dashcam-repair made plays instead, when it is whole; the
          // file is then not a problem any more.
          ML_MP4_RECOVER_INFO copy;
          std::string copy_error;
          // Only a copy that scans as complete replaces the original as the playable video. No
          // problem is then added, so a repaired recording does not by itself raise the exit
          // status, though rep->state still says CutOff.
          if (!r.repaired.empty() && scan_recording(r.repaired, &copy, &copy_error) &&
              copy.state == Mp4FileState::Complete) {
            rep->video_href = relative_href(report_dir, r.repaired);
            rep->video_is_repaired = true;
          } else {
            // Reached with no copy at all or with an unusable one. Only the second gets this note;
            // copy_error is empty when the copy was scanned but is not complete, and then no
            // reason is appended.
            if (!r.repaired.empty()) {
              rep->problems.push_back(r.base + ".repaired.mp4 is not a whole repaired copy" +
                                      (copy_error.empty() ? std::string() : ": " + copy_error) + "; ignored");
            }
            rep->problems.push_back(r.base + ".mp4 was cut off (" + info.chain_break + "); dashcam-repair recovers " +
                                    duration_text(rep->length_s) + " of it");
          }
        } else {
          rep->problems.push_back(r.base + ".mp4: " + info.problem);
        }
        if (opt.thumbnails && info.state != Mp4FileState::Unrecoverable) {
          // A failed thumbnail becomes a note and not a problem, so it neither counts as damage
          // nor changes the exit status.
          if (!make_thumbnail(r.mp4, info, 320, &rep->thumbnail_jpeg, &error)) {
            rep->thumbnail_note = "no thumbnail: " + error;
          }
        }
      }
      if (rep->scanned) {
        // The repaired case must be tested before CutOff, because a recording with a repaired copy
        // keeps the state CutOff and would otherwise be reported as merely cut off.
        const char* state = rep->state == Mp4FileState::Complete ? "complete"
                            : rep->video_is_repaired            ? "cut off, repaired copy"
                            : rep->state == Mp4FileState::CutOff ? "cut off"
                                                                 : "not playable";
        // Put at the front because the side files were handled first, yet the line should open
        // with the video.
        done.insert(done.begin(), duration_text(rep->length_s) + " video, " + state);
      }
    } else {
      rep->problems.push_back("the video file " + r.base + ".mp4 is missing");
    }
  }

  // The events: when on the camera's clock the video starts (its own
  // start-time box, else its name).
  if (!rep->has_start && r.named) {
    rep->has_start = true;
    rep->start_local_ms = r.start_local_ms();
  }
  // Must come after both side files and the start time are in rep, as the events are drawn from
  // them. It runs without --html too, because the progress line lists the events.
  find_events(rep, card.rules, opt.counts_per_g);
  if (!rep->events.empty()) {
    std::string what = "events:";
    for (std::size_t i = 0; i < rep->events.size(); ++i) {
      const ReportEvent& e = rep->events[i];
      // Shows the camera's clock time where the event has one, otherwise its offset into the
      // recording.
      what += (i ? ", " : " ") + e.what + " at " + (e.has_clock ? clock_text(e.local_ms) : duration_text(e.t_s));
    }
    done.push_back(what);
  }

  // One raise for the whole recording, however many problems it has. A status of 3 set by a failed
  // write above is kept.
  if (!rep->problems.empty()) {
    ++totals->damaged;
    raise_status(kExitDamaged);
  }
  *line = r.base + ": ";
  for (std::size_t i = 0; i < done.size(); ++i) *line += (i ? "; " : "") + done[i];
  if (done.empty()) *line += "nothing to export";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  bool verify = false;
  // Options without a short letter get values from 1000 up, out of the range of characters, so
  // they can't collide with 'o', 'f', 'q' or 'h' in the switch.
  enum { kCsv = 1000, kGpx, kHtml, kReport, kCounts, kNoThumbs, kVersion, kVerify };
  static const struct option kLong[] = {
      {"output", required_argument, nullptr, 'o'},    {"csv", no_argument, nullptr, kCsv},
      {"gpx", no_argument, nullptr, kGpx},            {"html", no_argument, nullptr, kHtml},
      {"report", required_argument, nullptr, kReport}, {"counts-per-g", required_argument, nullptr, kCounts},
      {"no-thumbnails", no_argument, nullptr, kNoThumbs}, {"force", no_argument, nullptr, 'f'},
      {"quiet", no_argument, nullptr, 'q'},           {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},    {"verify", no_argument, nullptr, kVerify},
      {nullptr, 0, nullptr, 0},
  };
  int c = 0;
  while ((c = getopt_long(argc, argv, "o:fqh", kLong, nullptr)) != -1) {
    switch (c) {
      case 'o': opt.output = optarg; break;
      case kCsv: opt.csv = true; break;
      case kGpx: opt.gpx = true; break;
      case kHtml: opt.html = true; break;
      case kReport:
        opt.html = true;
        opt.report_name = optarg;
        break;
      case kCounts: {
        char* end = nullptr;
        const double v = std::strtod(optarg, &end);
        // Refuses an empty argument, trailing text such as "128x", and values out of range. The
        // range is written as a negated "inside" test because strtod accepts "nan", for which
        // every comparison is false; "v < 1 || v > 100000" would let it through.
        if (end == optarg || *end != '\0' || !(v >= 1 && v <= 100000)) {
          std::fprintf(stderr, "dashcam-export: --counts-per-g takes a number from 1 to 100000, not '%s'\n", optarg);
          return kExitUsage;
        }
        opt.counts_per_g = v;
        break;
      }
      case kNoThumbs: opt.thumbnails = false; break;
      case kVerify: verify = true; break;
      case 'f': opt.force = true; break;
      case 'q': opt.quiet = true; break;
      case 'h': std::fputs(kHelp, stdout); return kExitOk;
      case kVersion: std::puts("dashcam-export 1.0"); return kExitOk;
      default:
        std::fputs("Try 'dashcam-export --help' for more information.\n", stderr);
        return kExitUsage;
    }
  }
  if (optind >= argc) {
    std::fputs("dashcam-export: no recording, folder or card named\nTry 'dashcam-export --help' for more information.\n",
               stderr);
    return kExitUsage;
  }
  // The name is joined to the output folder, so a slash would move the report elsewhere and break
  // the links made relative to that folder.
  if (opt.report_name.empty() || opt.report_name.find('/') != std::string::npos) {
    std::fputs("dashcam-export: --report takes a file name; use --output for the folder\n", stderr);
    return kExitUsage;
  }
  // The tables and tracks are the default only if no kind of output was named; --html or --report
  // alone writes just the report.
  if (!opt.csv && !opt.gpx && !opt.html) opt.csv = opt.gpx = true;

  std::error_code ec;
  fs::create_directories(opt.output, ec);
  // An existing folder is no error for create_directories, so the result is judged by the error
  // code and by whether a folder is really there.
  if (ec || !fs::is_directory(opt.output, ec)) {
    problem(opt.output + ": cannot make the output folder" + (ec ? ": " + ec.message() : std::string()));
    return kExitWriteFailed;
  }

  std::vector<Card> cards;
  for (int i = optind; i < argc; ++i) {
    Card card;
    card.named_as = argv[i];
    std::string error;
    // A PATH that can't be searched costs only itself: it raises the status to 2 and the others
    // are still exported.
    if (!find_recordings(argv[i], &card.scan, &error)) {
      problem(error);
      raise_status(kExitDamaged);
      continue;
    }
    // The rules come from the card when one was recognised and its settings could be read;
    // otherwise the defaults replace them as a whole. Events can't be judged without rules.
    if (card.scan.card.empty() || !card_rules(card.scan.card, &card.rules)) card.rules = default_rules();
    if (!card.scan.card.empty()) read_sd_logs(card.scan.card + "/System", &card.logs);
    cards.push_back(std::move(card));
  }

  Writer out(opt);
  Totals totals;
  std::size_t all = 0;
  // The total is needed before the first export, for the "[3/12]" in front of each progress line.
  for (const Card& card : cards) all += card.scan.recordings.size();
  ReportInput report;
  report.made_at = local_now();
  report.counts_per_g = opt.counts_per_g;
  // The report is one page for all cards, so their names are joined with commas and their log
  // entries appended in the order of the command line.
  for (const Card& card : cards) {
    if (!report.card.empty()) report.card += ", ";
    report.card += card.named_as;
    SdLogFacts& l = report.logs;
    l.power_on.insert(l.power_on.end(), card.logs.power_on.begin(), card.logs.power_on.end());
    l.started.insert(l.started.end(), card.logs.started.begin(), card.logs.started.end());
    l.ends.insert(l.ends.end(), card.logs.ends.begin(), card.logs.ends.end());
    l.stalls.insert(l.stalls.end(), card.logs.stalls.begin(), card.logs.stalls.end());
    l.completed.insert(card.logs.completed.begin(), card.logs.completed.end());
    for (const std::string& p : card.logs.problems) report.notes.push_back(p);
  }
  if (opt.html && opt.thumbnails) {
    std::string error;
    // Tried once up front, so a missing ffmpeg gives one message and one note in the report
    // instead of a failure for every recording. The exit status is not raised. It must run before
    // the exports, which read opt.thumbnails.
    if (!run_program({"ffmpeg", "-nostdin", "-version"}, 30, &error)) {
      problem("no thumbnails: " + error);
      report.notes.push_back("No thumbnails: " + error + ".");
      opt.thumbnails = false;
    }
  }

  std::size_t n = 0;
  for (const Card& card : cards) {
    for (const RecordingFiles& r : card.scan.recordings) {
      ++n;
      ReportRecording rep;
      // export_recording reads its input from rep.files, so this has to be set before the call.
      rep.files = r;
      std::string line;
      export_recording(card, opt, &out, &totals, &rep, &line);
      ++totals.recordings;
      if (!opt.quiet) {
        if (all > 1) std::printf("[%zu/%zu] ", n, all);
        std::printf("%s\n", line.c_str());
      }
      for (const std::string& p : rep.problems) problem(p);
      // Piped output is buffered in blocks; flushing here lets progress appear recording by
      // recording.
      std::fflush(stdout);
      if (opt.html) {
        // The report keeps what it draws, not the sample tables.
        report.recordings.push_back(std::move(rep));
      }
    }
  }

  bool seals_bad = false;
  // Runs after all exports, because the verdicts are attached to entries in report.recordings, and
  // before the report is rendered. Without --html that list is empty, and only the printed table
  // and the exit status remain.
  if (verify) {
    report.seals_checked = true;
    for (const Card& card : cards) {
      VerifyResult vr;
      std::string error;
      if (!verify_recordings(card.named_as, VerifyOptions{}, &vr, &error)) {
        problem("seals: " + error);
        // Seals that could not be checked count the same as bad ones for the exit status; the next
        // card is still checked.
        seals_bad = true;
        continue;
      }
      std::fputs(verify_table(vr).c_str(), stdout);
      seals_bad = seals_bad || vr.status() == 2;
      for (const RecordingVerdict& v : vr.recordings) {
        for (ReportRecording& rep : report.recordings) {
          // The folder is compared as well as the name, since two folders can hold recordings with
          // the same name and a verdict must not land on the wrong one.
          if (rep.files.base != v.files.base || rep.files.dir != v.files.dir) continue;
          rep.seal_verdict = seal_verdict_word(v.kind);
          // Sorts the verdicts into three classes for the page: Unaltered is "ok", Unsealed and
          // Unconfirmed are "unsealed", and any other kind, including one added later, falls into
          // "bad".
          rep.seal_class = v.kind == SealVerdictKind::Unaltered ? "ok"
                           : v.kind == SealVerdictKind::Unsealed || v.kind == SealVerdictKind::Unconfirmed
                               ? "unsealed"
                               : "bad";
          // The list of changes, joined with semicolons, is preferred; the verdict's general
          // detail is used only if nothing is listed as changed.
          std::string d;
          for (const std::string& c : v.changed) d += (d.empty() ? "" : "; ") + c;
          rep.seal_detail = d.empty() ? v.detail : d;
        }
      }
      for (const ChainEvent& e : vr.events) {
        const std::string after =
            e.after >= 0 ? vr.recordings[static_cast<std::size_t>(e.after)].files.base : std::string();
        report.seal_chain.push_back({after, e.text, e.alarm()});
      }
    }
  }

  std::string report_path;
  // Written last, once the verdicts are in, and through the same Writer, so it obeys --force and
  // counts among the files. If no PATH could be searched there is no report.
  if (opt.html && !cards.empty()) {
    if (out.write(opt.report_name, render_report(report))) {
      report_path = (fs::path(opt.output) / opt.report_name).string();
    }
  }

  if (!opt.quiet) {
    std::printf("%zu recording%s: %zu accelerometer file%s, %zu GPS file%s (%zu track%s with a fix)", totals.recordings,
                totals.recordings == 1 ? "" : "s", totals.accel, totals.accel == 1 ? "" : "s", totals.gps,
                totals.gps == 1 ? "" : "s", totals.gpx, totals.gpx == 1 ? "" : "s");
    if (totals.damaged) std::printf("; %zu with problems (see above)", totals.damaged);
    std::printf("\n%zu file%s written to %s\n", out.files(), out.files() == 1 ? "" : "s", opt.output.c_str());
    if (!report_path.empty()) std::printf("report: %s (open it in a web browser)\n", report_path.c_str());
  }
  // 4 is above anything raise_status is given in this program, so returning it first keeps the
  // promise that the highest status wins.
  if (seals_bad) return kExitSeals;
  return g_status;
}
