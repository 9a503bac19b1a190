#include <gdk-pixbuf/gdk-pixbuf.h>

#include "orb/gui/tray/status_notifier_item.h"
#include "orb/gui/windows/assets.h"

namespace orb::gui::tray {

IconPixmap builtin_tray_icon() {
  const auto* asset = windows::find_asset(windows::embedded_assets(), "/logo.png");
  if (!asset || asset->key != "/logo.png") return {};
  auto png = windows::decompress_asset(*asset);
  if (!png) return {};
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(),
                                               nullptr) &&
                       gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* full = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  IconPixmap icon;
  if (full) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
    if (scaled) {
      icon.width = 32;
      icon.height = 32;
      icon.argb = argb_from_rgba(gdk_pixbuf_read_pixels(scaled), 32, 32, gdk_pixbuf_get_rowstride(scaled),
                                 gdk_pixbuf_get_has_alpha(scaled));
      g_object_unref(scaled);
    }
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace orb::gui::tray
