// What the simulated camera "sees" and what it writes over it: a moving test
// pattern (so that the encoder has real motion to code) and the overlays of
// the real camera (date and time, speed, the user's text) in a small built-in
// bitmap font.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace avsim {

// One I420 picture (planes owned elsewhere, e.g. by the encoder).
struct Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  int y_stride;
  int u_stride;
  int v_stride;
  int width;
  int height;
};

class TestPattern {
 public:
  TestPattern(int width, int height);
  // Draws picture number n of the sequence.
  void render(const Planes& p, std::uint64_t n) const;

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> luma_;     // one row, long enough to slide over
  std::vector<std::uint8_t> u_rows_;   // one value per chroma row, slid over
  std::vector<std::uint8_t> v_row_;    // one chroma row
  std::vector<std::uint8_t> checker_;  // the moving box, box_ x box_ luma
  int box_;
};

// Text height in pixels for a scale (7 rows of glyph plus spacing).
inline int text_cell_w(int scale) { return 6 * scale; }
inline int text_cell_h(int scale) { return 9 * scale; }
// Scale of the overlay font for a picture height.
int overlay_scale(int height);
// Width in pixels of a text at a scale.
int text_width(std::string_view text, int scale);
// Draws light text on a dark box with its top-left corner at (x, y); parts
// outside the picture are clipped. Lower-case letters are drawn as capitals,
// characters the font lacks as '?'.
void draw_text(const Planes& p, int x, int y, int scale, std::string_view text);

}  // namespace avsim
