// The tray's three images, built into the program (rendered by icons/render_icons.py), and
// their decoding into RGBA pixels.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tavrine-ui/tray_state.hpp"

namespace tavrine_ui {

// The PNG bytes of an image.
std::span<const std::uint8_t> icon_png(TrayImage image);
// "tavrine-normal", "tavrine-attention", "tavrine-update": the file names without ".png".
std::string_view icon_name(TrayImage image);

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // 4 bytes a pixel, rows top to bottom
};

// The image of a state, decoded afresh; the error is the decoder's text.
std::expected<RgbaImage, std::string> load_tray_icon(TrayState::Kind state);

}  // namespace tavrine_ui
