// dashcam-repair: makes recordings that were cut off (power loss, card pulled
// out) playable again, from the recovery records the camera writes in front
// of every sample.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "record/mp4_recover.h"
#include "storage/card_error.h"

namespace {

// The values rise with severity because main keeps the largest result over all inputs: a write
// failure (3) outranks an unrecoverable file (2), and both outrank a usage error (1). A new code
// must be placed with that order in mind.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitUnrecoverable = 2;
constexpr int kExitWriteFailed = 3;

// The option list has to stay in step with kLong and the short option string in main, and the exit
// status section with the kExit constants and the way main combines them.
constexpr const char kHelp[] =
    "Usage: dashcam-repair [OPTIONS] FILE...\n"
    "\n"
    "Makes dash-camera recordings that were cut off before the camera could close\n"
    "them (power loss, card pulled out) playable again. Such a file has no index\n"
    "(no 'moov' box) and so will not play, but the camera writes a small recovery\n"
    "record in front of every video and audio frame. dashcam-repair follows those\n"
    "records from the start of the file, keeps every whole frame up to the point\n"
    "where the recording was cut, and writes the index for them. Where a record or\n"
    "a frame is damaged it goes on at the next frame whose records hold again, so\n"
    "the damage costs only its own frames; it names every stretch it stepped over.\n"
    "Nothing of the recording is dropped but a frame the cut left incomplete at the\n"
    "very end: bytes it cannot read as frames stay in the file, in front of the\n"
    "index.\n"
    "\n"
    "By default the input is never changed: the repaired recording is written\n"
    "next to it as NAME.repaired.mp4 (for NAME.mp4). A recording that is already\n"
    "complete is left alone and reported as such.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE  write the repaired recording to FILE instead of\n"
    "                     NAME.repaired.mp4 (only with a single input file)\n"
    "  -i, --in-place     repair the input file itself; the original is first\n"
    "                     copied to FILE.bak (the repair is refused when FILE.bak\n"
    "                     exists, unless --force is given)\n"
    "  -n, --dry-run      only examine and report; write nothing\n"
    "  -f, --force        overwrite an existing output file or backup\n"
    "  -q, --quiet        print nothing but errors\n"
    "  -h, --help         show this help and exit\n"
    "      --version      show the version and exit\n"
    "\n"
    "For every file it reports what it found: the streams, the number of whole\n"
    "video and audio frames, the duration, the damaged stretches it stepped over,\n"
    "and where and why the chain of recovery records ends.\n"
    "\n"
    "Exit status:\n"
    "  0  every file is playable: repaired, or already complete (left untouched);\n"
    "     with --dry-run: every file is complete or can be repaired\n"
    "  1  usage error\n"
    "  2  a file could not be read (a read error: nothing is written for it), is\n"
    "     not a recording of this camera, or holds no whole frame to recover\n"
    "  3  a repaired file could not be written (the input is left as it was)\n"
    "With several files the highest status is returned.\n";

// Filled once by main and then passed unchanged to repair_one for each input, so a setting applies
// to all files of a run.
struct Options {
  // Empty means that repair_one derives the name with default_output.
  std::string output;
  // Has no effect on the file when dry_run is also set: repair_one then opens it read-only and
  // returns before the backup is made.
  bool in_place = false;
  bool dry_run = false;
  bool force = false;
  bool quiet = false;
};

// Closes a descriptor when the scope ends.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative value means that nothing is held, so the result
  // of a failed open can be wrapped directly and tested with get().
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  // Two owners would close the same number twice, and the second close could hit an unrelated file
  // opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // The source gives up its descriptor, so its destructor closes nothing. This is what lets
  // open_output hand its result to the caller by value.
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the result (a write can fail only at close on some
  // file systems).
  bool close_checked() {
    // The member is cleared before the close, so neither a failed close nor the destructor leads
    // to a second attempt. Holding no descriptor counts as success.
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Replaces a trailing ".mp4" in any letter case, and otherwise appends: "a.MP4" becomes
// "a.repaired.mp4", while "a.avi" becomes "a.avi.repaired.mp4".
std::string default_output(const std::string& in) {
  const std::string ext = ".mp4";
  // Strictly longer, so a file named just ".mp4" keeps its whole name in front of the suffix
  // instead of ending up with an empty stem.
  if (in.size() > ext.size()) {
    std::string tail = in.substr(in.size() - ext.size());
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII names can be where char is signed.
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ext) return in.substr(0, in.size() - ext.size()) + ".repaired.mp4";
  }
  return in + ".repaired.mp4";
}

// Builds the line piece by piece, reusing one buffer; each piece is appended to the string before
// the buffer is written again.
std::string streams_text(const ML_MP4_RECOVER_INFO& info) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%ux%u H.264", info.width, info.height);
  std::string s = buf;
  if (info.has_audio) {
    std::snprintf(buf, sizeof buf, ", AAC %u Hz %s", info.sampling_rate,
                  info.channels == 1 ? "mono" : info.channels == 2 ? "stereo" : "multichannel");
    s += buf;
  } else {
    s += ", no audio";
  }
  if (info.has_start_time) {
    // sttm holds the camera's local wall-clock time as if it were UTC.
    const auto t = static_cast<std::time_t>(info.start_local_ms / 1000);
    std::tm tm{};
    // gmtime_r applies no time zone, so the digits come out as the camera's clock showed them,
    // whatever zone this computer is set to. If the conversion fails, the start time is left out
    // of the text.
    if (gmtime_r(&t, &tm) != nullptr) {
      std::snprintf(buf, sizeof buf, "; started %04d-%02d-%02d %02d:%02d:%02d (camera time)", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      s += buf;
    }
  }
  return s;
}

std::string found_text(const ML_MP4_RECOVER_INFO& info) {
  char buf[200];
  // The remainder is padded to three digits so that it reads as a decimal fraction: 61005 ms gives
  // "61.005 s", not "61.5 s".
  std::snprintf(buf, sizeof buf, "%u video frames (%u key frames), %u audio frames, %u.%03u s", info.video_samples,
                info.key_frames, info.audio_samples, info.duration_ms / 1000, info.duration_ms % 1000);
  return buf;
}

std::string seconds_text(std::uint32_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%03u s", ms / 1000, ms % 1000);
  return buf;
}

// What the walk stepped over: the damaged stretches, each with the time of
// the recording around it (the frames in it are lost, the rest is kept).
void report_skipped(const ML_MP4_RECOVER_INFO& info) {
  // Caps the output for a badly damaged recording: with 23 stretches, 20 are listed and a last
  // line counts the other 3.
  constexpr std::size_t kShown = 20;
  for (std::size_t i = 0; i < info.skipped.size() && i < kShown; ++i) {
    const ML_MP4_RECOVER_SKIP& k = info.skipped[i];
    std::printf("  skipped: %llu damaged bytes at byte %llu, between %s and %s (left in place, not indexed)\n",
                static_cast<unsigned long long>(k.length), static_cast<unsigned long long>(k.offset),
                seconds_text(k.before_ms).c_str(), seconds_text(k.after_ms).c_str());
  }
  if (info.skipped.size() > kShown) {
    std::printf("  skipped: %zu more damaged stretches\n", info.skipped.size() - kShown);
  }
}

// Prints the findings to stdout before anything is written. Complete and cut-off recordings get
// different layouts, and the Unrecoverable case prints nothing here because repair_one has already
// sent its message to stderr.
void report_scan(const std::string& path, const ML_MP4_RECOVER_INFO& info) {
  switch (info.state) {
    case Mp4FileState::Complete:
      std::printf("%s: complete (it has its index); left untouched\n", path.c_str());
      std::printf("  streams: %s\n", streams_text(info).c_str());
      std::printf("  frames:  %s\n", found_text(info).c_str());
      report_skipped(info);
      return;
    case Mp4FileState::Unrecoverable:
      return;  // reported as an error by the caller
    case Mp4FileState::CutOff:
      break;
  }
  std::printf("%s: cut off (no index)\n", path.c_str());
  std::printf("  streams: %s\n", streams_text(info).c_str());
  std::printf("  found:   %s\n", found_text(info).c_str());
  std::printf("  end:     %s\n", info.chain_break.c_str());
  report_skipped(info);
  // The tail of the file is split at two points, chain_end and index_at. With chain_end 900,
  // index_at 950 and a file size of 1000, the 50 bytes from 900 are reported as kept and the 50
  // from 950 as dropped. The values are unsigned, so the subtraction relies on index_at not
  // exceeding file_size.
  const std::uint64_t dropped = info.file_size - info.index_at;
  if (dropped > 0) {
    std::printf("  dropped: the last %llu bytes (%s)\n", static_cast<unsigned long long>(dropped),
                info.chain_stop == Mp4ChainEnd::OldIndex ? "an unfinished index" : "not a whole frame");
  }
  if (info.index_at > info.chain_end) {
    std::printf("  kept:    the last %llu bytes, which are no frames this tool can read, stay in the file in front "
                "of the index\n",
                static_cast<unsigned long long>(info.index_at - info.chain_end));
  }
  // samples is tested for emptiness first because front() on an empty vector is undefined.
  // Otherwise the first sample must be both video and a key frame, since a decoder needs a key
  // frame to start from.
  if (info.samples.empty() || info.samples.front().uwKind != ML_MP4_KIND_VIDEO || !info.samples.front().bIFrame) {
    std::printf("  note:    the recording does not begin with a key frame; its first frames may not show\n");
  }
}

// Compares device and inode rather than path text, so different spellings, symlinks and hard links
// to one file are recognised. A path that does not exist makes stat fail and gives false, the
// normal case for a new output.
bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens a file to write for the recording open on src: a new one, or with
// force an existing one, emptied only once it is known not to be the
// recording itself (a symlink or hard link to it, say), whose bytes would
// otherwise be gone before they were read.
Fd open_output(int src, const std::string& path, bool force, std::string* error) {
  // Without force, O_EXCL makes the existence test and the creation one atomic step. With force,
  // O_TRUNC is deliberately absent: opening must leave the contents alone until the identity check
  // below has passed.
  Fd out(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (force ? 0 : O_EXCL), 0644));
  if (out.get() < 0) {
    // errno is saved first because building the message allocates memory and may change it.
    const int err = errno;
    *error = "cannot create " + path + ": " + std::strerror(err) + (err == EEXIST ? " (use --force to overwrite it)" : "");
    return out;
  }
  struct stat a {}, b {};
  // The comparison uses the two open descriptors, so it concerns the files actually opened, even
  // if the path has changed since. A failed fstat also refuses the output, as the files then
  // cannot be told apart. On return the local Fd closes the output without having changed its
  // contents.
  if (::fstat(src, &a) != 0 || ::fstat(out.get(), &b) != 0 || (a.st_dev == b.st_dev && a.st_ino == b.st_ino)) {
    *error = path + " is the recording itself";
    return Fd(-1);
  }
  if (::ftruncate(out.get(), 0) != 0) {
    *error = "cannot empty " + path + ": " + std::strerror(errno);
    return Fd(-1);
  }
  return out;
}

// Copies the whole of src into a new file at path.
bool copy_file(int src, const std::string& path, bool force, std::string* error) {
  // Error texts are set by open_output here and by the steps below, so a false result comes with a
  // message for the caller to print.
  Fd out = open_output(src, path, force, error);
  if (out.get() < 0) return false;
  std::vector<char> buf(1u << 20);
  off_t off = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's file position alone, so copying does
    // not disturb other users of src.
    const ssize_t n = ::pread(src, buf.data(), buf.size(), off);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; the same offset is tried again.
      if (errno == EINTR) continue;
      *error = std::string("cannot read the recording: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // Writes just the n bytes read, at the offset they came from. The last block is usually
    // shorter than the 1 MiB buffer.
    if (card_pwrite_all(out.get(), buf.data(), static_cast<size_t>(n), off) < 0) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    off += n;
  }
  // The copy must be on the disk before success is reported, because the in-place repair starts
  // changing the original right after this returns.
  if (::fsync(out.get()) != 0 || !out.close_checked()) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Opens and scans one recording, reports it, then takes one of two write paths: in place behind a
// backup, or into a separate file. Returns an exit code for this file alone, and errors go to
// stderr even with --quiet.
int repair_one(const std::string& path, const Options& opt) {
  // Write access is requested just when the file itself will be changed, so a recording on a
  // read-only card can still be examined or repaired into another file.
  Fd in(::open(path.c_str(), (opt.in_place && !opt.dry_run ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (in.get() < 0) {
    std::fprintf(stderr, "dashcam-repair: %s: cannot open: %s\n", path.c_str(), std::strerror(errno));
    return kExitUnrecoverable;
  }
  // The source works on the descriptor owned by in. Because in is declared first, it is destroyed
  // last and the descriptor stays open for as long as src exists.
  ML_MP4_FD_SOURCE src(in.get());
  if (!src.ok()) {
    std::fprintf(stderr, "dashcam-repair: %s: not a regular file\n", path.c_str());
    return kExitUnrecoverable;
  }
  ML_MP4_RECOVER_INFO info;
  // The result drives everything after it: the report, the decision to write, and both write
  // paths, which reuse info instead of scanning again.
  ML_MP4_RecoverScan(src, &info);
  if (info.state == Mp4FileState::Unrecoverable) {
    std::fprintf(stderr, "dashcam-repair: %s: %s\n", path.c_str(), info.problem.c_str());
    return kExitUnrecoverable;
  }
  if (!opt.quiet) report_scan(path, info);
  // Both cases end before any output or backup is created, so a complete recording stays untouched
  // even with --in-place or --force.
  if (info.state == Mp4FileState::Complete || opt.dry_run) return kExitOk;

  std::string error;
  if (opt.in_place) {
    const std::string backup = path + ".bak";
    // Nothing has been written to the recording yet, so a failed backup can simply end here with
    // the original intact.
    if (!copy_file(in.get(), backup, opt.force, &error)) {
      std::fprintf(stderr, "dashcam-repair: %s: %s; the file is left as it was\n", path.c_str(), error.c_str());
      return kExitWriteFailed;
    }
    // fsync runs only after the index was written without error, and success is not reported until
    // the data has reached the disk.
    if (ML_MP4_RecoverWriteIndex(info, in.get(), &error) != 0 || ::fsync(in.get()) != 0) {
      // The text is still empty when fsync was the step that failed, so the message is then taken
      // from errno.
      if (error.empty()) error = std::string("cannot write: ") + std::strerror(errno);
      // Put the original back from the copy just made.
      Fd bak(::open(backup.c_str(), O_RDONLY | O_CLOEXEC));
      std::string restore_error;
      bool restored = false;
      // Emptying the file first removes whatever the failed attempt added, so that after the copy
      // its length matches the backup's again.
      if (bak.get() >= 0 && ::ftruncate(in.get(), 0) == 0) {
        std::vector<char> buf(1u << 20);
        off_t off = 0;
        restored = true;
        for (;;) {
          const ssize_t n = ::pread(bak.get(), buf.data(), buf.size(), off);
          if (n < 0 && errno == EINTR) continue;
          // Zero is the end of the backup and means that all of it was copied back; a negative
          // value is a read error and leaves the restore incomplete.
          if (n <= 0) {
            restored = n == 0;
            break;
          }
          if (card_pwrite_all(in.get(), buf.data(), static_cast<size_t>(n), off) < 0) {
            restored = false;
            break;
          }
          off += n;
        }
      }
      // The message depends on whether the copy back went through: if not, the user is pointed to
      // the backup, which holds the original bytes.
      if (restored) {
        std::fprintf(stderr, "dashcam-repair: %s: %s; the file is left as it was\n", path.c_str(), error.c_str());
      } else {
        std::fprintf(stderr, "dashcam-repair: %s: %s; the original is in %s\n", path.c_str(), error.c_str(),
                     backup.c_str());
      }
      return kExitWriteFailed;
    }
    if (!opt.quiet) {
      std::printf("  written: %s (repaired in place; original kept as %s)\n", path.c_str(), backup.c_str());
    }
    return kExitOk;
  }

  const std::string out_path = opt.output.empty() ? default_output(path) : opt.output;
  // Checked ahead of open_output so that this mistake gets its own hint and the usage status.
  // Without it, a run lacking --force would merely say that the output exists.
  if (same_file(in.get(), out_path)) {
    std::fprintf(stderr, "dashcam-repair: %s: %s is the recording itself (use --in-place to repair it in place)\n",
                 path.c_str(), out_path.c_str());
    return kExitUsage;
  }
  Fd out = open_output(in.get(), out_path, opt.force, &error);
  if (out.get() < 0) {
    std::fprintf(stderr, "dashcam-repair: %s: %s\n", path.c_str(), error.c_str());
    return kExitWriteFailed;
  }
  // The three steps run in order and stop at the first failure: write the recording with its
  // index, flush it, close it. A failure in any of them removes the output, so no partial file is
  // left under a name that suggests a finished repair.
  if (ML_MP4_RecoverToFd(src, info, out.get(), &error) != 0 || ::fsync(out.get()) != 0 || !out.close_checked()) {
    if (error.empty()) error = std::string("cannot write: ") + std::strerror(errno);
    ::unlink(out_path.c_str());
    std::fprintf(stderr, "dashcam-repair: %s: %s\n", path.c_str(), error.c_str());
    return kExitWriteFailed;
  }
  if (!opt.quiet) std::printf("  written: %s\n", out_path.c_str());
  return kExitOk;
}

}  // namespace

// Parses and checks all options before touching a file, then repairs the inputs one after another.
int main(int argc, char** argv) {
  Options opt;
  static const struct option kLong[] = {
      {"output", required_argument, nullptr, 'o'}, {"in-place", no_argument, nullptr, 'i'},
      {"dry-run", no_argument, nullptr, 'n'},      {"force", no_argument, nullptr, 'f'},
      {"quiet", no_argument, nullptr, 'q'},        {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
  };
  int c = 0;
  // The colon after o marks a required argument. -V is not in the short list, so the version is
  // reachable only through --version; 'V' is just the value that links the long option to its
  // case.
  while ((c = getopt_long(argc, argv, "o:inqfh", kLong, nullptr)) != -1) {
    switch (c) {
      case 'o':
        opt.output = optarg;
        break;
      case 'i':
        opt.in_place = true;
        break;
      case 'n':
        opt.dry_run = true;
        break;
      case 'f':
        opt.force = true;
        break;
      case 'q':
        opt.quiet = true;
        break;
      case 'h':
        std::fputs(kHelp, stdout);
        return kExitOk;
      case 'V':
        std::puts("dashcam-repair 1.0");
        return kExitOk;
      // getopt_long has already printed what was wrong with the option, so only the pointer to the
      // help is added.
      default:
        std::fputs("Try 'dashcam-repair --help' for more information.\n", stderr);
        return kExitUsage;
    }
  }
  // After parsing, optind is the index of the first argument that is not an option; the rest are
  // input files.
  const int files = argc - optind;
  if (files < 1) {
    std::fputs("dashcam-repair: no input file\nTry 'dashcam-repair --help' for more information.\n", stderr);
    return kExitUsage;
  }
  // One output name cannot serve several inputs, as each repair would meet or replace the one
  // before, and an in-place repair has no separate output to name.
  if (!opt.output.empty() && (files > 1 || opt.in_place)) {
    std::fputs("dashcam-repair: --output takes a single input file and cannot be used with --in-place\n", stderr);
    return kExitUsage;
  }
  int status = kExitOk;
  for (int i = optind; i < argc; ++i) {
    // A failure does not stop the loop. Results 0, 3 and 2 for three files give an exit status of
    // 3.
    const int r = repair_one(argv[i], opt);
    if (r > status) status = r;
  }
  return status;
}
