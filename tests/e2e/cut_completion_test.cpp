// A power cut in the middle of a recording, then power again: the recorder
// completes the cut recording on the card by itself.
#include <string>

#include "cut_completion_checks.h"

namespace {

TEST(CutCompletion, TheRecordingCutByThePowerPlaysFromTheCardAfterTheNextBoot) {
  const cut_completion_checks::ScratchDir dir("dashcam-cut");
  ASSERT_TRUE(dir.made());
  std::string logs, console;
  // The cut came 30 s into the first recording.
  cut_completion_checks::run_and_check(DASHCAM_SOURCE_DIR "/sim/scenarios/power_cut_completed.txt", dir.path(), 25.0,
                                       &logs, &console);
}

}  // namespace
