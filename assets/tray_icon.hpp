#pragma once
// The tray icon, compiled into the program: a 300 x 300 PNG with an alpha channel (a microphone
// glyph, black on transparent; drawn by tools/make_tray_icon.py).

#include <cstdint>
#include <span>

namespace wexlor::assets {

std::span<const std::uint8_t> tray_icon_png();

}  // namespace wexlor::assets
