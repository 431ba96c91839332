// A small board root for tests: the card and NAND folders, the GPIO and
// register directories and the board log, in a fresh temporary directory
// that is removed afterwards. The platform layer is pointed at it while the
// object lives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

class TempBoard {
 public:
  TempBoard();
  ~TempBoard();
  TempBoard(const TempBoard&) = delete;
  TempBoard& operator=(const TempBoard&) = delete;

  const std::string& root() const { return root_; }
  // Real path of a logical path.
  std::string path(const std::string& logical) const { return root_ + logical; }
  void write(const std::string& logical, const std::string& content) const;
  std::string read(const std::string& logical) const;  // "" when missing
  bool exists(const std::string& logical) const;
  void mkdirs(const std::string& logical) const;
  void remove(const std::string& logical) const;  // file or whole tree

  // Text of the day's SD / NAND log for a local date (YYYYMMDD).
  std::string sd_log(const std::string& yyyymmdd) const;
  std::string nand_log(const std::string& yyyymmdd) const;
  // Concatenation of every SD / NAND log file.
  std::string all_sd_logs() const;
  std::string all_nand_logs() const;

 private:
  std::string root_;
};

// Epoch milliseconds of a local date and time.
std::uint64_t local_epoch_ms(int year, int mon, int day, int hour, int min, int sec, int ms = 0);

}  // namespace testing_support
