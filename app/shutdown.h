// The shutdown sequence. Every way out of the recorder ends here: a reboot,
// or, after a power loss, the release of the power hold.
#pragma once

#include <cstdint>

enum class ShutdownEnd {
  PowerLoop,  // go on to the final power loop (reboot or power-off)
  Halt,       // a reboot was requested and nothing is left to do but wait for it
};

// Steps after the main loop has ended and before the common shutdown: the AV
// server is told to quit (nothing is sent to a camera already gone), the
// shutdown lines are driven, the card synced (unless it is failing). After a
// power loss the recording thread is asked to close and main waits for it
// (see wait_for_recording_thread); after the camera went silent
// (CLOSE_AVSERVER_ERR2) main waits for it too; with no recording thread
// nothing is waited for.
void end_of_main_loop();

// How long main waits for the recording thread to close its file. Far longer
// than any close takes (the index and a sync), shorter than nothing: a unit
// whose supply came back must not wait for ever on a card that hangs.
inline constexpr std::uint64_t kRecordingCloseLimitMs = 60000;

// Waits (10 ms steps) until the recording thread says its files are closed
// and synced; after kRecordingCloseLimitMs it gives up with a NAND log line
// and raises CLOSE_NORMAL if no reason is set.
void wait_for_recording_thread();

// With no recording thread, main raises the reason (0 -> CLOSE_NORMAL) and
// makes the hand-overs (CLOSE_SDFORMAT -> CLOSE_SDFORMAT2, CLOSE_TIMESYNC ->
// CLOSE_TIMESYNC2) the thread would have made at its end.
void settle_close_reason_without_recording_thread();

// Common shutdown up to the final power loop: logs, lazy unmount of the card,
// power-loss prompt, the final announcing loop (with the card format), the
// NAND unmount. Reached before the power monitor started (a failed start),
// it takes the power flag from the supply pin itself.
ShutdownEnd common_shutdown();

// One pass of the endless final loop: after a power loss the power hold is
// dropped, otherwise the board is rebooted. Without the power monitor each
// pass reads the supply pin first.
void final_power_loop_pass();

// Formats the card on the first existing device and reboots. Halt when no
// card device exists (the reboot is then already requested).
ShutdownEnd card_format();

// Runs the shutdown from the end of the main loop and never returns.
[[noreturn]] void shutdown_after_main_loop();
// Runs the common shutdown and never returns.
[[noreturn]] void shutdown_and_power_loop();
