/*
 * Fills a folder with the recorder's prompt sounds, spoken by espeak-ng or replaced by generated
 * tones, and can spoil their headers on purpose. One table of prompts feeds both the file list and
 * the installer. The installer starts an espeak-ng process for each missing prompt, then waits for
 * them in table order and writes a tone wherever no speech came out. wav_data decides whether a
 * file holds sound: the installer uses it to skip prompts already there and to check what
 * espeak-ng wrote.
 */
#include "sim/voices.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

namespace sim {
namespace {

constexpr unsigned kRate = 22050;

struct PromptText {
  const char* file;
  const char* words;  // nullptr: a beep, never spoken
};

// The position in this table sets the pitch of a prompt's tone, so a new entry in the middle
// shifts the tones of those after it. Files already installed keep their old sound.
constexpr PromptText kPrompts[] = {
    {"normal_record.wav", "Normal recording started."},
    {"torvanix_start.wav", "Torvanix recorder starting."},
    {"normal_record_off.wav", "Normal recording is off."},
    {"exception_power_off.wav", "Power off. Recording stopped."},
    {"space_shortage.wav", "Storage space is running short."},
    {"key_set_motion_off.wav", "Parking mode off."},
    {"key_set_motion_on.wav", "Parking mode on."},
    {"version_miss.wav", "Firmware version mismatch."},
    {"ver_miss_init.wav", "Version mismatch. Settings restored."},
    {"check_sd.wav", "Please check the memory card."},
    {"event_beep.wav", nullptr},
    {"reset time.wav", "The time has been reset."},
    {"upgrade_need.wav", "A firmware upgrade is needed."},
    {"system_reboot.wav", "The system restarts."},
    {"format_sdcard.wav", "Formatting the memory card."},
    {"voice_record_start.wav", "Voice recording on."},
    {"voice_record_stop.wav", "Voice recording off."},
    {"wifi_on.wav", "Wi-Fi on."},
    {"wifi_off.wav", "Wi-Fi off."},
    {"gps_signal_on.wav", "GPS signal found."},
    {"no_power_off.wav", "Do not switch off the power."},
};

void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// A tone of its own pitch for prompt number i, fading in and out.
bool write_tone(const std::string& path, int i, bool beep) {
  // Entry 0 sounds at 330 Hz and entry 20 at 1230 Hz; a beep ignores its position. A beep lasts
  // 0.2 s (4410 samples), a tone 0.6 s (13230).
  const double freq = beep ? 1000.0 : 330.0 + 45.0 * i;
  const unsigned samples = kRate * (beep ? 2 : 6) / 10;
  std::string pcm;
  pcm.reserve(samples * 2);
  for (unsigned n = 0; n < samples; ++n) {
    // The nearer end of the sound sets the volume over 10 ms, or 220.5 samples: sample 0 is
    // silent, sample 110 is at about half, sample 221 is at full. Without the ramp a cut in
    // mid-wave could be heard as a click.
    const double fade = std::fmin(1.0, std::fmin(n, samples - n) / (kRate * 0.01));
    const double v = 12000.0 * fade * std::sin(2 * M_PI * freq * n / kRate);
    put16(pcm, static_cast<unsigned>(static_cast<std::int16_t>(std::lround(v))) & 0xFFFF);
  }
  std::string wav = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data chunk's header make 36, plus the sound.
  put32(wav, static_cast<std::uint32_t>(36 + pcm.size()));
  wav += "WAVEfmt ";
  put32(wav, 16);
  put16(wav, 1);
  put16(wav, 1);
  put32(wav, kRate);
  put32(wav, kRate * 2);
  put16(wav, 2);
  put16(wav, 16);
  wav += "data";
  put32(wav, static_cast<std::uint32_t>(pcm.size()));
  wav += pcm;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << wav;
  return static_cast<bool>(out);
}

std::string find_espeak() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string p = dir + "/espeak-ng";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Starts espeak-ng writing one prompt; the process id, or -1.
pid_t spawn_espeak(const std::string& espeak, const std::string& voice, const std::string& out,
                   const std::string& words) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn takes char* arguments, so each one gets a writable string that lives until the
  // call returns. No shell is involved, so a name such as "reset time.wav" needs no quoting.
  std::string a0 = espeak, a1 = "-v", a2 = voice, a3 = "-s", a4 = "165", a5 = "-w", a6 = out, a7 = words;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(), a6.data(), a7.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, espeak.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

const std::vector<std::string>& prompt_files() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> v;
    for (const auto& p : kPrompts) v.push_back(p.file);
    return v;
  }();
  return files;
}

int install_prompts(const std::string& folder, bool male, std::string* note) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string espeak = find_espeak();
  if (espeak.empty()) *note = "espeak-ng not found: the prompts are tones";
  struct Job {
    int index;
    std::string path;
    pid_t pid;
  };
  // The speech processes run side by side and are collected in the second loop. A pid of -1 marks
  // a prompt that goes straight to a tone, and the index is kept for its pitch.
  std::vector<Job> jobs;
  int spoken = 0;
  for (int i = 0; i < static_cast<int>(std::size(kPrompts)); ++i) {
    const std::string path = folder + "/" + kPrompts[i].file;
    // A file with any sound in it counts as installed, whatever its voice or header: prompts
    // changed by damage_prompt_headers are not replaced here.
    if (!wav_data(path).empty()) continue;
    pid_t pid = -1;
    if (kPrompts[i].words != nullptr && !espeak.empty()) {
      pid = spawn_espeak(espeak, male ? "en+m3" : "en+f3", path, kPrompts[i].words);
    }
    jobs.push_back({i, path, pid});
  }
  for (const auto& j : jobs) {
    bool ok = false;
    if (j.pid > 0) {
      int status = 0;
      // A signal can interrupt the wait; giving up then could mean checking the file while
      // espeak-ng is still writing it.
      while (::waitpid(j.pid, &status, 0) < 0 && errno == EINTR) {
      }
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !wav_data(j.path).empty();
      if (!ok && note->empty()) *note = "espeak-ng failed for " + std::string(kPrompts[j.index].file) + ": tones instead";
    }
    if (ok) {
      ++spoken;
    } else {
      write_tone(j.path, j.index, kPrompts[j.index].words == nullptr);
    }
  }
  return spoken;
}

int damage_prompt_headers(const std::string& folder) {
  int changed = 0;
  for (const auto& name : prompt_files()) {
    const std::string path = folder + "/" + name;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) continue;
    std::string head(4096, '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(f.gcount()));
    // A prompt shorter than 4096 bytes leaves the stream in a failed state after the read, and the
    // seek and write below would then do nothing.
    f.clear();
    if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) continue;
    // The "fmt " chunk among the first bytes; its fields after the format tag.
    std::size_t at = 12;
    while (at + 8 + 16 <= head.size() && head.compare(at, 4, "fmt ") != 0) {
      const std::uint32_t len = static_cast<std::uint8_t>(head[at + 4]) | static_cast<std::uint8_t>(head[at + 5]) << 8 |
                                static_cast<std::uint32_t>(static_cast<std::uint8_t>(head[at + 6])) << 16 |
                                static_cast<std::uint32_t>(static_cast<std::uint8_t>(head[at + 7])) << 24;
      // Chunks are padded to an even length: a length of 5 moves on by 8 + 6 bytes.
      at += 8 + ((static_cast<std::size_t>(len) + 1) & ~std::size_t{1});
    }
    if (at + 8 + 16 > head.size()) continue;
    std::string fields;
    put16(fields, 65535);                // channels
    put32(fields, 192000);               // rate
    put32(fields, 192000u * 65535u * 4u);  // bytes a second (wraps, as a damaged header would)
    put16(fields, 65535u * 4u & 0xFFFF);  // block alignment
    put16(fields, 32);                   // bits
    // Skips the 8-byte chunk header and the 2-byte format tag. In a file from write_tone the 14
    // new bytes land at offsets 22 to 35, just short of the data chunk at 36.
    f.seekp(static_cast<std::streamoff>(at + 8 + 2));
    f.write(fields.data(), static_cast<std::streamsize>(fields.size()));
    if (f) ++changed;
  }
  return changed;
}

// Walks the chunks by their lengths and does not look at the fmt fields, so a damaged format does
// not hide the sound.
std::vector<std::uint8_t> wav_data(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(all[at]) | (static_cast<std::uint32_t>(all[at + 1]) << 8) |
           (static_cast<std::uint32_t>(all[at + 2]) << 16) | (static_cast<std::uint32_t>(all[at + 3]) << 24);
  };
  if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) != 0 || std::memcmp(all.data() + 8, "WAVE", 4) != 0) {
    return {};
  }
  std::size_t at = 12;
  while (at + 8 <= all.size()) {
    const std::uint64_t len = le32(at + 4);
    if (std::memcmp(all.data() + at, "data", 4) == 0) {
      const std::size_t start = at + 8;
      // A data chunk that claims more than the file holds ends with the file: a length of 1000
      // starting at offset 44 of a 544-byte file gives 500 bytes.
      const std::size_t end = start + len <= all.size() ? start + static_cast<std::size_t>(len) : all.size();
      return std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(start),
                                       all.begin() + static_cast<std::ptrdiff_t>(end));
    }
    at += 8 + static_cast<std::size_t>((len + 1) & ~std::uint64_t{1});
  }
  return {};
}

}  // namespace sim
