// The one web context every window shares: its data (local storage above all) under
// $XDG_DATA_HOME/veltrino/webview, so all windows and every run see the same storage,
// and the two schemes the pages load from. "veltrino://localhost/…" serves the embedded
// front end (secure and CORS-enabled, so its modules load); "veltrino-file://localhost/…"
// serves a regular file from any folder to that origin only. Neither reads anything a
// request cannot name: the asset table is fixed, and a file request that is not a
// regular file is answered 404.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <span>
#include <string>

#include "orb/gui/windows/assets.h"

namespace orb::gui::windows {

inline constexpr std::string_view kLocalOrigin = "veltrino://localhost";
inline constexpr std::string_view kLocalPrefix = "veltrino://localhost/";

class WebContext {
 public:
  WebContext(const std::filesystem::path& data_dir, std::span<const EmbeddedAsset> assets);
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;
  ~WebContext();

  WebKitWebContext* get() const { return context_; }

 private:
  static void serve_asset(WebKitURISchemeRequest* request, gpointer self);
  static void serve_file(WebKitURISchemeRequest* request, gpointer self);

  std::span<const EmbeddedAsset> assets_;
  WebKitWebContext* context_ = nullptr;
};

// A page URL for a window: "index.html?…" resolved against the local origin.
std::string local_url(std::string_view relative);

}  // namespace orb::gui::windows
