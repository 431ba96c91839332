/*
 * Looks into the recordings for the card report: scans a file's structure, reads the length from
 * its movie header, and turns one key frame into a JPEG. make_thumbnail joins the steps:
 * thumbnail_frame cuts the frame out with the scan's sample list, the bytes go into a temporary
 * folder, run_program starts ffmpeg on them, and the result is read back. The scan must therefore
 * come first. Recordings are opened read-only and their descriptors are held by Fd, so early
 * returns close them.
 */
#include "tools/export_media.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// Owns one descriptor and closes it at the end of the scope; a negative value means it owns
// nothing. Copying is disabled because two owners would close the same number twice, and the
// second close could hit a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The caller takes over closing the descriptor; the destructor then has nothing to do.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  // path_ stays empty when the folder cannot be made, and make_thumbnail tests for that. An empty
  // TMPDIR counts as unset. mkdtemp rewrites the X's in place, so it gets a writable copy ending
  // in NUL.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/dashcam-export-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    // With an error_code a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

void append_nal(std::vector<std::uint8_t>* out, const std::uint8_t* nal, std::size_t n) {
  out->insert(out->end(), kStartCode, kStartCode + 4);
  out->insert(out->end(), nal, nal + n);
}

}  // namespace

bool scan_recording(const std::string& path, ML_MP4_RECOVER_INFO* info, std::string* error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  // src reads through fd, so fd is declared first and closed after src is gone.
  ML_MP4_FD_SOURCE src(fd.get());
  if (!src.ok()) {
    *error = "not a regular file";
    return false;
  }
  ML_MP4_RecoverScan(src, info);
  return true;
}

// Finds moov among the top-level boxes, then mvhd inside it, and divides the duration by the time
// scale: 60500 units at 1000 per second give 60.5 s.
bool movie_duration_s(const std::string& path, double* seconds) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  ML_MP4_FD_SOURCE src(fd.get());
  if (!src.ok()) return false;
  const auto be32 = [](const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  };
  const auto be64 = [&](const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); };
  // The boxes of [from, to): the offset and size of the first of this type.
  const auto find = [&](std::uint64_t from, std::uint64_t to, const char* type, std::uint64_t* body,
                        std::uint64_t* body_size) {
    std::uint64_t at = from;
    // Looks at no more than 256 boxes per level, which bounds the reads on a file made of tiny
    // boxes.
    for (int guard = 0; guard < 256 && at + 8 <= to; ++guard) {
      std::uint8_t h[16];
      if (!src.read(at, h, 8)) return false;
      std::uint64_t size = be32(h), header = 8;
      // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the header
      // 16 bytes long.
      if (size == 1) {
        if (at + 16 > to || !src.read(at + 8, h + 8, 8)) return false;
        size = be64(h + 8);
        header = 16;
      }
      // Comparing with to - at, not at + size with to, keeps a huge 64-bit size from wrapping
      // around. The size >= header test also makes the walk move forward.
      if (size < header || size > to - at) return false;  // 0 (cut off) or damaged
      if (std::memcmp(h + 4, type, 4) == 0) {
        *body = at + header;
        *body_size = size - header;
        return true;
      }
      at += size;
    }
    return false;
  };
  std::uint64_t moov = 0, moov_size = 0, mvhd = 0, mvhd_size = 0;
  if (!find(0, src.size(), "moov", &moov, &moov_size) || !find(moov, moov + moov_size, "mvhd", &mvhd, &mvhd_size)) {
    return false;
  }
  std::uint8_t m[32];
  if (mvhd_size < 20 || !src.read(mvhd, m, 20)) return false;
  std::uint32_t scale = 0;
  std::uint64_t duration = 0;
  // Version 0 has 32-bit times, which puts the scale at byte 12 and the duration at 16. Otherwise
  // the two dates before them take 8 bytes apiece, so the fields move to 20 and 24 and 32 bytes
  // are needed.
  if (m[0] == 0) {
    scale = be32(m + 12);
    duration = be32(m + 16);
  } else {
    if (mvhd_size < 32 || !src.read(mvhd, m, 32)) return false;
    scale = be32(m + 20);
    duration = be64(m + 24);
  }
  if (scale == 0) return false;
  *seconds = static_cast<double>(duration) / scale;
  return true;
}

std::vector<std::uint8_t> thumbnail_frame(const std::string& path, const ML_MP4_RECOVER_INFO& info) {
  std::vector<std::uint8_t> out;
  if (info.state == Mp4FileState::Unrecoverable || info.sps.empty() || info.pps.empty()) return out;
  // The second key frame is about a second in, past a first picture that
  // may still be settling; the first one will do for short files.
  const ML_MP4_RECOVER_SAMPLE* pick = nullptr;
  int keys = 0;
  for (const ML_MP4_RECOVER_SAMPLE& s : info.samples) {
    if (s.uwKind != ML_MP4_KIND_VIDEO || !s.bIFrame) continue;
    pick = &s;
    if (++keys == 2) break;
  }
  // The size comes from the scan, so it is bounded before a buffer of that size is allocated.
  if (pick == nullptr || pick->unSize == 0 || pick->unSize > ML_MP4_MAX_VIDEO_SAMPLE) return out;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return out;
  ML_MP4_FD_SOURCE src(fd.get());
  std::vector<std::uint8_t> sample(pick->unSize);
  if (!src.ok() || !src.read(pick->unOffset, sample.data(), sample.size())) return out;
  append_nal(&out, info.sps.data(), info.sps.size());
  append_nal(&out, info.pps.data(), info.pps.size());
  // The sample holds NAL units with 4-byte lengths.
  std::size_t at = 0;
  while (at + 4 <= sample.size()) {
    const std::size_t len = (static_cast<std::size_t>(sample[at]) << 24) | (sample[at + 1] << 16) |
                            (sample[at + 2] << 8) | sample[at + 3];
    at += 4;
    // The loop condition leaves at no greater than the size, so the subtraction cannot wrap.
    // Testing for zero first also guarantees that sample[at] exists on the next line.
    if (len == 0 || len > sample.size() - at) return {};
    const int type = sample[at] & 0x1F;
    // Types 7 and 8 are the parameter sets, already written in front from the scan.
    if (type != 7 && type != 8) append_nal(&out, sample.data() + at, len);
    at += len;
  }
  // One to three bytes left over mean that the lengths do not add up, so the frame is given up.
  if (at != sample.size()) return {};
  return out;
}

// The child's error output comes back through a pipe, which is read until it closes or the
// deadline passes; then the child is reaped and its exit status decides the result. argv must hold
// at least the program's name.
bool run_program(const std::vector<std::string>& argv, int timeout_s, std::string* error) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  Fd rd(pipefd[0]), wr(pipefd[1]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::dup2(wr.get(), 2);
    ::execvp(args[0], args.data());
    // Reached only when execvp failed. The parent recognises this text together with status 127,
    // so both must stay in step with the test after waitpid.
    const char* msg = "cannot run the program\n";
    ssize_t n = ::write(2, msg, std::strlen(msg));
    (void)n;
    _exit(127);
  }
  // The parent must drop its write end, or read would never report the end of the child's output.
  wr.release();
  ::close(pipefd[1]);
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{rd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    char buf[1024];
    const ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the cap is still read but thrown away, so a talkative program does not block on
    // a full pipe.
    if (err.size() < 4096) err.append(buf, static_cast<std::size_t>(n));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child after a kill too, so that no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    *error = argv[0] + " did not finish within " + std::to_string(timeout_s) + " s";
    return false;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && err == "cannot run the program") {
    *error = argv[0] + " is not installed (or not in PATH)";
  } else {
    *error = argv[0] + " failed" + (err.empty() ? std::string() : ": " + err);
  }
  return false;
}

bool make_thumbnail(const std::string& path, const ML_MP4_RECOVER_INFO& info, int width, std::string* jpeg,
                    std::string* error) {
  const std::vector<std::uint8_t> frame = thumbnail_frame(path, info);
  if (frame.empty()) {
    *error = "no whole key frame to show";
    return false;
  }
  TempDir tmp;
  if (tmp.path().empty()) {
    *error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  // Both files lie in tmp, whose destructor removes them on each return below.
  const std::string in = tmp.path() + "/frame.h264", out = tmp.path() + "/thumb.jpg";
  {
    // The inner scope closes the file before ffmpeg opens it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    if (!f.flush()) {
      *error = "cannot write a temporary file";
      return false;
    }
  }
  // A height of -2 keeps the proportions and rounds to an even number: 1920x1080 at width 320
  // becomes 320x180.
  const std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v",      "error", "-f",      "h264", "-i",
                                         in,       "-frames:v", "1",      "-vf",   "scale=" + std::to_string(width) + ":-2",
                                         "-q:v",   "5",        "-f",      "image2", "-c:v",   "mjpeg", "-y",
                                         out};
  if (!run_program(argv, 60, error)) return false;
  std::ifstream f(out, std::ios::binary);
  jpeg->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (jpeg->empty()) {
    *error = "ffmpeg made no picture";
    return false;
  }
  return true;
}
