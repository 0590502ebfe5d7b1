#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "framework/image.hpp"

namespace framework {

namespace {

constexpr std::uint8_t kShape = 0xF2;  // the light grey of the shape
constexpr std::uint8_t kRim = 0x1A;    // the dark grey of the outline

}  // namespace

RgbaImage icon_for_any_panel(const RgbaImage& template_icon) {
  const auto width = static_cast<int>(template_icon.width);
  const auto height = static_cast<int>(template_icon.height);
  if (template_icon.empty() || template_icon.pixels.size() < static_cast<std::size_t>(width) * height * 4) {
    return template_icon;
  }
  const int radius = std::max(1, static_cast<int>(std::lround(std::min(width, height) / 20.0)));
  auto alpha_at = [&](int x, int y) { return template_icon.pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3]; };

  // The outline is the shape grown by the radius: a maximum over a disc, done as a maximum over
  // each row's span of the disc, from a row-wise pass of running maxima.
  std::vector<std::uint8_t> grown(static_cast<std::size_t>(width) * height, 0);
  std::vector<int> span(radius + 1);
  for (int dy = 0; dy <= radius; ++dy) {
    span[dy] = static_cast<int>(std::floor(std::sqrt(static_cast<double>(radius * radius - dy * dy))));
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t best = 0;
      for (int dy = -radius; dy <= radius && best < 255; ++dy) {
        const int sy = y + dy;
        if (sy < 0 || sy >= height) continue;
        const int reach = span[std::abs(dy)];
        for (int sx = std::max(0, x - reach); sx <= std::min(width - 1, x + reach); ++sx) {
          best = std::max(best, alpha_at(sx, sy));
          if (best == 255) break;
        }
      }
      grown[static_cast<std::size_t>(y) * width + x] = best;
    }
  }

  RgbaImage out{template_icon.width, template_icon.height, std::vector<std::uint8_t>(template_icon.pixels.size())};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      const double shape = alpha_at(x, y) / 255.0;
      const double rim = grown[i] / 255.0;
      // The shape over its rim: both opaque where the shape is, the rim's alpha around it.
      const double alpha = std::max(shape, rim);
      const double grey = alpha > 0 ? (shape * kShape + (alpha - shape) * kRim) / alpha : 0;
      const auto level = static_cast<std::uint8_t>(std::lround(grey));
      out.pixels[i * 4 + 0] = level;
      out.pixels[i * 4 + 1] = level;
      out.pixels[i * 4 + 2] = level;
      out.pixels[i * 4 + 3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return out;
}

}  // namespace framework
