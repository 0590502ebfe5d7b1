// The PNG decoder behind the tray icon: the embedded icon itself, a round trip, and damaged data
// reported with the decoder's own text.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "assets/tray_icon.hpp"
#include "framework/image.hpp"

namespace png_test {

using framework::RgbaImage;

std::uint8_t alpha_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  return image.pixels[(std::size_t{y} * image.width + x) * 4 + 3];
}

TEST(Png, TheEmbeddedTrayIconDecodesToA300SquareWithTransparency) {
  auto icon = wexlor::assets::tray_icon_png();
  ASSERT_FALSE(icon.empty());
  auto decoded = framework::decode_png(icon);
  ASSERT_TRUE(decoded.ok()) << decoded.error_text();
  EXPECT_EQ(decoded->width, 300u);
  EXPECT_EQ(decoded->height, 300u);
  ASSERT_EQ(decoded->pixels.size(), 300u * 300u * 4u);
  // A glyph on a clear background: corners see through, the microphone's head does not.
  EXPECT_EQ(alpha_at(*decoded, 0, 0), 0);
  EXPECT_EQ(alpha_at(*decoded, 299, 299), 0);
  EXPECT_EQ(alpha_at(*decoded, 150, 100), 255);
}

TEST(Png, EncodeThenDecodeKeepsEveryPixel) {
  RgbaImage image;
  image.width = 3;
  image.height = 2;
  image.pixels = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 1, 2, 3, 4, 200, 100, 50, 255};
  auto png = framework::encode_png(image);
  ASSERT_TRUE(png.ok()) << png.error_text();
  auto back = framework::decode_png(*png);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->pixels, image.pixels);

  image.pixels.pop_back();
  EXPECT_FALSE(framework::encode_png(image).ok());
}

TEST(Png, DamagedDataFailsWithTheDecodersMessage) {
  auto icon = wexlor::assets::tray_icon_png();
  const std::vector<std::uint8_t> whole(icon.begin(), icon.end());

  std::vector<std::uint8_t> bad_signature = whole;
  bad_signature[1] = 'X';
  std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 200);
  // Inside the compressed image data (the simplified reader does not stop at the chunk's checksum,
  // the inflated rows come out wrong).
  std::vector<std::uint8_t> damaged = whole;
  damaged[whole.size() / 2] ^= 0xFF;
  const std::vector<std::uint8_t> empty;

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* bytes;
    const char* message;  // libpng's own wording
  };
  const Case cases[] = {
      {"wrong signature", &bad_signature, "Not a PNG file"},
      {"empty", &empty, "png_image_begin_read_from_memory: invalid argument"},
      {"cut short", &cut, "read beyond end of data"},
      {"damaged image data", &damaged, "bad adaptive filter value"},
  };
  for (const auto& c : cases) {
    auto decoded = framework::decode_png(*c.bytes);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error_text(), c.message) << c.name;
  }
}

// The template tray icon as the linux tray shows it: on a dark and on a light panel, the
// microphone must stand out from the panel over a large part of its area (the black template
// drawn as it is covers nothing visible on a dark panel).
TEST(PanelIcon, TheTrayIconIsLegibleOnDarkAndLightPanels) {
  auto decoded = framework::decode_png(wexlor::assets::tray_icon_png());
  ASSERT_TRUE(decoded.ok()) << decoded.error_text();
  const RgbaImage shown = framework::icon_for_any_panel(*decoded);
  ASSERT_EQ(shown.width, decoded->width);
  ASSERT_EQ(shown.pixels.size(), decoded->pixels.size());

  // Pixels whose colour over the panel differs from the panel by at least 100 levels.
  auto standing_out = [](const RgbaImage& image, int panel) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      const double a = image.pixels[i + 3] / 255.0;
      const double over = image.pixels[i] * a + panel * (1 - a);
      if (std::abs(over - panel) >= 100) ++n;
    }
    return n;
  };
  std::size_t shape = 0;
  for (std::size_t i = 0; i < decoded->pixels.size(); i += 4) shape += decoded->pixels[i + 3] > 128 ? 1 : 0;
  ASSERT_GT(shape, 5000u);
  for (const int panel : {0x20, 0x30, 0xE8, 0xF5}) {
    EXPECT_GT(standing_out(shown, panel), shape / 2) << "panel grey " << panel;
  }
  // The template as it is fails on a dark panel: the regression this guards against.
  EXPECT_LT(standing_out(*decoded, 0x20), shape / 10);

  // Inside the head light, just outside it dark, the corners still clear.
  EXPECT_GT(shown.pixels[(100 * 300 + 150) * 4], 200);
  EXPECT_EQ(alpha_at(shown, 150, 100), 255);
  const std::size_t rim = (100 * 300 + 150 - 42 - 5) * 4;
  EXPECT_LT(shown.pixels[rim], 60);
  EXPECT_GT(shown.pixels[rim + 3], 200);
  EXPECT_EQ(alpha_at(shown, 0, 0), 0);
}

// The outline is the shape grown by a disc of a twentieth of the icon's side (2 pixels on a 41
// pixel square): where the shape is, its alpha in the shape's light grey; around it, within the
// disc and inside the image, the same alpha in the rim's dark grey; elsewhere nothing.
TEST(PanelIcon, TheOutlineIsTheShapeGrownByADiscClippedAtTheEdges) {
  constexpr std::uint32_t kSide = 41;
  RgbaImage icon{kSide, kSide, std::vector<std::uint8_t>(kSide * kSide * 4, 0)};
  auto put_alpha = [&](std::uint32_t x, std::uint32_t y, std::uint8_t a) { icon.pixels[(y * kSide + x) * 4 + 3] = a; };
  put_alpha(20, 20, 255);  // in the middle
  put_alpha(0, 0, 128);    // in a corner, half transparent
  put_alpha(40, 10, 255);  // on the right edge

  // The disc of radius 2 on the pixel grid: two either side on its own row, one either side on
  // the rows next to it, only the centre two rows away.
  const std::vector<std::pair<int, int>> disc = {{-2, 0}, {-1, 0}, {1, 0}, {2, 0}, {-1, -1}, {0, -1},
                                                 {1, -1}, {-1, 1}, {0, 1}, {1, 1}, {0, -2},  {0, 2}};
  struct Expected {
    std::uint8_t grey;
    std::uint8_t alpha;
  };
  std::map<std::pair<int, int>, Expected> expected;
  for (const auto& [x, y, a] : {std::tuple{20, 20, 255}, std::tuple{0, 0, 128}, std::tuple{40, 10, 255}}) {
    for (const auto& [dx, dy] : disc) {
      if (x + dx < 0 || y + dy < 0 || x + dx >= static_cast<int>(kSide) || y + dy >= static_cast<int>(kSide)) continue;
      expected[{x + dx, y + dy}] = {0x1A, static_cast<std::uint8_t>(a)};
    }
  }
  for (const auto& [x, y, a] : {std::tuple{20, 20, 255}, std::tuple{0, 0, 128}, std::tuple{40, 10, 255}}) {
    expected[{x, y}] = {0xF2, static_cast<std::uint8_t>(a)};
  }
  ASSERT_EQ(expected.size(), 13u + 6u + 9u);

  const RgbaImage shown = framework::icon_for_any_panel(icon);
  ASSERT_EQ(shown.pixels.size(), icon.pixels.size());
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const auto found = expected.find({static_cast<int>(x), static_cast<int>(y)});
      const Expected want = found == expected.end() ? Expected{0, 0} : found->second;
      const std::uint8_t* px = &shown.pixels[(y * kSide + x) * 4];
      EXPECT_EQ(px[0], want.grey) << x << "," << y;
      EXPECT_EQ(px[1], want.grey) << x << "," << y;
      EXPECT_EQ(px[2], want.grey) << x << "," << y;
      EXPECT_EQ(px[3], want.alpha) << x << "," << y;
    }
  }
}

// The embedded tray icon as the linux tray writes it out: the pixels of the fixture, also after the
// tray's own PNG encoding and a decode.
TEST(PanelIcon, TheTrayIconOnAnyPanelMatchesTheFixtureThroughItsPngFile) {
  std::ifstream file(WEXLOR_PANEL_ICON_FIXTURE, std::ios::binary);
  ASSERT_TRUE(file) << WEXLOR_PANEL_ICON_FIXTURE;
  const std::vector<std::uint8_t> fixture_bytes{std::istreambuf_iterator<char>(file), {}};
  auto fixture = framework::decode_png(fixture_bytes);
  ASSERT_TRUE(fixture.ok()) << fixture.error_text();

  auto decoded = framework::decode_png(wexlor::assets::tray_icon_png());
  ASSERT_TRUE(decoded.ok()) << decoded.error_text();
  const RgbaImage shown = framework::icon_for_any_panel(*decoded);
  ASSERT_EQ(shown.width, fixture->width);
  ASSERT_EQ(shown.height, fixture->height);
  EXPECT_TRUE(shown.pixels == fixture->pixels);

  auto png = framework::encode_png(shown);
  ASSERT_TRUE(png.ok()) << png.error_text();
  auto back = framework::decode_png(*png);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_TRUE(back->pixels == fixture->pixels);
}

}  // namespace png_test
