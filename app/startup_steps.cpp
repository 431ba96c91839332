/*
 * Advances start-up as a state machine driven by the caller's clock: a step that must wait returns
 * to the capture loop instead of sleeping, and a later call picks it up.
 */
#include "app/startup_steps.h"

#include "device/led.h"

bool StartupSteps::run(std::uint64_t now_ms) {
  // A zero delay keeps the loop going in the same call; a prompt run at 9000 leaves ShowOn due at
  // 10000 and ends it.
  while (step_ != Step::Done && now_ms >= due_ms_) {
    switch (step_) {
      case Step::Booting:
        if (options_.boot_show) {
          actions_.boot_prompt();
          next(Step::ShowOn, now_ms, kShowStepMs);
        } else {
          next(Step::Announce, now_ms, 0);
        }
        break;
      case Step::ShowOn:
        actions_.leds(LEDMODE_ON);
        next(Step::ShowOff, now_ms, kShowStepMs);
        break;
      case Step::ShowOff:
        actions_.leds(LEDMODE_OFF);
        next(Step::ShowOnAgain, now_ms, kShowStepMs);
        break;
      case Step::ShowOnAgain:
        actions_.leds(LEDMODE_ON);
        next(Step::Announce, now_ms, 0);
        break;
      case Step::Announce:
        if (options_.recording) {
          actions_.announce();
          // Starts the prompt's time limit: announced at 12000, recording no longer waits from
          // 18000 on.
          announced_ms_ = now_ms;
          next(Step::Recording, now_ms, 0);
        } else {
          next(Step::Workers, now_ms, 0);
        }
        break;
      case Step::Recording:
        // The start prompt plays before the recording thread starts; the
        // frames of that time wait in the frame buffer.
        if (actions_.prompt_playing() && now_ms < announced_ms_ + kStartPromptMs) return true;
        if (!actions_.start_recording()) {
          // Done here keeps a further call from starting the recording again.
          step_ = Step::Done;
          return false;
        }
        next(Step::Workers, now_ms, 0);
        break;
      case Step::Workers:
        actions_.start_workers();
        step_ = Step::Done;
        break;
      case Step::Done:
        break;
    }
  }
  return true;
}
