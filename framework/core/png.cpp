#include <png.h>

#include <cstring>
#include <memory>

#include "framework/image.hpp"

namespace framework {

namespace {

struct ImageFree {
  void operator()(png_image* image) const { png_image_free(image); }
};

std::string message_of(const png_image& image, const char* fallback) {
  return image.message[0] != '\0' ? std::string(image.message) : std::string(fallback);
}

}  // namespace

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return err(message_of(image, "cannot read the PNG header"));
  }
  // Frees the decoder's state on every path from here on (finish_read frees it too; a second
  // free is a no-op).
  std::unique_ptr<png_image, ImageFree> guard(&image);
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    return err(message_of(image, "cannot decode the PNG data"));
  }
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  if (image.empty() || image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return err("the image's pixel buffer does not match its size");
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // The files are read back by the desktop at once and never shipped: speed counts, not size.
  png.flags = PNG_IMAGE_FLAG_FAST;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::vector<std::uint8_t> out(size);
  if (png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr) == 0) {
    return err(message_of(png, "cannot encode the PNG"));
  }
  out.resize(size);
  return out;
}

}  // namespace framework
