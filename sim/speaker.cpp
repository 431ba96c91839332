#include "sim/speaker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "sim/voices.h"

namespace fs = std::filesystem;

namespace sim {
namespace {
// Sound left over once nothing more has come for this long is reported.
constexpr std::uint64_t kQuietMs = 2000;
// At most this much sound waits for recognition beyond the longest prompt.
constexpr std::size_t kSlack = 256 * 1024;
// The speaker never takes more than this in one go after a pause.
constexpr double kMaxCreditBytes = kSpeakerBytesPerSecond / 5.0;

bool all_silent(const std::vector<std::uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
}
}  // namespace

Speaker::~Speaker() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  fs::remove(root_ + "/run/speaker.sink", ec);
}

bool Speaker::open(std::string* error) {
  const std::string sink = root_ + "/run/speaker.sink";
  struct stat st {};
  if (::lstat(sink.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) ::unlink(sink.c_str());
  if (::mkfifo(sink.c_str(), 0600) != 0 && errno != EEXIST) {
    *error = "cannot make " + sink + ": " + std::strerror(errno);
    return false;
  }
  fd_ = ::open(sink.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    *error = "cannot open " + sink + ": " + std::strerror(errno);
    return false;
  }
  // A small pipe: the player waits for the speaker as it would for a sound card.
  ::fcntl(fd_, F_SETPIPE_SZ, 4096);
  return true;
}

void Speaker::learn(const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    for (const auto& name : prompt_files()) {
      auto pcm = wav_data(folder + "/" + name);
      if (pcm.empty()) continue;
      const bool known = std::any_of(known_.begin(), known_.end(), [&](const Known& k) { return k.pcm == pcm; });
      if (!known) known_.push_back({name, std::move(pcm)});
    }
  }
}

void Speaker::poll(std::uint64_t now_ms, const Note& note) {
  if (fd_ < 0) return;
  if (last_ms_ != 0) credit_ += static_cast<double>(now_ms - last_ms_) * kSpeakerBytesPerSecond / 1000.0;
  last_ms_ = now_ms;
  credit_ = std::min(credit_, kMaxCreditBytes);
  std::uint8_t buf[16384];
  std::size_t got = 0;
  while (credit_ >= 1.0) {
    const std::size_t want = std::min(sizeof buf, static_cast<std::size_t>(credit_));
    const ssize_t n = ::read(fd_, buf, want);
    if (n <= 0) break;
    credit_ -= static_cast<double>(n);
    got += static_cast<std::size_t>(n);
    pending_.insert(pending_.end(), buf, buf + n);
    const int out = ::open((root_ + "/run/speaker.raw").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out >= 0) {
      ssize_t w = ::write(out, buf, static_cast<std::size_t>(n));
      (void)w;
      ::close(out);
    }
  }
  if (got > 0) {
    last_sound_ms_ = now_ms;
    recognise(false, note);
  } else if (!pending_.empty() && now_ms - last_sound_ms_ >= kQuietMs) {
    recognise(true, note);
  }
}

void Speaker::recognise(bool idle, const Note& note) {
  std::size_t longest = 0;
  for (const auto& k : known_) longest = std::max(longest, k.pcm.size());
  for (;;) {
    // The earliest complete prompt in what has come.
    auto best_at = pending_.end();
    const Known* best = nullptr;
    for (const auto& k : known_) {
      auto at = std::search(pending_.begin(), pending_.end(),
                            std::boyer_moore_horspool_searcher(k.pcm.begin(), k.pcm.end()));
      if (at != pending_.end() && (best == nullptr || at < best_at)) {
        best_at = at;
        best = &k;
      }
    }
    if (best == nullptr) break;
    if (best_at != pending_.begin() && !all_silent(std::vector<std::uint8_t>(pending_.begin(), best_at))) {
      note("speaker: unknown sound (" + std::to_string(best_at - pending_.begin()) + " bytes)");
    }
    heard_.push_back(best->name);
    note("speaker: " + best->name);
    pending_.erase(pending_.begin(), best_at + static_cast<std::ptrdiff_t>(best->pcm.size()));
  }
  const bool overflowing = pending_.size() > longest + kSlack;
  if ((idle || overflowing) && !pending_.empty()) {
    // Whatever remains: the silence that completes a period, or a sound cut
    // off or unknown.
    if (!all_silent(pending_)) note("speaker: unknown or cut-off sound (" + std::to_string(pending_.size()) + " bytes)");
    pending_.clear();
  }
}

}  // namespace sim
