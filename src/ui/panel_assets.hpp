#pragma once
// The owner control panel: eight files embedded at build time and served
// from memory.
#include <string_view>
#include <vector>

#include "mux/http_message.hpp"

namespace corvanta::ui {

// Sent with every panel file: scripts and styles only from the server's own
// files, no inline code, images from itself or data URIs.
inline constexpr std::string_view kPanelContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'";

struct PanelAsset {
  std::string_view path;
  std::string_view content_type;
  std::string_view bytes;
};

// The style sheet and the six scripts, in the page's load order.
const std::vector<PanelAsset>& panel_files();
// The page itself.
std::string_view panel_page();

// 200 with the type, the policy above, Cache-Control "no-store" and the bytes.
mux::Response ui_asset_response(std::string_view content_type, std::string_view bytes);

// "/" and "/index.html": the page for the verified owner, else the plain
// name-and-version text.
mux::Handler index_page_handler();
// One embedded file.
mux::Handler panel_file_handler(const PanelAsset& asset);

}  // namespace corvanta::ui
