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

  // The outline is the shape grown by the radius: a maximum over a disc, taken as a maximum over
  // each row's span of the disc. The row maxima over one reach grow by a pixel per side into those
  // over the next, and each is folded into the rows whose span of the disc it is.
  std::vector<int> span(radius + 1);
  for (int dy = 0; dy <= radius; ++dy) {
    span[dy] = static_cast<int>(std::floor(std::sqrt(static_cast<double>(radius * radius - dy * dy))));
  }
  const auto plane = static_cast<std::size_t>(width) * height;
  std::vector<std::uint8_t> row_max(plane);
  for (std::size_t i = 0; i < plane; ++i) row_max[i] = template_icon.pixels[i * 4 + 3];
  std::vector<std::uint8_t> wider(plane);
  std::vector<std::uint8_t> grown(plane, 0);
  for (int reach = 0; reach <= radius; ++reach) {
    if (reach > 0) {
      for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = row_max.data() + static_cast<std::size_t>(y) * width;
        std::uint8_t* out = wider.data() + static_cast<std::size_t>(y) * width;
        out[0] = std::max(in[0], in[std::min(width - 1, 1)]);
        for (int x = 1; x < width - 1; ++x) out[x] = std::max({in[x - 1], in[x], in[x + 1]});
        if (width > 1) out[width - 1] = std::max(in[width - 2], in[width - 1]);
      }
      row_max.swap(wider);
    }
    for (int dy = -radius; dy <= radius; ++dy) {
      if (span[std::abs(dy)] != reach) continue;
      for (int y = std::max(0, -dy); y < std::min(height, height - dy); ++y) {
        const std::uint8_t* in = row_max.data() + static_cast<std::size_t>(y + dy) * width;
        std::uint8_t* out = grown.data() + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) out[x] = std::max(out[x], in[x]);
      }
    }
  }

  // A pixel's colour depends only on its shape and rim alphas, and an icon has few such pairs.
  std::vector<std::int16_t> level_of(256 * 256, -1);
  std::vector<std::uint8_t> alpha_of(256 * 256);
  RgbaImage out{template_icon.width, template_icon.height, std::vector<std::uint8_t>(template_icon.pixels.size())};
  for (std::size_t i = 0; i < plane; ++i) {
    const std::size_t pair = std::size_t{template_icon.pixels[i * 4 + 3]} * 256 + grown[i];
    if (level_of[pair] < 0) {
      const double shape = template_icon.pixels[i * 4 + 3] / 255.0;
      const double rim = grown[i] / 255.0;
      // The shape over its rim: both opaque where the shape is, the rim's alpha around it.
      const double alpha = std::max(shape, rim);
      const double grey = alpha > 0 ? (shape * kShape + (alpha - shape) * kRim) / alpha : 0;
      level_of[pair] = static_cast<std::int16_t>(std::lround(grey));
      alpha_of[pair] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
    const auto level = static_cast<std::uint8_t>(level_of[pair]);
    out.pixels[i * 4 + 0] = level;
    out.pixels[i * 4 + 1] = level;
    out.pixels[i * 4 + 2] = level;
    out.pixels[i * 4 + 3] = alpha_of[pair];
  }
  return out;
}

}  // namespace framework
