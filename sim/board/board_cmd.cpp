// dashcam-board: the simulated board's shell and system commands in one
// program, installed under the board root as bin/sh, bin/reboot, bin/umount,
// bin/mkfs.vfat, bin/amixer, bin/killall and the NAND script fat32chid.sh.
//
// The recorder runs every command through "<root>/bin/sh -c CMD". This shell
// understands only what the recorder sends: a program and its words (single
// or double quotes group words), optionally ending in "&". It never hands a
// command to the host's shell, so nothing the recorder asks for can reach the
// host's reboot, umount, mkfs or mixer. Every command is logged in
// run/board.log; acts that end the recorder (reboot) are requests to
// dashcam-sim in run/requests; a lazy unmount is noted in run/unmounted.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/board_root.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

std::string g_root;

std::string join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    out += words[i];
  }
  return out;
}

void request(const std::string& what) {
  const std::string p = g_root + "/run/requests";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = what + "\n";
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

// Splits a command line into words; false on an unterminated quote.
bool split_words(const std::string& cmd, std::vector<std::string>* words) {
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (char c : cmd) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words->push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur.push_back(c);
      in_word = true;
    }
  }
  if (quote) return false;
  if (in_word) words->push_back(cur);
  return true;
}

// Takes the output redirections the recorder uses out of the words: "> /dev/null"
// (or ">/dev/null", "1>/dev/null"), "2>/dev/null" and "2>&1". Output can only
// be thrown away; any other redirection is refused.
bool take_redirections(std::vector<std::string>* words, bool* quiet_out, bool* quiet_err) {
  std::vector<std::string> kept;
  bool err_to_out = false;
  for (size_t i = 0; i < words->size(); ++i) {
    std::string w = (*words)[i];
    if (w == "2>&1") {
      err_to_out = true;
      continue;
    }
    int stream = 0;
    if (w.rfind("2>", 0) == 0) {
      stream = 2;
      w.erase(0, 2);
    } else if (w.rfind("1>", 0) == 0) {
      stream = 1;
      w.erase(0, 2);
    } else if (w.rfind(">", 0) == 0) {
      stream = 1;
      w.erase(0, 1);
    }
    if (stream == 0) {
      kept.push_back((*words)[i]);
      continue;
    }
    if (w.empty()) {
      if (i + 1 >= words->size()) {
        platform::board_log("sh: redirection without a file");
        return false;
      }
      w = (*words)[++i];
    }
    if (w != "/dev/null") {
      platform::board_log("sh: redirection to " + w + " is not supported on this board");
      return false;
    }
    (stream == 1 ? *quiet_out : *quiet_err) = true;
  }
  if (err_to_out && *quiet_out) *quiet_err = true;
  if (kept.empty()) {
    platform::board_log("sh: no command");
    return false;
  }
  *words = kept;
  return true;
}

void silence(bool out, bool err) {
  if (!out && !err) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  if (out) ::dup2(null, 1);
  if (err) ::dup2(null, 2);
  ::close(null);
}

// The board's umount: a lazily unmounted point is out of the recorder's
// reach until the next boot (the simulator clears the note when it boots).
int run_umount(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  platform::board_log("umount " + join(words, 1));
  std::string target;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') target = argv[i];
  }
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target.empty() || target[0] != '/') {
    platform::board_log("umount: no mount point given");
    return 1;
  }
  if (target != "/mnt/mmc" && target != "/mnt/nand") {
    platform::board_log("umount: " + target + ": not mounted");
    return 32;
  }
  const std::string note = g_root + "/run/unmounted";
  int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const std::string line = target + "\n";
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
  return 0;
}

int run_shell(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "-c") != 0) {
    platform::board_log("sh: only 'sh -c COMMAND' is supported on this board");
    return 2;
  }
  const std::string cmd = argv[2];
  platform::board_log("sh: " + cmd);
  std::vector<std::string> words;
  if (!split_words(cmd, &words)) {
    platform::board_log("sh: unterminated quote");
    return 2;
  }
  if (words.empty()) return 0;
  bool background = false;
  if (words.back() == "&") {
    background = true;
    words.pop_back();
  } else if (words.back().size() > 1 && words.back().back() == '&') {
    background = true;
    words.back().pop_back();
  }
  bool quiet_out = false, quiet_err = false;
  if (!take_redirections(&words, &quiet_out, &quiet_err)) return 2;
  // Absolute paths are the board's logical paths; bare names are the board's
  // commands in <root>/bin. Nothing resolves to a host program.
  std::string program;
  if (words[0].front() == '/') {
    program = g_root + words[0];
  } else if (words[0].find('/') == std::string::npos) {
    program = g_root + "/bin/" + words[0];
  } else {
    platform::board_log("sh: " + words[0] + ": relative paths are not supported");
    return 127;
  }
  if (::access(program.c_str(), X_OK) != 0) {
    platform::board_log("sh: " + words[0] + ": not found");
    return 127;
  }
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  if (background) {
    pid_t pid = ::fork();
    if (pid < 0) return 2;
    if (pid == 0) {
      // Stays in the recorder's process group: a board reset ends it too.
      silence(quiet_out, quiet_err);
      ::execv(program.c_str(), args.data());
      _exit(127);
    }
    return 0;
  }
  silence(quiet_out, quiet_err);
  ::execv(program.c_str(), args.data());
  platform::board_log("sh: " + words[0] + ": cannot run");
  return 126;
}

int run_mkfs(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  platform::board_log("mkfs.vfat " + join(words, 1));
  if (argc < 2) return 1;
  const std::string dev = argv[1];
  if (dev.rfind("/dev/mmcblk", 0) != 0 || !fs::exists(g_root + dev)) {
    platform::board_log("mkfs.vfat: no such card device " + dev);
    return 1;
  }
  // A fresh FAT file system: the card is empty afterwards.
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(g_root + "/mnt/mmc", ec)) fs::remove_all(entry.path(), ec);
  platform::board_log("mkfs.vfat: card formatted");
  return 0;
}

}  // namespace

// What tells the board programs that a bin/sh is this program (see
// platform/board_root.h); kept in the file by being used.
[[gnu::used]] const char kBoardShellSignature[] = "dashcam-board: the simulated board's shell";

int main(int argc, char** argv) {
  std::string error;
  if (!platform::check_board_root(std::getenv("DASHCAM_BOARD_ROOT"), &g_root, &error)) {
    std::fprintf(stderr, "dashcam-board: %s\n", error.c_str());
    return 2;
  }
  platform::set_board_root(g_root);
  const std::string name = fs::path(argv[0]).filename().string();
  std::vector<std::string> words(argv, argv + argc);

  if (name == "sh") return run_shell(argc, argv);
  if (name == "mkfs.vfat") return run_mkfs(argc, argv);
  if (name == "umount") return run_umount(argc, argv);
  if (name == "reboot") {
    platform::board_log("reboot " + join(words, 1));
    request("reboot");
    return 0;
  }
  // amixer, killall, fat32chid.sh: the board notes them; their effects do
  // not matter to the simulation (no remote-login daemon runs on it).
  platform::board_log(name + " " + join(words, 1));
  return 0;
}
