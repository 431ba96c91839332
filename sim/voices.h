// The board's voice prompts: one WAV file per prompt of the recorder, spoken
// by espeak-ng (a tone of its own pitch per prompt where espeak-ng cannot
// run), 22050 Hz 16-bit mono.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// File names (without folder) of every prompt the recorder can play.
const std::vector<std::string>& prompt_files();

// Installs the prompts missing in `folder` (a real directory); `male` picks
// the voice. Returns how many were spoken (the rest are tones) and fills
// *note with what happened when espeak-ng could not run.
int install_prompts(const std::string& folder, bool male, std::string* note);

// Damages the header of every prompt file in `folder` as a failing NAND
// might: its "fmt " chunk then says 65535 channels of 32-bit samples at
// 192 kHz, the sound stays as it was. Returns how many files it changed.
int damage_prompt_headers(const std::string& folder);

// The PCM bytes of a WAV file's "data" chunk; empty when it is not one.
std::vector<std::uint8_t> wav_data(const std::string& path);

// Bytes a second the board's speaker takes: the prompts' own format.
inline constexpr unsigned kSpeakerBytesPerSecond = 22050 * 2;

}  // namespace sim
