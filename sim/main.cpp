// dashcam-sim: the simulated board. Builds a board root, runs the recorder in
// it, drives the scenario in real time, plays the hardware's part (power
// hold, reboot, LEDs, speaker amplifier) and ends with a summary.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/host_card_read_error.h"
#include "platform/platform.h"
#include "sim/accelerometer.h"
#include "sim/board.h"
#include "sim/card.h"
#include "sim/coverage.h"
#include "sim/gps_feed.h"
#include "sim/ownership.h"
#include "sim/recorder_launch.h"
#include "sim/recordings.h"
#include "sim/scenario.h"
#include "sim/speaker.h"
#include "sim/supply.h"
#include "sim/watchdog.h"
#include "tools/duration_text.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_interrupted{false};

// A process's resident memory less its resident shared memory, in kB; 0 when
// it cannot be read.
long own_memory_kb(pid_t pid) {
  const std::string status = sim::read_text("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const char* name) -> long {
    const std::size_t at = status.find(name);
    return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
  };
  return std::max(0L, field("VmRSS:") - field("RssShmem:"));
}

const char* const kUsage =
    "usage: dashcam-sim --scenario FILE --board DIR [options]\n"
    "       dashcam-sim --layout-only --board DIR [--scenario FILE]\n"
    "\n"
    "Builds the board root DIR (card, NAND, devices, the board's shell and commands),\n"
    "runs the recorder (dashcam) in it with DASHCAM_BOARD_ROOT=DIR, drives the scenario\n"
    "in real time and prints a summary. Exits 1 when an expect line fails, 2 on bad usage.\n"
    "\n"
    "options:\n"
    "  --scenario FILE   the scenario to drive (see sim/README.md)\n"
    "  --board DIR       board root to build or reuse (the card and NAND are kept)\n"
    "  --bin DIR         build directory holding dashcam, sim/dashcam-board and\n"
    "                    sim/av_server/av_server (default: this program's build tree)\n"
    "  --recorder PATH   the recorder program to run (default: dashcam of --bin)\n"
    "  --recorder-wrapper \"PROGRAM ARGS\"\n"
    "                    run the recorder through this program, e.g. a recorder built\n"
    "                    for the board's CPU: \"qemu-arm -L /usr/arm-linux-gnueabi\n"
    "                    -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabi/lib:/usr/lib/arm-linux-gnueabi\"\n"
    "                    (words split on blanks, no shell; PROGRAM looked up in PATH)\n"
    "  --layout-only     build the board root and exit without running anything\n"
    "                    (--scenario optional: it sets the card and the settings)\n"
    "  --fresh           empty DIR first (only a directory this program laid out before)\n"
    "  --quiet           do not echo board events on the console\n"
    "  --verbose         also echo the developer's events (watchdog feeds) and put the\n"
    "                    recorder's CPU time, peak memory, LED and watchdog counts in\n"
    "                    the summary (run/board.log has them either way)\n"
    "  -h, --help        this text\n";

struct Options {
  std::string scenario;
  std::string board;
  std::string bin;
  std::string recorder;
  std::string recorder_wrapper;
  bool layout_only = false;
  bool fresh = false;
  bool quiet = false;
  bool verbose = false;
};

std::uint64_t mono_ms() { return platform::RealClock().mono_ms(); }

// GPS time: the PC's own clock, whatever the board's clocks say.
std::uint64_t host_utc_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

class Board {
 public:
  Board(std::string root, sim::Programs progs, sim::Scenario sc, bool quiet, bool verbose, sim::Card* card)
      : root_(std::move(root)),
        progs_(std::move(progs)),
        sc_(std::move(sc)),
        quiet_(quiet),
        verbose_(verbose),
        card_(card),
        watchdog_(root_, sc_.watchdog_timeout_ms),
        speaker_(root_),
        supply_(root_, sc_.holdup_ms) {}

  int run();

 private:
  // What a driver would notice: on the console and in the board's log.
  void note(const std::string& text) {
    platform::board_log("sim: " + text);
    if (!quiet_) std::printf("[%7.1fs] %s\n", elapsed_ms() / 1000.0, text.c_str());
  }
  // What only a developer looks for: in the board's log, on the console with --verbose.
  void detail(const std::string& text) {
    platform::board_log("sim: " + text);
    if (verbose_ && !quiet_) std::printf("[%7.1fs] %s\n", elapsed_ms() / 1000.0, text.c_str());
  }
  double elapsed_ms() const { return static_cast<double>(mono_ms() - t0_); }
  bool unit_on() const { return recorder_ > 0; }

  void boot();
  void unit_off(const std::string& why);
  void reset_unit(const std::string& why);
  void open_devices();
  // now is the pass's one clock reading: a time stored here (when the supply
  // went, among others) must not lie after the now the rest of the pass
  // compares it with.
  void apply(const sim::Event& e, std::uint64_t now);
  void poll_recorder();
  void poll_requests();
  void poll_pins();
  void poll_read_errors();
  void kill_camera();
  void drive_sensors(std::uint64_t now);
  void reaped(const struct rusage& ru);
  void progress(std::uint64_t now);
  void watch_recordings(std::uint64_t now, bool unit_went_off);
  int summary();

  std::string root_;
  sim::Programs progs_;
  sim::Scenario sc_;
  bool quiet_;
  bool verbose_;
  sim::Card* card_;  // the card as a file system of its own, or null
  std::uint64_t t0_ = 0;
  pid_t recorder_ = -1;
  std::uint64_t boot_at_ = 0;  // pending boot time (mono ms), 0 = none
  bool read_error_armed_ = false;  // a card read error waits for its reader
  bool reboot_requested_ = false;
  int boots_ = 0;
  int reboots_ = 0;
  int resets_ = 0;
  size_t requests_offset_ = 0;
  std::map<int, int> pin_levels_;
  // What the recorder cost, over all its boots.
  std::uint64_t booted_at_ = 0;
  double recorder_cpu_s_ = 0;
  double recorder_life_s_ = 0;
  long recorder_peak_kb_ = 0;
  // Its resident memory less the shared memory it maps (the camera's frame
  // memory, which on the board is the DSP's and not counted), sampled.
  long recorder_own_peak_kb_ = 0;
  std::uint64_t next_memory_look_ = 0;
  std::uint64_t next_progress_ = 0;
  // The recordings this run saw opened and not yet closed, and when the
  // card's folder is looked at next.
  std::set<std::string> seen_recordings_;
  std::set<std::string> open_recordings_;
  std::size_t opened_this_run_ = 0;
  std::uint64_t next_recording_look_ = 0;
  std::size_t board_log_from_ = 0;
  std::size_t recorder_log_from_ = 0;
  // Car state
  double speed_kmh_ = 0;
  sim::Accelerometer accel_;
  sim::InPlaceFile accel_file_{root_ + "/sys/bma250"};
  std::uint64_t motion_until_ = 0;
  std::uint64_t button_until_ = 0;
  std::uint64_t next_sensor_ = 0;
  std::mt19937 rng_{1234};
  sim::GpsFeed gps_;
  sim::Watchdog watchdog_;
  sim::Speaker speaker_;
  sim::Supply supply_;
};

// The watchdog and the speaker are the board's: opened once, for every boot.
void Board::open_devices() {
  std::string error;
  if (!watchdog_.open(&error)) note("no watchdog: " + error);
  if (!speaker_.open(&error)) note("no speaker: " + error);
  std::vector<std::string> folders{root_ + "/root"};
  std::error_code ec;
  for (auto& lang : fs::directory_iterator(root_ + "/mnt/nand/voices", ec)) {
    for (const char* voice : {"MAN", "WOMAN"}) folders.push_back(lang.path().string() + "/" + voice);
  }
  speaker_.learn(folders);
}

// The board restarts: the recorder ends, and boots again while the car
// supplies power (without it the power hold drops with the reset).
void Board::reset_unit(const std::string& why) {
  unit_off(why);
  if (sim::read_pin(root_, 26) == 1) boot_at_ = mono_ms() + 1000;
}

void Board::boot() {
  sim::write_pin(root_, 28, 0);
  // The reboot line rests high; the mounts are all back.
  sim::write_pin(root_, 84, 1);
  sim::write_text(root_ + "/run/unmounted", "");
  // The camera program of this boot is not started yet. The contiguous-memory
  // driver's device is there all the same, as on the board, with nothing
  // allocated until the camera program lays its frame memory behind it.
  std::error_code ec;
  fs::remove(fs::path(root_) / "run/av_server.pid", ec);
  const fs::path cmem = fs::path(root_) / "dev/cmem";
  if (!fs::exists(fs::symlink_status(cmem, ec))) sim::write_text(cmem.string(), "");
  watchdog_.reset();
  reboot_requested_ = false;
  const std::string log = root_ + "/run/recorder.log";
  std::vector<std::string> argv = sim::recorder_argv(progs_.recorder, progs_.recorder_wrapper);
  if (sc_.factory_test) argv.push_back("quendTest");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    note("cannot start the recorder");
    return;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::setenv("DASHCAM_BOARD_ROOT", root_.c_str(), 1);
    const std::string alsa = root_ + "/etc/asound.conf";
    if (fs::exists(alsa)) ::setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::setpgid(pid, pid);
  recorder_ = pid;
  booted_at_ = mono_ms();
  ++boots_;
  const std::string through = progs_.recorder_wrapper.empty() ? "" : ", run by " + progs_.recorder_wrapper[0];
  note("boot " + std::to_string(boots_) + ": recorder started (pid " + std::to_string(pid) + through + ")");
}

void Board::reaped(const struct rusage& ru) {
  recorder_cpu_s_ += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  recorder_peak_kb_ = std::max<long>(recorder_peak_kb_, ru.ru_maxrss);
  recorder_life_s_ += static_cast<double>(mono_ms() - booted_at_) / 1000.0;
}

void Board::unit_off(const std::string& why) {
  if (recorder_ > 0) {
    ::kill(-recorder_, SIGKILL);
    int status = 0;
    struct rusage ru {};
    if (::wait4(recorder_, &status, 0, &ru) == recorder_) reaped(ru);
    recorder_ = -1;
  }
  // The board's RAM goes with the power.
  sim::release_cmem(root_);
  sim::release_message_queues();
  watchdog_.reset();
  note("unit off: " + why);
  watch_recordings(mono_ms(), true);
}

void Board::apply(const sim::Event& e, std::uint64_t now) {
  std::string words;
  for (auto& a : e.args) words += " " + a;
  note("scenario: " + e.action + words);
  if (e.action == "power" && e.args[0] == "dip") {
    std::uint64_t d = 0;
    sim::parse_duration_ms(e.args[1], &d);
    supply_.dip(now, d);
  } else if (e.action == "power") {
    const bool on = e.args[0] == "on";
    supply_.set(on, now);
    if (on && !unit_on()) boot_at_ = now;
  } else if (e.action == "cut") {
    supply_.set(false, now);
    boot_at_ = 0;
    unit_off("battery cut");
  } else if (e.action == "drive") {
    speed_kmh_ = std::atof(e.args[0].c_str());
    accel_.drive(speed_kmh_);
  } else if (e.action == "park") {
    speed_kmh_ = 0;
    accel_.park();
  } else if (e.action == "shock") {
    accel_.shock(std::atof(e.args[0].c_str()), now);
    next_sensor_ = 0;  // the jolt shows at once, for its whole length
  } else if (e.action == "sensor") {
    accel_.set_failed(e.args[0] == "fail");
    next_sensor_ = 0;
  } else if (e.action == "motion") {
    std::uint64_t d = 0;
    sim::parse_duration_ms(e.args[0], &d);
    motion_until_ = now + d;
    sim::write_text(root_ + "/sys/scene", "motion 1\n");
  } else if (e.action == "fix") {
    gps_.set_fix(e.args[0] == "ok");
  } else if (e.action == "gps") {
    gps_.garble_next();
  } else if (e.action == "clock") {
    std::int64_t s = 0;
    sim::parse_clock_offset(e.args[0], e.args[1], &s);
    sim::set_board_clocks_apart(root_, s);
  } else if (e.action == "avout") {
    sim::write_pin(root_, 27, e.args[0] == "on" ? 1 : 0);
  } else if (e.action == "button") {
    std::uint64_t d = 0;
    sim::parse_duration_ms(e.args[0], &d);
    button_until_ = now + d;
    sim::write_text(root_ + "/sys/reg/01c6941c", "0x00000776\n");
  } else if (e.action == "camera") {
    kill_camera();
  } else if (e.action == "card" && e.args[0] == "stall") {
    std::uint64_t d = 0;
    sim::parse_duration_ms(e.args[1], &d);
    if (!sim::stall_card(root_, now + d)) note("no card stall: the board has no stall word");
  } else if (e.action == "card" && e.args[0] == "read") {
    const std::uint32_t after = e.args.size() == 5 ? static_cast<std::uint32_t>(std::stoul(e.args[4])) : 0;
    read_error_armed_ = platform::card_read_error_arm(root_, e.args[2], after);
    if (!read_error_armed_) note("no card read error: the board has no read error file");
  } else if (e.action == "card" && e.args[0] == "remove") {
    // As a PC deletes it: the folder and all in it, whatever is open there.
    std::error_code ec;
    const auto removed = fs::remove_all(fs::path(root_) / "mnt/mmc/Torvanix" / e.args[1], ec);
    note(ec ? "card: " + e.args[1] + " not removed: " + ec.message()
            : "card: " + e.args[1] + (removed == 0 ? " was not there" : " removed"));
  } else if (e.action == "card" && card_ != nullptr) {
    if (e.args[0] == "readonly") {
      card_->request_readonly();
    } else {
      card_->request_writable();
    }
  }
}

// The camera program crashes: the process the recorder started through the
// board's shell, named by the pid file it writes, and only while it is one of
// the unit's processes (in the recorder's process group), is killed as a
// crash would end it, without a chance to clean up.
void Board::kill_camera() {
  const std::string text = sim::read_text(root_ + "/run/av_server.pid");
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  if (!unit_on() || pid <= 0 || ::getpgid(static_cast<pid_t>(pid)) != recorder_) {
    note("camera: no camera program running");
    return;
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  note("camera: av_server.out killed (pid " + std::to_string(pid) + ")");
}

// A read error the card gave is something the recorder met: in the log when
// it happened.
void Board::poll_read_errors() {
  if (!read_error_armed_ || platform::card_read_error_waits(root_)) return;
  read_error_armed_ = false;
  note("card: a read failed (EIO), as armed");
}

void Board::poll_recorder() {
  if (recorder_ <= 0) return;
  int status = 0;
  struct rusage ru {};
  pid_t r = ::wait4(recorder_, &status, WNOHANG, &ru);
  if (r != recorder_) return;
  reaped(ru);
  ::kill(-recorder_, SIGKILL);  // whatever it started goes with it
  recorder_ = -1;
  sim::release_cmem(root_);
  sim::release_message_queues();
  watchdog_.reset();
  watch_recordings(mono_ms(), true);
  std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                      : "killed by signal " + std::to_string(WTERMSIG(status));
  if (sim::read_pin(root_, 26) == 1) {
    ++resets_;
    note("recorder " + how + "; the board resets");
    boot_at_ = mono_ms() + 1000;
  } else {
    note("recorder " + how + "; no power, the unit stays off");
  }
}

void Board::poll_requests() {
  const std::string all = sim::read_text(root_ + "/run/requests");
  if (all.size() <= requests_offset_) return;
  std::string fresh = all.substr(requests_offset_);
  requests_offset_ = all.size();
  size_t pos = 0;
  while ((pos = fresh.find('\n')) != std::string::npos) {
    const std::string req = fresh.substr(0, pos);
    fresh.erase(0, pos + 1);
    if (req == "reboot" && unit_on()) {
      ++reboots_;
      reset_unit("reboot");
    }
  }
}

void Board::poll_pins() {
  static const std::map<int, const char*> kWatched = {
      {61, "security LED"}, {63, "record LED"}, {64, "GPS LED"}, {32, "speaker amplifier"}, {28, "power hold"},
      {24, "GPS power"}};
  for (const auto& [pin, name] : kWatched) {
    const int level = sim::read_pin(root_, pin);
    auto it = pin_levels_.find(pin);
    if (it == pin_levels_.end() || it->second != level) {
      pin_levels_[pin] = level;
      if (level >= 0) platform::board_log(std::string(name) + (level ? " on" : " off"));
    }
  }
  if (!unit_on()) return;
  if (sim::read_pin(root_, 84) == 0) {
    ++reboots_;
    reset_unit("reboot line (pin 84) driven low");
    return;
  }
  // The unit runs while the car supplies power or the recorder holds it.
  if (sim::read_pin(root_, 26) != 1 && sim::read_pin(root_, 28) != 1) {
    unit_off("supply gone and the power hold released");
  }
}

void Board::drive_sensors(std::uint64_t now) {
  if (now < next_sensor_) return;
  next_sensor_ = now + 100;
  accel_file_.write(accel_.text(now));
  if (motion_until_ && now >= motion_until_) {
    motion_until_ = 0;
    sim::write_text(root_ + "/sys/scene", "motion 0\n");
  }
  if (button_until_ && now >= button_until_) {
    button_until_ = 0;
    sim::write_text(root_ + "/sys/reg/01c6941c", "0x00000777\n");
  }
}

// One line a minute, so that a long scenario shows it is getting on. Times
// counted from the first recording are known once it opened; until then the
// line says what it waits for rather than a length that would be wrong.
void Board::progress(std::uint64_t now) {
  if (quiet_ || now < next_progress_) return;
  const bool first = next_progress_ == 0;
  next_progress_ = now + 60000;
  if (first) return;
  std::uint64_t end_ms = 0;
  const std::string length = sim::scenario_length_ms(sc_.events, &end_ms)
                                 ? "of " + std::to_string((end_ms + 500) / 1000) + " s"
                                 : "the first recording not opened yet (the rec+ times count from it)";
  std::printf("[%7.1fs] progress: %.0f s %s, %zu recording%s opened, unit %s\n", elapsed_ms() / 1000.0,
              elapsed_ms() / 1000.0, length.c_str(), opened_this_run_, opened_this_run_ == 1 ? "" : "s",
              unit_on() ? "on" : "off");
}

// Recordings opened and closed, as a driver would see them on the card: a
// new file is an opened recording; one that has its index now is closed; one
// still without it when the unit went off was cut off. Only the index is
// read, never a whole file.
void Board::watch_recordings(std::uint64_t now, bool unit_went_off) {
  if (!unit_went_off && now < next_recording_look_) return;
  next_recording_look_ = now + 500;
  static const std::map<char, const char*> kKinds = {
      {'N', "normal"}, {'E', "event"}, {'P', "parking"}, {'M', "manual"}};
  const std::string dir = root_ + "/mnt/mmc/Torvanix/Record";
  std::error_code ec;
  // Never throws: the card may be emptied (formatted) while it is read.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    std::error_code type_ec;
    if (e.path().extension() != ".mp4" || seen_recordings_.count(name) || !e.is_regular_file(type_ec)) continue;
    seen_recordings_.insert(name);
    open_recordings_.insert(name);
    ++opened_this_run_;
    const auto stem = e.path().stem().string();
    const auto kind = kKinds.find(stem.size() >= 2 && stem[stem.size() - 2] == '_' ? stem.back() : '?');
    note("recording opened: " + name + (kind == kKinds.end() ? "" : std::string(" (") + kind->second + ")"));
  }
  for (auto it = open_recordings_.begin(); it != open_recordings_.end();) {
    const std::string path = dir + "/" + *it;
    if (!fs::exists(path, ec)) {
      detail("recording gone from the card: " + *it);
      it = open_recordings_.erase(it);
      continue;
    }
    const sim::Recording r = sim::inspect_recording(path, false);
    if (r.complete) {
      note("recording closed: " + *it + ", " + duration_text(r.duration_s));
    } else if (unit_went_off) {
      note("recording cut off: " + *it + " (no index: it plays after a repair)");
    } else {
      ++it;
      continue;
    }
    it = open_recordings_.erase(it);
  }
}

int Board::run() {
  t0_ = mono_ms();
  // A board is reused with its logs: this run's part of them starts here.
  board_log_from_ = sim::read_text(root_ + "/run/board.log").size();
  recorder_log_from_ = sim::read_text(root_ + "/run/recorder.log").size();
  if (sc_.clock_set) sim::set_board_clocks_apart(root_, sc_.clock_offset_s);
  if (sc_.gps) {
    std::string error;
    if (sc_.gps_start_set) gps_.set_position(sc_.gps_lat, sc_.gps_lon);
    if (!gps_.open(root_, &error)) note("no GPS receiver: " + error);
  }
  open_devices();
  // Scenario time starts once the board's devices are up (that takes a while
  // on a slow or sanitized build), so that no event is due before it.
  t0_ = mono_ms();
  note("board " + root_ + " ready");
  // The recorder's file times are the board clock's: the summary's coverage
  // puts them on the PC's clock from here.
  platform::board_log("sim: board clock offset " +
                      std::to_string(std::strtoll(sim::read_text(root_ + "/sys/clock").c_str(), nullptr, 10)) + " ms");
  const auto say = [this](const std::string& text) { note(text); };
  // The watchdog's feeds and arming are a developer's business; a reset is
  // something a driver sees.
  const auto watchdog_says = [this](const std::string& text) {
    if (text.rfind("watchdog: not fed", 0) == 0) {
      note(text);
    } else {
      detail(text);
    }
  };
  size_t next_event = 0;
  bool ending = false;
  std::uint64_t end_deadline = 0;
  const std::string record_dir = root_ + "/mnt/mmc/Torvanix/Record";
  std::set<std::string> old_recordings;
  for (const auto& r : sim::list_recordings(record_dir)) old_recordings.insert(r.name);
  seen_recordings_ = old_recordings;
  std::uint64_t next_look = 0;
  while (!g_interrupted.load()) {
    const std::uint64_t now = mono_ms();
    if (next_event < sc_.events.size() && sc_.events[next_event].after_recording && now >= next_look) {
      // Events timed from the first recording wait for it to appear.
      next_look = now + 100;
      const auto recs = sim::list_recordings(record_dir);
      if (std::any_of(recs.begin(), recs.end(), [&](const sim::Recording& r) { return !old_recordings.count(r.name); })) {
        note("first recording of the run opened");
        sim::place_recording_times(&sc_.events, next_event, now - t0_);
      }
    }
    while (next_event < sc_.events.size() && !sc_.events[next_event].after_recording &&
           sc_.events[next_event].at_ms <= now - t0_) {
      const sim::Event& e = sc_.events[next_event++];
      if (e.action == "end") {
        note("scenario: end (ignition off)");
        supply_.set(false, now);
        ending = true;
        end_deadline = now + 60000;
      } else {
        apply(e, now);
      }
    }
    if (supply_.step(now)) {
      note("supply back after the dip");
      if (!unit_on() && !boot_at_) boot_at_ = now;
    }
    poll_requests();
    if (card_ != nullptr) {
      for (const std::string& line : card_->poll()) note(line);
    }
    poll_read_errors();
    poll_recorder();
    poll_pins();
    if (unit_on() && supply_.reserve_spent(now)) {
      // Still holding its power when the reserve runs out: a cut.
      boot_at_ = 0;
      unit_off("hold-up reserve spent (" + std::to_string(sc_.holdup_ms) + " ms without supply)");
    }
    speaker_.poll(now, say);
    if (unit_on() && watchdog_.poll(now, watchdog_says)) {
      ++resets_;
      reset_unit("watchdog reset");
    }
    drive_sensors(now);
    if (recorder_ > 0 && now >= next_memory_look_) {
      next_memory_look_ = now + 200;
      recorder_own_peak_kb_ = std::max(recorder_own_peak_kb_, own_memory_kb(recorder_));
    }
    watch_recordings(now, false);
    progress(now);
    if (sc_.gps && gps_.step(now, host_utc_ms(), speed_kmh_, sim::read_pin(root_, 24) == 1)) {
      note("gps: one second sent garbled (a character changed in every sentence, checksums as they were)");
    }
    if (boot_at_ && now >= boot_at_ && !unit_on()) {
      boot_at_ = 0;
      if (sim::read_pin(root_, 26) == 1 || !ending) boot();
    }
    if (ending && ((!unit_on() && !boot_at_) || now >= end_deadline)) break;
    if (!ending && next_event >= sc_.events.size() && sc_.events.empty()) break;
    platform::RealClock().sleep_ms(20);
  }
  if (unit_on()) unit_off(g_interrupted.load() ? "simulation interrupted" : "end of scenario");
  gps_.close();
  return summary();
}

// Lines of this run's part of a log that contain text.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = log.find(text, at)) != std::string::npos) {
    const std::size_t begin = log.rfind('\n', at);
    const std::size_t end = log.find('\n', at);
    out.push_back(log.substr(begin == std::string::npos ? 0 : begin + 1,
                             (end == std::string::npos ? log.size() : end) - (begin == std::string::npos ? 0 : begin + 1)));
    at = end == std::string::npos ? log.size() : end;
  }
  return out;
}

int Board::summary() {
  const auto recs = sim::list_recordings(root_ + "/mnt/mmc/Torvanix/Record");
  const std::string board_all = sim::read_text(root_ + "/run/board.log");
  const std::string board_log = board_all.substr(std::min(board_log_from_, board_all.size()));
  const std::string recorder_all = sim::read_text(root_ + "/run/recorder.log");
  const std::string recorder_log = recorder_all.substr(std::min(recorder_log_from_, recorder_all.size()));

  std::printf("\n=== summary of %s ===\n", root_.c_str());
  std::printf("boots: %d, reboots requested by the recorder: %d, board resets: %d\n", boots_, reboots_, resets_);
  // The developer's figures: always in the board's log, in the summary with --verbose.
  std::vector<std::string> figures;
  if (recorder_life_s_ > 0) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "recorder: %.1f CPU-s in %.0f s of running (%.1f %% of one core), peak memory %.1f MB"
                  " (%.1f MB without the camera's frame memory it maps)",
                  recorder_cpu_s_, recorder_life_s_, 100.0 * recorder_cpu_s_ / recorder_life_s_,
                  recorder_peak_kb_ / 1024.0, recorder_own_peak_kb_ / 1024.0);
    figures.emplace_back(line);
  }
  // Recordings by category: how many, how long, how many complete.
  std::printf("recordings on the card: %zu\n", recs.size());
  for (const char category : {'N', 'E', 'P', 'M'}) {
    int count = 0, complete = 0;
    double seconds = 0;
    for (const auto& r : recs) {
      if (r.category != category) continue;
      ++count;
      complete += r.complete ? 1 : 0;
      seconds += r.complete ? r.duration_s : r.recoverable_s;
    }
    if (count == 0) continue;
    static const std::map<char, const char*> kNames = {
        {'N', "normal"}, {'E', "event"}, {'P', "parking"}, {'M', "manual"}};
    std::printf("  %-8s %c: %d, %s, %d complete\n", kNames.at(category), category, count, duration_text(seconds).c_str(),
                complete);
  }
  for (const auto& r : recs) {
    if (r.complete) {
      std::printf("  %-28s %c  %7s  complete\n", r.name.c_str(), r.category, duration_text(r.duration_s).c_str());
    } else if (r.repairable) {
      std::printf("  %-28s %c  %7s  CUT OFF (no index): a repair recovers %u video frames\n", r.name.c_str(),
                  r.category, duration_text(r.recoverable_s).c_str(), r.recoverable_video_frames);
    } else {
      std::printf("  %-28s %c  %7s  CUT OFF: nothing whole to recover\n", r.name.c_str(), r.category, "-");
    }
  }
  if (std::any_of(recs.begin(), recs.end(), [](const sim::Recording& r) { return !r.complete; })) {
    std::printf("a recording cut off before its index was written plays after: %s FILE\n", progs_.repair.c_str());
  }
  // What the camera covered of the time the car powered it, from the
  // recordings against this run's moments.
  {
    sim::BoardHistory history;
    sim::parse_board_history(board_log, &history);
    const std::string line =
        sim::coverage_line(sim::measure(history, sim::card_spans(root_ + "/mnt/mmc/Torvanix/Record", nullptr)).coverage);
    std::printf("%s\n", line.c_str());
    platform::board_log("sim: " + line);
  }
  // Events: the event and parking recordings the recorder opened (a later
  // one may have replaced an earlier one on the card).
  std::size_t shock_events = 0, parking_events = 0;
  for (const auto& l : lines_with(recorder_log, "OPEN FILE ")) {
    if (l.size() >= 2 && l.compare(l.size() - 2, 2, "_E") == 0) ++shock_events;
    if (l.size() >= 2 && l.compare(l.size() - 2, 2, "_P") == 0) ++parking_events;
  }
  std::printf("events: %zu event recordings (shock or speed), %zu parking recordings (motion) opened\n",
              shock_events, parking_events);
  std::printf("prompts heard: %zu", speaker_.heard().size());
  for (const auto& p : speaker_.heard()) std::printf(" %s", p.c_str());
  std::printf("\n");
  // LEDs: how often each one changed, from the board's pin log.
  std::string leds = "LEDs:";
  for (const char* led : {"record LED", "GPS LED", "security LED"}) {
    leds += " " + std::string(led) + " " +
            std::to_string(lines_with(board_log, std::string(led) + " on").size() +
                           lines_with(board_log, std::string(led) + " off").size()) +
            " changes;";
  }
  figures.push_back(leds);
  figures.push_back("watchdog: fed " + std::to_string(lines_with(board_log, "watchdog fed").size()) + " times, " +
                    std::to_string(lines_with(board_log, "watchdog: not fed for").size()) + " resets");
  for (const std::string& f : figures) {
    platform::board_log("sim: figures: " + f);
    if (verbose_) std::printf("%s\n", f.c_str());
  }
  std::printf("card: %s/mnt/mmc/Torvanix/Record\n", root_.c_str());
  std::printf("logs: %s/mnt/mmc/Torvanix/System, %s/mnt/nand/System, %s/run/board.log, %s/run/recorder.log\n",
              root_.c_str(), root_.c_str(), root_.c_str(), root_.c_str());

  sim::Facts facts;
  facts.recordings = recs;
  facts.boots = boots_;
  facts.reboots = reboots_;
  facts.resets = resets_;
  facts.board_log = board_log;
  facts.recorder_log = recorder_log;
  int failed = 0;
  for (const auto& x : sc_.expectations) {
    std::string why;
    const bool ok = sim::check_expectation(x, facts, &why);
    std::printf("expect %-40s %s%s\n", x.text.substr(7).c_str(), ok ? "ok" : "FAILED", why.empty() ? "" : (" (" + why + ")").c_str());
    if (!ok) ++failed;
  }
  return failed ? 1 : 0;
}

bool parse_args(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    if (a == "--scenario") {
      if (!value(&o->scenario)) return false;
    } else if (a == "--board") {
      if (!value(&o->board)) return false;
    } else if (a == "--bin") {
      if (!value(&o->bin)) return false;
    } else if (a == "--recorder") {
      if (!value(&o->recorder)) return false;
    } else if (a == "--recorder-wrapper") {
      if (!value(&o->recorder_wrapper)) return false;
    } else if (a == "--layout-only") {
      o->layout_only = true;
    } else if (a == "--fresh") {
      o->fresh = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (a == "--verbose") {
      o->verbose = true;
    } else {
      return false;
    }
  }
  return (!o->scenario.empty() || o->layout_only) && !o->board.empty();
}

// Run through sudo, the board (the card's copy with its recordings, the
// logs) goes to the user who ran it, so that the recordings play without
// root; the recorder's own file modes stay as it made them.
void give_board_to_sudo_user(const std::string& root) {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, why;
  if (!sim::sudo_user(&uid, &gid, &name, &why)) {
    if (!why.empty()) std::printf("note: the board stays root's: %s\n", why.c_str());
    return;
  }
  std::string error;
  sim::give_tree(root, uid, gid, &error);
  if (!error.empty()) {
    std::printf("note: the board in %s was not all handed to %s: %s\n", root.c_str(), name.c_str(), error.c_str());
  } else {
    std::printf("the board in %s now belongs to %s\n", root.c_str(), name.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Options opt;
  if (!parse_args(argc, argv, &opt)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  sim::Scenario sc;
  std::string error;
  // A board laid out without a scenario has the default card and settings.
  const std::string text = opt.scenario.empty() ? std::string() : sim::read_text(opt.scenario);
  if (!opt.scenario.empty() && text.empty() && !fs::exists(opt.scenario)) {
    std::fprintf(stderr, "dashcam-sim: cannot read scenario %s\n", opt.scenario.c_str());
    return 2;
  }
  // Checked whole before anything is laid out or started: a slip found an
  // hour into a drive costs the hour.
  if (!sim::parse_scenario(text, &sc, &error)) {
    std::size_t count = 0;
    for (std::size_t from = 0; from < error.size();) {
      const std::size_t end = std::min(error.find('\n', from), error.size());
      std::fprintf(stderr, "dashcam-sim: %s: %s\n", opt.scenario.c_str(), error.substr(from, end - from).c_str());
      ++count;
      from = end + 1;
    }
    std::fprintf(stderr, "dashcam-sim: %zu error%s in %s; nothing was laid out or started\n", count,
                 count == 1 ? "" : "s", opt.scenario.c_str());
    return 2;
  }
  std::error_code ec;
  // Symlinks and ".." resolved: the board programs see the same folder.
  std::string root = fs::weakly_canonical(fs::absolute(opt.board, ec), ec).string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.empty() || !sim::may_lay_out(root, &error)) {
    std::fprintf(stderr, "dashcam-sim: refusing --board %s: %s\n", opt.board.c_str(),
                 root.empty() ? "cannot resolve it" : error.c_str());
    return 2;
  }
  if (opt.fresh && fs::exists(root) && sim::is_board(root)) fs::remove_all(root, ec);
  sim::Programs progs = sim::find_programs(opt.bin);
  if (!opt.recorder.empty()) progs.recorder = fs::absolute(opt.recorder, ec).string();
  if (!opt.recorder_wrapper.empty() &&
      !sim::parse_recorder_wrapper(opt.recorder_wrapper, &progs.recorder_wrapper, &error)) {
    std::fprintf(stderr, "dashcam-sim: %s\n", error.c_str());
    return 2;
  }
  if (!opt.layout_only && ::access(progs.recorder.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "dashcam-sim: recorder not found at %s (use --bin or --recorder)\n", progs.recorder.c_str());
    return 2;
  }
  if (!sim::lay_out_board(root, sc, progs, &error)) {
    std::fprintf(stderr, "dashcam-sim: %s\n", error.c_str());
    return 2;
  }
  platform::set_board_root(root);
  if (opt.layout_only) {
    give_board_to_sudo_user(root);
    std::printf("board laid out in %s\n", root.c_str());
    return 0;
  }
  // A private IPC namespace keeps this board's message queues apart from
  // any other board or test on the machine.
  if (::unshare(CLONE_NEWIPC) != 0) {
    std::printf("note: no private IPC namespace (%s); run one board at a time\n", std::strerror(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_interrupted = true; };
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  // The card as a file system of its own size, in this process's mount
  // namespace (the recorder inherits it).
  sim::Card card;
  if (sc.card_bytes != 0 && !card.attach(root, sc.card_bytes, &error)) {
    std::fprintf(stderr, "dashcam-sim: card: %s\n", error.c_str());
    return 2;
  }
  Board board(root, progs, sc, opt.quiet, opt.verbose, card.attached() ? &card : nullptr);
  const int rc = board.run();
  if (card.attached() && !card.detach(&error)) {
    std::fprintf(stderr, "dashcam-sim: card: %s\n", error.c_str());
    return 2;
  }
  give_board_to_sudo_user(root);
  return rc;
}
