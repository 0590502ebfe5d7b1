#pragma once
// Decoded raster images and the PNG decoder for embedded icons.
//
// Thread affinity: any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "framework/result.hpp"

namespace framework {

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom, no padding between rows.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

  bool empty() const { return width == 0 || height == 0; }
};

// Decodes a PNG of any colour type and bit depth to RGBA. The error text is the decoder's own
// message (for example "Not a PNG file" for a wrong signature).
Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

// Encodes RGBA as a PNG (the linux tray hands icons to the desktop as files).
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// A template icon (its alpha is the shape, its colour ignored) made legible on a panel of any
// colour: the shape in a light grey inside a dark outline about a twentieth of the icon wide,
// so a dark panel shows the light shape and a light panel the dark rim. Desktops that cannot
// recolour an icon to their panel (the StatusNotifier hosts take pixels as they are) get this.
RgbaImage icon_for_any_panel(const RgbaImage& template_icon);

}  // namespace framework
