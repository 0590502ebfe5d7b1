#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "framework/image.hpp"

namespace framework {

namespace {

constexpr std::uint8_t kShape = 0xF2;  // the light grey of the shape
constexpr std::uint8_t kRim = 0x1A;    // the dark grey of the outline

// The planes are worked on in blocks of this many bytes: a loop over one block has a fixed count,
// which the optimiser turns into a few vector instructions instead of a byte at a time (the
// outline of the tray icon is made on the main thread while the application starts).
constexpr std::size_t kBlock = 32;

// into[i] = max(into[i], from[i]) for count bytes, a whole number of blocks.
void max_into(std::uint8_t* __restrict into, const std::uint8_t* __restrict from, std::size_t count) {
  for (std::size_t i = 0; i < count; i += kBlock) {
    for (std::size_t k = 0; k < kBlock; ++k) into[i + k] = std::max(into[i + k], from[i + k]);
  }
}

// out[i] = max(in[i - 1], in[i], in[i + 1]) for count bytes, a whole number of blocks; in[-1] and
// in[count] are read.
void widen(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, std::size_t count) {
  // The neighbours are read through pointers of their own: in[i - 1] with an unsigned i of 0
  // would wrap the index around instead of stepping back one byte.
  const std::uint8_t* left = in - 1;
  const std::uint8_t* right = in + 1;
  for (std::size_t i = 0; i < count; i += kBlock) {
    for (std::size_t k = 0; k < kBlock; ++k) {
      out[i + k] = std::max(std::max(left[i + k], in[i + k]), right[i + k]);
    }
  }
}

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
  // The planes run in whole blocks (see max_into): each row has a zero column before its pixels
  // and zeros after them up to a whole number of blocks, and each plane a zero before its first
  // row and after its last. A zero stands for "outside the icon", which no maximum takes.
  const auto stride = (static_cast<std::size_t>(width) + 2 + kBlock - 1) / kBlock * kBlock;
  const auto padded = stride * height;
  const auto at = [stride](int x, int y) { return 1 + static_cast<std::size_t>(y) * stride + 1 + x; };
  std::vector<std::uint8_t> row_max(padded + 2, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      row_max[at(x, y)] = template_icon.pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3];
    }
  }
  std::vector<std::uint8_t> wider(padded + 2, 0);
  std::vector<std::uint8_t> grown(padded + 2, 0);
  for (int reach = 0; reach <= radius; ++reach) {
    if (reach > 0) {
      widen(row_max.data() + 1, wider.data() + 1, padded);
      // What spilled into the padding is cleared, so no row reaches into the next.
      for (int y = 0; y < height; ++y) {
        std::uint8_t* row = wider.data() + 1 + static_cast<std::size_t>(y) * stride;
        row[0] = 0;
        std::fill(row + 1 + width, row + stride, std::uint8_t{0});
      }
      row_max.swap(wider);
    }
    for (int dy = -radius; dy <= radius; ++dy) {
      if (span[std::abs(dy)] != reach) continue;
      const int first = std::max(0, -dy);
      const int last = std::min(height, height - dy);
      if (first >= last) continue;
      max_into(grown.data() + 1 + static_cast<std::size_t>(first) * stride,
               row_max.data() + 1 + static_cast<std::size_t>(first + dy) * stride,
               static_cast<std::size_t>(last - first) * stride);
    }
  }

  // A pixel's colour depends only on its shape and rim alphas, and an icon has few such pairs.
  std::vector<std::int16_t> level_of(256 * 256, -1);
  std::vector<std::uint8_t> alpha_of(256 * 256);
  RgbaImage out{template_icon.width, template_icon.height, std::vector<std::uint8_t>(template_icon.pixels.size())};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * width + x;
      const std::size_t pair = std::size_t{template_icon.pixels[i * 4 + 3]} * 256 + grown[at(x, y)];
      if (level_of[pair] < 0) {
        const double shape = template_icon.pixels[i * 4 + 3] / 255.0;
        const double rim = grown[at(x, y)] / 255.0;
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
  }
  return out;
}

}  // namespace framework
