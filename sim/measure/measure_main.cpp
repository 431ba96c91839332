// dashcam-measure: what the camera covered on a simulated board, from the
// recordings on its card against the moments in its log.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/board.h"
#include "sim/coverage.h"

namespace {

// Sets the recordings on one board's card against the last run in its run/board.log and prints
// what the camera covered. The log becomes a history, the files of the Record folder become spans,
// and sim::measure combines the two into the lines printed here. main itself checks the arguments,
// keeps the order of the steps and turns the outcome into the exit status. Results and requested
// help go to standard output, wrong usage and a log without times to standard error.
const char* const kUsage =
    "usage: dashcam-measure --board DIR\n"
    "\n"
    "Measures, from the recordings on the card of the board DIR (a board that\n"
    "dashcam-sim ran) against the moments in its run/board.log (the last run's\n"
    "part), what the camera covered of the time the car powered it. One line each:\n"
    "  start-up: boot N: S s from power on (HH:MM:SS.mmm) to the first picture\n"
    "            (HH:MM:SS.mmm, FILE)      (from the boot after a reset or reboot)\n"
    "  boundary: A -> B: video gap S s (pictures N ms apart), sound gap S s\n"
    "            (K AAC frames of N ms missing)\n"
    "            two files of one boot: the next file's first sample less the end\n"
    "            of the last one (its start plus its duration); 0 when nothing is\n"
    "            missing, negative when they overlap (an event file)\n"
    "  cut: HH:MM:SS.mmm: the last picture kept was taken S s before it and ends\n"
    "            S s before it (FILE, ...)   (a cut-off file counted for what a\n"
    "            repair recovers; negative: it ends after the cut)\n"
    "  video on the card: ...   the line of dashcam-sim's summary\n"
    "Times are the PC's clock, to the millisecond.\n"
    "Exit status: 0 measured, 1 a recording could not be read (still measured\n"
    "without it), 2 usage, or no board log.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string board;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A trailing --board without a value fails the i + 1 test and ends in the usage text with
    // status 2. The word after --board is taken as it stands, even -h, and a repeated --board
    // replaces the earlier one.
    if (std::strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
      board = argv[++i];
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (board.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sim::BoardHistory history;
  // The log is parsed before the card is looked at, so without times in it the program ends before
  // any recording is read.
  if (!sim::parse_board_history(sim::last_run_of(sim::read_text(board + "/run/board.log")), &history)) {
    std::fprintf(stderr, "dashcam-measure: no board log with times in %s/run/board.log\n", board.c_str());
    return 2;
  }
  std::vector<std::string> problems;
  const auto spans = sim::card_spans(board + "/mnt/mmc/Torvanix/Record", &problems);
  const sim::Measurement m = sim::measure(history, spans);
  for (const std::string& p : problems) std::printf("unreadable: %s\n", p.c_str());
  for (const std::string& line : sim::measurement_lines(m)) std::printf("%s\n", line.c_str());
  return problems.empty() ? 0 : 1;
}
