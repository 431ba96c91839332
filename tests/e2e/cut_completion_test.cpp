// A power cut in the middle of a recording, then power again: the recorder
// completes the cut recording on the card by itself, and a read the card
// fails meanwhile costs the recording nothing.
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

TEST(CutCompletion, AReadErrorDuringTheCompletionLosesNothingAndTheNextBootCompletesTheFile) {
  const cut_completion_checks::ScratchDir dir("dashcam-cut-eio");
  ASSERT_TRUE(dir.made());
  std::string logs, console;
  // The cut came 20 s into the first recording; the completion at the second
  // boot met the read error, the third completed the file whole.
  cut_completion_checks::run_and_check(DASHCAM_SOURCE_DIR "/sim/scenarios/power_cut_read_error.txt", dir.path(), 15.0,
                                       &logs, &console);
  EXPECT_NE(logs.find("cut-off recording left as it is"), std::string::npos) << logs;
  EXPECT_NE(logs.find("cannot read the file at byte"), std::string::npos) << logs;
  EXPECT_NE(logs.find("tried again at the next start"), std::string::npos) << logs;
}

}  // namespace
