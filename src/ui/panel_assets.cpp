/*
 * Serves the control panel from bytes built into the program. The generated accessors give views
 * of those bytes, and panel_files() pairs each script or style sheet with its path and type. Both
 * handler factories answer through ui_asset_response(), so the page and its files carry the same
 * headers.
 */
#include "ui/panel_assets.hpp"

#include "auth/access_rules.hpp"
#include "lib/version.hpp"

namespace corvanta::ui {

// Generated from src/ui/panel by cmake/embed_file.cmake.
namespace panel_data {
std::string_view index_html();
std::string_view ui_css();
std::string_view ui_strings_js();
std::string_view ui_devices_js();
std::string_view ui_releases_js();
std::string_view ui_views_js();
std::string_view ui_server_js();
std::string_view ui_js();
}  // namespace panel_data

namespace {
constexpr std::string_view kScript = "application/javascript; charset=utf-8";
}  // namespace

const std::vector<PanelAsset>& panel_files() {
  // Built on the first call and shared by later ones, so callers may keep the reference.
  static const std::vector<PanelAsset> files{
      {"/ui.css", "text/css; charset=utf-8", panel_data::ui_css()},
      {"/ui-strings.js", kScript, panel_data::ui_strings_js()},
      {"/ui-devices.js", kScript, panel_data::ui_devices_js()},
      {"/ui-releases.js", kScript, panel_data::ui_releases_js()},
      {"/ui-views.js", kScript, panel_data::ui_views_js()},
      {"/ui-server.js", kScript, panel_data::ui_server_js()},
      {"/ui.js", kScript, panel_data::ui_js()},
  };
  return files;
}

std::string_view panel_page() { return panel_data::index_html(); }

mux::Response ui_asset_response(std::string_view content_type, std::string_view bytes) {
  auto r = mux::Response::text(200, std::string(bytes), std::string(content_type));
  r.headers.set("Content-Security-Policy", std::string(kPanelContentSecurityPolicy));
  r.headers.set("Cache-Control", "no-store");
  return r;
}

mux::Handler index_page_handler() {
  return [](mux::Request req) -> boost::asio::awaitable<mux::Response> {
    // A missing mark and one that holds false both lead to the plain text; the page needs an
    // explicit true.
    const auto* owner = req.ext.get<auth::OwnerSurfaceVerified>();
    if (owner && owner->value) co_return ui_asset_response("text/html; charset=utf-8", panel_page());
    co_return mux::Response::text(200, std::string(kNameVersion));
  };
}

mux::Handler panel_file_handler(const PanelAsset& asset) {
  // The asset is captured by value because the handler may outlive the reference. The copy holds
  // views, so the embedded bytes are not duplicated.
  return [asset](mux::Request) -> boost::asio::awaitable<mux::Response> {
    co_return ui_asset_response(asset.content_type, asset.bytes);
  };
}

}  // namespace corvanta::ui
