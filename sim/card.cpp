#include "sim/card.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace sim {

bool parse_card_size(const std::string& text, std::uint64_t* bytes) {
  std::uint64_t b = 0;
  if (!parse_byte_count(text, &b) || b < 1024 * 1024) return false;
  *bytes = b;
  return true;
}

bool parse_byte_count(const std::string& text, std::uint64_t* bytes) {
  size_t i = 0;
  std::uint64_t v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    if (v > (std::uint64_t{1} << 40)) return false;
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  std::string unit = text.substr(i);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::uint64_t factor = 0;
  if (unit.empty() || unit == "B") {
    factor = 1;
  } else if (unit == "K" || unit == "KB") {
    factor = 1024;
  } else if (unit == "M" || unit == "MB") {
    factor = 1024 * 1024;
  } else if (unit == "G" || unit == "GB") {
    factor = 1024 * 1024 * 1024;
  } else {
    return false;
  }
  const std::uint64_t b = v * factor;
  if (b > (std::uint64_t{64} << 30)) return false;
  *bytes = b;
  return true;
}

namespace {

// Copies a tree keeping the files' modification times (the recorder stamps
// its recordings). False with the reason on the first failure.
bool copy_tree(const fs::path& from, const fs::path& to, std::string* error) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) {
    *error = "cannot create " + to.string() + ": " + ec.message();
    return false;
  }
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), from, ec);
    const fs::path dst = to / rel;
    if (it->is_directory(ec)) {
      fs::create_directories(dst, ec);
    } else if (it->is_regular_file(ec)) {
      fs::copy_file(it->path(), dst, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::last_write_time(dst, fs::last_write_time(it->path(), ec), ec);
    }
    if (ec) {
      *error = "cannot copy " + it->path().string() + ": " + ec.message();
      return false;
    }
  }
  if (ec) {
    *error = "cannot read " + from.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

Card::~Card() {
  std::string ignored;
  if (attached_) detach(&ignored);
}

bool Card::attach(const std::string& root, std::uint64_t bytes, std::string* error) {
  root_ = root;
  card_ = root + "/mnt/mmc";
  keep_ = root + "/run/card.plain";
  // Our own mount namespace, private all the way down: nothing mounted here
  // is seen by the PC or outlives the simulator and what it runs.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = std::string("a card of its own size needs mount rights (root): ") + std::strerror(errno);
    return false;
  }
  std::error_code ec;
  if (fs::exists(keep_, ec)) {
    // A run that was killed left the card's files aside: they are the card.
    // What the layout has just written (config.ini) goes on top of them.
    std::string why;
    if (!copy_tree(card_, keep_, &why)) {
      *error = "cannot restore the card left by an earlier run: " + why;
      return false;
    }
    fs::remove_all(card_, ec);
    fs::rename(keep_, card_, ec);
    if (ec) {
      *error = "cannot restore the card left by an earlier run: " + ec.message();
      return false;
    }
  }
  fs::rename(card_, keep_, ec);
  if (ec) {
    *error = "cannot set the card folder aside: " + ec.message();
    return false;
  }
  fs::create_directories(card_, ec);
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  if (ec || ::mount("dashcam-card", card_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    const std::string why = ec ? ec.message() : std::strerror(errno);
    fs::remove_all(card_, ec);
    fs::rename(keep_, card_, ec);
    *error = "cannot mount the card: " + why;
    return false;
  }
  std::string why;
  if (!copy_tree(keep_, card_, &why)) {
    ::umount2(card_.c_str(), MNT_DETACH);
    fs::remove_all(card_, ec);
    fs::rename(keep_, card_, ec);
    *error = "the card's files do not fit a card of " + std::to_string(bytes >> 20) + " MB: " + why;
    return false;
  }
  attached_ = true;
  thread_ = std::thread([this] { worker(); });
  return true;
}

void Card::request_readonly() {
  std::lock_guard<std::mutex> lock(m_);
  want_ = Want::ReadOnly;
  cv_.notify_all();
}

void Card::request_writable() {
  std::lock_guard<std::mutex> lock(m_);
  want_ = Want::Writable;
  cv_.notify_all();
}

std::vector<std::string> Card::poll() {
  std::lock_guard<std::mutex> lock(m_);
  std::vector<std::string> out;
  out.swap(reports_);
  return out;
}

void Card::report(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_);
  reports_.push_back(line);
}

void Card::worker() {
  // The gap between two recordings lasts a few milliseconds: on a busy
  // machine this thread must get the processor at once when its short sleep
  // ends. It sleeps far more than it runs. Without the right to, it just
  // stays an ordinary thread.
  sched_param sp{};
  sp.sched_priority = 1;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    cv_.wait(lock, [this] { return want_ != Want::Nothing; });
    const Want w = want_;
    if (w == Want::Stop) return;
    if (w == Want::Writable) {
      want_ = Want::Nothing;
      const int r = ::mount(nullptr, card_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr);
      const int err = errno;
      reports_.push_back(r == 0 ? "card writable" : std::string("card writable failed: ") + std::strerror(err));
      continue;
    }
    // Read-only: retried in short steps while the recorder holds a file open
    // for writing; between two recordings there are a few milliseconds.
    bool told_busy = false;
    while (want_ == Want::ReadOnly) {
      const int r =
          ::mount(nullptr, card_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr);
      const int err = errno;
      if (r == 0) {
        want_ = Want::Nothing;
        reports_.push_back("card read-only");
        break;
      }
      if (err != EBUSY) {
        want_ = Want::Nothing;
        reports_.push_back(std::string("card read-only failed: ") + std::strerror(err));
        break;
      }
      if (!told_busy) {
        told_busy = true;
        reports_.push_back("card busy (files open for writing): read-only once they are closed");
      }
      cv_.wait_for(lock, std::chrono::microseconds(200));
    }
  }
}

bool Card::detach(std::string* error) {
  if (!attached_) return true;
  {
    std::lock_guard<std::mutex> lock(m_);
    want_ = Want::Stop;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  attached_ = false;
  std::error_code ec;
  const std::string out = root_ + "/run/card.out";
  fs::remove_all(out, ec);
  std::string why;
  const bool copied = copy_tree(card_, out, &why);
  if (::umount2(card_.c_str(), 0) != 0) ::umount2(card_.c_str(), MNT_DETACH);
  fs::remove_all(card_, ec);
  if (!copied) {
    fs::remove_all(out, ec);
    fs::rename(keep_, card_, ec);
    *error = "the card's files could not be copied out (" + why + "); the card as it was before the run is back";
    return false;
  }
  fs::rename(out, card_, ec);
  if (ec) {
    *error = "cannot put the card's files in place: " + ec.message() + " (they are in " + out + ")";
    return false;
  }
  fs::remove_all(keep_, ec);
  return true;
}

}  // namespace sim
