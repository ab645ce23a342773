/*
 * Picks the built-in PNG bytes or the file name for a tray image, and decodes the image of a tray
 * state into tightly packed RGBA through a gdk-pixbuf loader.
 */
#include "tavrine-ui/icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "tavrine-ui/icons_data.hpp"

namespace tavrine_ui {

std::span<const std::uint8_t> icon_png(TrayImage image) {
  switch (image) {
    case TrayImage::Normal:
      return icons_data::kNormal;
    case TrayImage::Attention:
      return icons_data::kAttention;
    case TrayImage::Update:
      return icons_data::kUpdate;
  }
  // Reached only by a value outside the enumerators, which gets the normal image.
  return icons_data::kNormal;
}

std::string_view icon_name(TrayImage image) {
  switch (image) {
    case TrayImage::Normal:
      return "tavrine-normal";
    case TrayImage::Attention:
      return "tavrine-attention";
    case TrayImage::Update:
      return "tavrine-update";
  }
  return "tavrine-normal";
}

std::expected<RgbaImage, std::string> load_tray_icon(TrayState::Kind state) {
  auto bytes = icon_png(tray_image(state));
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) {
    std::string text = error ? error->message : "no PNG loader";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  // Closing is part of the check: the loader reports data that ends too early only then.
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error ? error->message : "undecodable image";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return std::unexpected(text);
  }
  // The pixbuf belongs to the loader, so the loader is released only after the pixels are copied.
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  RgbaImage out;
  out.width = gdk_pixbuf_get_width(pixbuf);
  out.height = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // Rows may be padded, so the stride counts, not width times channels: with a stride of 12
      // and 3 channels, pixel x=1, y=2 starts at byte 27.
      const guchar* p = px + y * stride + x * channels;
      out.pixels.insert(out.pixels.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
    }
  }
  g_object_unref(loader);
  return out;
}

}  // namespace tavrine_ui
