// The user button (KEY0), a bit of a chip status register: a short press
// toggles voice recording, a long press asks for a card format.
#pragma once

#include <cstdint>

// Physical address of the register that holds KEY0 (bit 0: 1 released).
inline constexpr std::uint32_t kButtonRegister = 0x01C6941C;

// Register & 0x777, or a negative value when it cannot be read.
int get_button_status();

// What the button thread keeps between passes.
struct ButtonState {
  int prev_key_status = 0x777;
  int button_int_val = 0;
  bool event = false;          // KEY0 was just released
  int key_pressed_count = 0;   // press length in 100 ms ticks
  int motion_tgl = 1;          // 1 = voice recording on
  int longkey_msec = 100;      // long-press limit in ticks
  // The AV-server setters the short press calls; tests watch them.
  int (*set_audio_in_mute)(std::uint8_t value) = nullptr;  // nullptr: SetAudioInMute
  int (*set_osd_voice)(std::uint8_t value) = nullptr;      // nullptr: SetOsdVoice
};

// Thread start: the first reading, the configured voice state and limit.
void button_init(ButtonState& st, int first_reading);

// One pass after the heartbeat on a register reading: ignores the button
// while the power is lost and a reading that failed (negative), otherwise
// turns releases into actions and counts the press (with the beep when the
// press reaches the long-press limit). A long press asks for the format only
// while no close reason is set.
void button_step(ButtonState& st, int reading);

// Button thread entry: a pass every 100 ms until a close reason is raised.
void* button_main(void* arg);
