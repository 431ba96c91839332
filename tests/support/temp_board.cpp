/*
 * Builds a directory tree that stands for the board's file system and points the platform layer at
 * it. Logical paths are appended to the temporary root, so they have to start with a slash. The
 * root is one process-wide setting, so two boards can't be in use at the same time. The log
 * helpers read back what the code under test wrote below that root.
 */
#include "support/temp_board.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/board_root.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace testing_support {

TempBoard::TempBoard() {
  // mkdtemp overwrites the X characters in place, so the template has to be a writable string, and
  // it holds the real name afterwards.
  std::string templ = (fs::temp_directory_path() / "dashcam-board-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  for (const char* d : {"/mnt/mmc/Torvanix/Config", "/mnt/mmc/Torvanix/Record", "/mnt/mmc/Torvanix/System",
                        "/mnt/nand/System", "/sys/gpio", "/sys/reg", "/run", "/dev"}) {
    mkdirs(d);
  }
  write("/run/board.log", "");
  write(std::string("/") + platform::kBoardMarkFile, "test board\n");
  // Set once the folders, the log and the mark file exist, so the platform layer never sees a
  // half-built root. The trace is cleared last, which lets a test expect its own first action at
  // the front.
  platform::set_board_root(root_);
  platform::trace_clear();
}

TempBoard::~TempBoard() {
  // The platform layer lets go of the root before the tree is deleted. The error code keeps a
  // failed removal from throwing out of the destructor.
  platform::set_board_root("");
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempBoard::write(const std::string& logical, const std::string& content) const {
  fs::create_directories(fs::path(path(logical)).parent_path());
  std::ofstream out(path(logical), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string TempBoard::read(const std::string& logical) const {
  std::ifstream in(path(logical), std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TempBoard::exists(const std::string& logical) const { return fs::exists(path(logical)); }

void TempBoard::mkdirs(const std::string& logical) const { fs::create_directories(path(logical)); }

void TempBoard::remove(const std::string& logical) const {
  std::error_code ec;
  fs::remove_all(path(logical), ec);
}

std::string TempBoard::sd_log(const std::string& d) const { return read("/mnt/mmc/Torvanix/System/" + d + ".log"); }

std::string TempBoard::nand_log(const std::string& d) const { return read("/mnt/nand/System/nandlog_" + d + ".log"); }

static std::string concat_logs(const std::string& dir, const std::string& prefix) {
  std::string all;
  std::error_code ec;
  std::vector<fs::path> files;
  // With the error code a missing directory gives an empty range, and so an empty result, instead
  // of an exception.
  for (auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".log") files.push_back(e.path());
  }
  // Directory order is unspecified. Sorting by path puts names that carry a YYYYMMDD date in date
  // order.
  std::sort(files.begin(), files.end());
  for (auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

std::string TempBoard::all_sd_logs() const { return concat_logs(path("/mnt/mmc/Torvanix/System"), ""); }

std::string TempBoard::all_nand_logs() const { return concat_logs(path("/mnt/nand/System"), "nandlog_"); }

std::uint64_t local_epoch_ms(int year, int mon, int day, int hour, int min, int sec, int ms) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value lets mktime work out whether daylight saving applies on that date. Years
  // count from 1900 and months from 0, so March 2024 goes in as 124 and 2.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  return static_cast<std::uint64_t>(t) * 1000u + static_cast<std::uint64_t>(ms);
}

}  // namespace testing_support
