// A power cut in the middle of a recording, then power again: the recorder
// completes the cut recording on the card by itself.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cut_completion_checks.h"

namespace {

TEST(CutCompletion, TheRecordingCutByThePowerPlaysFromTheCardAfterTheNextBoot) {
  std::string templ = (std::filesystem::temp_directory_path() / "dashcam-cut-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  std::string logs, console;
  // The cut came 30 s into the first recording.
  cut_completion_checks::run_and_check(DASHCAM_SOURCE_DIR "/sim/scenarios/power_cut_completed.txt", templ, 25.0,
                                       &logs, &console);
  if (HasFailure()) {
    std::printf("board kept for inspection: %s/board\n", templ.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
  }
}

}  // namespace
