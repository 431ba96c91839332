// The shutdown sequence. Every way out of the recorder ends here: a reboot,
// or, after a power loss, the release of the power hold.
#pragma once

enum class ShutdownEnd {
  PowerLoop,  // go on to the final power loop (reboot or power-off)
  Halt,       // a reboot was requested and nothing is left to do but wait for it
};

// Steps after the main loop has ended and before the common shutdown: the AV
// server is told to quit, the shutdown lines are driven, the card synced
// (unless it is failing), and main waits for the recording thread to set the
// close reason.
void end_of_main_loop();

// Common shutdown up to the final power loop: logs, lazy unmount of the card,
// power-loss prompt, the final announcing loop (with the card format), the
// NAND unmount.
ShutdownEnd common_shutdown();

// One pass of the endless final loop: after a power loss the power hold is
// dropped, otherwise the board is rebooted.
void final_power_loop_pass();

// Formats the card on the first existing device and reboots. Halt when no
// card device exists (the reboot is then already requested).
ShutdownEnd card_format();

// Runs the shutdown from the end of the main loop and never returns.
[[noreturn]] void shutdown_after_main_loop();
// Runs the common shutdown and never returns.
[[noreturn]] void shutdown_and_power_loop();
