// A three-minute recording cut by the power is completed at the next boot
// while the recorder records: no frame of the new recording comes late.
#include <string>

#include "cut_completion_checks.h"

namespace {

TEST(CutCompletionLong, AThreeMinuteFileIsCompletedWithoutAGapInTheRecording) {
  const cut_completion_checks::ScratchDir dir("dashcam-cut3");
  ASSERT_TRUE(dir.made());
  std::string logs, console;
  // The cut came 175 s into the first recording.
  cut_completion_checks::run_and_check(DASHCAM_SOURCE_DIR "/sim/scenarios/power_cut_completed_3min.txt", dir.path(),
                                       170.0, &logs, &console);
  // The recording thread's and the capture's reports of frames more than
  // 300 ms apart. A gap in the pictures is allowed only where the camera
  // said it skipped pictures (it does when the machine starves it), as in
  // every drive.
  for (const char* code : {"EOUT3-1", "EOUT0-1 ", "EOUT0-2-1"}) {
    EXPECT_EQ(logs.find(code), std::string::npos) << code << "\n" << logs;
  }
  if (console.find("pictures skipped to keep real time") == std::string::npos) {
    EXPECT_EQ(logs.find("EOUT3-2"), std::string::npos) << logs;
  }
}

}  // namespace
