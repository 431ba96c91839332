#include "sim/board.h"

#include <fcntl.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "avlink/av_msg.h"
#include "platform/board_root.h"
#include "platform/host_card_read_error.h"
#include "platform/host_card_stall.h"
#include "sim/voices.h"

namespace fs = std::filesystem;

namespace sim {

void write_text(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".sim";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

InPlaceFile::~InPlaceFile() {
  if (fd_ >= 0) ::close(fd_);
}

void InPlaceFile::write(const std::string& text) {
  if (text.size() > kWidth) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    write_text(path_, text);
    return;
  }
  bool fresh = false;
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    fresh = true;
  }
  std::string padded = text;
  padded.resize(kWidth, ' ');
  // Whatever stood behind (a longer text of an earlier writer) goes once,
  // after the new text is there.
  if (::pwrite(fd_, padded.data(), padded.size(), 0) != static_cast<ssize_t>(padded.size()) ||
      (fresh && ::ftruncate(fd_, static_cast<off_t>(kWidth)) != 0)) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int read_pin(const std::string& root, int pin) {
  const std::string t = read_text(root + "/sys/gpio/" + std::to_string(pin));
  if (t.empty()) return -1;
  return std::atoi(t.c_str());
}

void write_pin(const std::string& root, int pin, int level) {
  write_text(root + "/sys/gpio/" + std::to_string(pin), std::to_string(level) + "\n");
}

void release_cmem(const std::string& root) {
  std::error_code ec;
  const fs::path link = fs::path(root) / "dev/cmem";
  if (!fs::is_symlink(link, ec)) return;
  const fs::path target = fs::read_symlink(link, ec);
  if (!ec && target.string().rfind("/dev/shm/dashcam-cmem-", 0) == 0) fs::remove(target, ec);
  fs::remove(link, ec);
}

void release_message_queues() {
  for (const key_t key : {MSG_KEY, AUD_MSG_KEY, MOTION_MSG_KEY, OTHER_MSG_KEY}) {
    const int id = ::msgget(key, 0);
    if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
  }
}

Programs find_programs(const std::string& bin_dir) {
  Programs p;
  fs::path base = bin_dir;
  if (base.empty()) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // dashcam-sim lives in <build>/sim/.
    base = self.parent_path().parent_path();
  }
  p.recorder = (base / "dashcam").string();
  p.board_cmd = (base / "sim" / "dashcam-board").string();
  p.repair = (base / "tools" / "dashcam-repair").string();
  const fs::path av = base / "sim" / "av_server" / "av_server";
  if (fs::exists(av)) p.av_server = av.string();
  return p;
}

bool is_board(const std::string& root) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(root) / platform::kBoardMarkFile, ec);
}

bool may_lay_out(const std::string& root, std::string* error) {
  std::error_code ec;
  const fs::path r = root;
  if (!fs::exists(r, ec)) return true;
  struct stat st {}, pc_root {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = root + " is not a directory";
    return false;
  }
  if (::stat("/", &pc_root) == 0 && st.st_dev == pc_root.st_dev && st.st_ino == pc_root.st_ino) {
    *error = root + " is the PC's root directory";
    return false;
  }
  // Laying a board out replaces bin/sh and friends: never in a folder that
  // holds something else (a system folder above all).
  if (!is_board(root) && !fs::is_empty(r, ec)) {
    *error = root + " is neither empty nor a board laid out before (no " + std::string(platform::kBoardMarkFile) + ")";
    return false;
  }
  return true;
}

namespace {

void link_to(const std::string& target, const fs::path& link) {
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_symlink(target, link, ec);
}

void touch(const fs::path& p) {
  if (!fs::exists(p)) std::ofstream(p).put('\0');
}

// A code the recorder does not know falls back to Korean, as in the recorder.
std::string voice_folder(const std::string& lang) {
  const char* folder = language_folder(lang);
  return folder == nullptr ? "KOR" : folder;
}

// The configured voice (VoiceType=1 is the man's) speaks the prompts of the
// configured language; the factory test mode's prompts in root/ are the same.
void install_board_prompts(const std::string& root, const Scenario& sc, const std::string& folder) {
  bool male = false;
  for (const auto& l : sc.config_lines) {
    if (l.rfind("VoiceType", 0) == 0) {
      const auto eq = l.find('=');
      male = eq != std::string::npos && std::atoi(l.c_str() + eq + 1) == 1;
    }
  }
  const std::string voices = root + "/mnt/nand/voices/" + folder + (male ? "/MAN" : "/WOMAN");
  std::string note;
  install_prompts(voices, male, &note);
  if (!note.empty()) std::fprintf(stderr, "dashcam-sim: %s\n", note.c_str());
  std::error_code ec;
  for (const auto& name : prompt_files()) {
    if (!fs::exists(fs::path(root) / "root" / name)) {
      fs::copy_file(voices + "/" + name, fs::path(root) / "root" / name, fs::copy_options::skip_existing, ec);
    }
  }
  if (sc.prompts_damaged) {
    damage_prompt_headers(voices);
    damage_prompt_headers(root + "/root");
  }
}

// ALSA's "default" on the board: a file sink into the speaker's FIFO.
void write_speaker_config(const std::string& root) {
  std::string sink;
  for (char c : root + "/run/speaker.sink") {
    if (c == '\\' || c == '"') sink.push_back('\\');
    sink.push_back(c);
  }
  write_text(root + "/etc/asound.conf",
             "# The board's speaker: what plays on \"default\" goes to the FIFO run/speaker.sink,\n"
             "# which dashcam-sim empties at the pace of sound into run/speaker.raw.\n"
             "pcm.!default {\n"
             "  type file\n"
             "  slave { pcm { type null } }\n"
             "  file \"" + sink + "\"\n"
             "  format \"raw\"\n"
             "}\n");
}

}  // namespace

bool lay_out_board(const std::string& root, const Scenario& sc, const Programs& progs, std::string* error) {
  std::error_code ec;
  const fs::path r = root;
  if (!may_lay_out(root, error)) return false;
  if (sc.card_fresh) {
    // An empty card, whatever an earlier run left on it (also the files a
    // killed run set aside, which would otherwise come back).
    fs::remove_all(r / "mnt/mmc", ec);
    fs::remove_all(r / "run/card.plain", ec);
  }
  std::vector<const char*> folders = {"mnt/nand/System", "etc/sysconfig", "root", "dev/i2c", "sys/gpio", "sys/reg",
                                      "bin", "run"};
  if (sc.card_fresh) {
    folders.push_back("mnt/mmc");
  } else {
    folders.insert(folders.end(), {"mnt/mmc/Torvanix/Config", "mnt/mmc/Torvanix/Record", "mnt/mmc/Torvanix/System"});
  }
  for (const char* d : folders) {
    fs::create_directories(r / d, ec);
    if (ec) {
      *error = "cannot create " + (r / d).string() + ": " + ec.message();
      return false;
    }
  }
  // Strays on the card: a folder (which unlink cannot delete) holding a file
  // (so that rmdir cannot either). A board reused keeps its own.
  for (const CardStray& stray : sc.card_strays) {
    const fs::path dir = r / "mnt/mmc/Torvanix/Record" / stray.name;
    if (fs::exists(dir, ec)) continue;
    fs::create_directories(dir, ec);
    std::ofstream out(dir / "stray", std::ios::binary);
    const std::string chunk(64 * 1024, 'x');
    for (std::uint64_t left = stray.bytes; out && left > 0;) {
      const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    if (ec || !out) {
      *error = "cannot lay out the stray " + (dir / "stray").string();
      return false;
    }
  }

  const std::string folder = voice_folder(sc.language);
  fs::create_directories(r / "mnt/nand/voices" / folder / "MAN", ec);
  fs::create_directories(r / "mnt/nand/voices" / folder / "WOMAN", ec);
  install_board_prompts(root, sc, folder);

  // The recorder reads the first four bytes: the code and what follows it.
  write_text(root + "/mnt/nand/System/system_language", sc.language + "\n");
  std::string ini;
  for (const auto& l : sc.config_lines) ini += l + "\n";
  // A fresh card has no settings at all: what the recorder makes of that is
  // the point of it.
  if (!sc.card_fresh) write_text(root + "/mnt/mmc/Torvanix/Config/config.ini", ini);
  const std::string version = "[firmware]\nversion = 1.5\nmodel = TVX-1\nlanguage = " + sc.language +
                              "\n[software]\nversion = 1.5\nmodel = TVX-1\nlanguage = " + sc.language +
                              "\n[config]\nversion = 1.0\nmodel = TVX-1\n";
  if (!sc.card_fresh && !fs::exists(r / "mnt/mmc/Torvanix/Config/version.bin")) {
    write_text(root + "/mnt/mmc/Torvanix/Config/version.bin", version);
  }
  if (sc.factory_test) {
    // The factory's own settings and camera program, on the unit itself.
    fs::create_directories(r / "etc/sysconfig/Config", ec);
    write_text(root + "/etc/sysconfig/Config/config.ini", ini);
    write_text(root + "/etc/sysconfig/Config/version.bin", version);
    write_text(root + "/etc/sysconfig/system_language", sc.language + "\n");
    if (!progs.av_server.empty()) link_to(progs.av_server, r / "etc/sysconfig/av_server.out");
  }

  // The watchdog: a FIFO the simulator reads while it runs. A recorder
  // started on the board without the simulator waits at its open, unwatched.
  {
    struct stat st {};
    const std::string wd = root + "/dev/watchdog";
    if (::lstat(wd.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) ::unlink(wd.c_str());
    if (::lstat(wd.c_str(), &st) != 0 && ::mkfifo(wd.c_str(), 0600) != 0) {
      *error = "cannot make " + wd;
      return false;
    }
  }
  // Presence marks of the device nodes.
  for (const char* d : {"dev/i2c/0", "dev/rtc", "dev/rtc0", "dev/mmcblk0", "dev/mmcblk0p1"}) touch(r / d);
  // The contiguous-memory driver's node, with nothing allocated until the
  // camera program lays its frame memory behind it (a recorder started on
  // the board by hand opens it as at a boot).
  {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(r / "dev/cmem", ec))) write_text((r / "dev/cmem").string(), "");
  }

  // Inputs at rest: power present, no video cable, GPS module as configured
  // (pin 29 reads non-zero when none is fitted), button released.
  write_pin(root, 26, 1);
  write_pin(root, 27, 0);
  write_pin(root, 29, sc.gps ? 0 : 1);
  write_text(root + "/sys/reg/01c6941c", "0x00000777\n");
  write_text(root + "/sys/bma250", "0 0 256\n");
  write_text(root + "/sys/scene", "motion 0\n");
  // The camera module: it answers unless the scenario says it is absent;
  // its program then ends at once at every boot.
  if (sc.camera_absent) {
    write_text(root + "/sys/camera", "absent\n");
  } else {
    fs::remove(r / "sys/camera", ec);
  }
  // The card takes writes (the stall word, see platform/host_card_stall.h).
  write_text(root + platform::kCardStallFile, std::string(sizeof(std::uint32_t), '\0'));
  // Reads from the card succeed (see platform/host_card_read_error.h).
  write_text(root + platform::kCardReadErrorFile, std::string(platform::kCardReadErrorSize, '\0'));

  for (const char* cmd : {"sh", "reboot", "umount", "mkfs.vfat", "amixer", "killall"}) {
    link_to(progs.board_cmd, r / "bin" / cmd);
  }
  link_to(progs.board_cmd, r / "mnt/nand/System/fat32chid.sh");
  if (!progs.av_server.empty()) link_to(progs.av_server, r / "mnt/nand/System/av_server.out");

  write_speaker_config(root);
  // The codec behind "default" (read by the recorder's platform layer).
  if (sc.speaker_codec) {
    write_text(root + "/sys/speaker", "channels 1 2 rate 8000 48000\n");
  } else {
    fs::remove(r / "sys/speaker", ec);
  }
  if (!fs::exists(r / "run/board.log")) write_text(root + "/run/board.log", "");
  // Last: only a complete board carries the mark the board programs ask for.
  write_text(root + "/" + platform::kBoardMarkFile, "board root laid out by dashcam-sim\n");
  write_text(root + "/run/requests", "");
  return true;
}

}  // namespace sim
