/*
 * Joins compile-time constants with the pages, the icon and the permission grants into the records
 * the framework starts from. build_context is the outermost step: it calls the other functions
 * here, then adds what app_config leaves unset, such as the content-security policy. A version
 * that does not parse or a grant that does not resolve ends in a panic, not in an error returned
 * to the caller.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <cmath>

#include "config/capabilities.hpp"
#include "config/csp.hpp"
#include "config/deployment.hpp"
#include "config/dev_update_key.hpp"
#include "config/page_assets.hpp"
#include "config/windows.hpp"
#include "framework/panic.hpp"

namespace wexlor::config {

namespace {

nlohmann::ordered_json updater_settings() {
  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  // The braces make a one-element array, so the updater gets a list of endpoints even though there
  // is a single one.
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(kUpdateEndpoint)});
  // A development build without a key of its own verifies with its build folder's key pair.
  updater["pubkey"] = std::string(!kUpdatePublicKey.empty() ? kUpdatePublicKey
                                  : kDevBuild               ? kDevUpdatePublicKey
                                                            : std::string_view());
  updater["active"] = true;
  updater["dialog"] = true;
  return updater;
}

}  // namespace

framework::AppConfig app_config() {
  framework::AppConfig c;
  c.product_name = std::string(kProductName);
  c.identifier = std::string(kIdentifier);
  c.version = std::nullopt;  // the package information's version applies
  c.windows.push_back(windows::dashboard_window());
  c.windows.push_back(windows::onboarding_window());
  c.security.dangerous_disable_asset_csp_modification = false;
  c.security.freeze_prototype = false;
  c.security.asset_protocol_enabled = false;
  c.security.pattern = framework::SecurityConfig::Pattern::Brownfield;
  c.with_global_script_interface = true;
  c.macos_private_api = false;
  c.gtk_application_id = std::nullopt;
  if (kDevBuild) c.dev_server = framework::DevServer{"http://localhost:1420/"};
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.plugins["updater"] = updater_settings();
  return c;
}

framework::PackageInfo package_info(std::string_view version) {
  framework::PackageInfo p;
  p.name = std::string(kProductName);
  // The dereference below relies on panic not returning when the parse fails.
  auto parsed = framework::SemVer::parse(std::string(version));
  if (!parsed) framework::panic("the program's version \"" + std::string(version) + "\" is not a semantic version");
  p.version = *parsed;
  p.authors = std::string(kAuthors);
  p.description = std::string(kDescription);
  p.crate_name = std::string(kPackageName);
  return p;
}

framework::Icon default_window_icon() {
  // A filled disc in the brand colour on a transparent square, drawn once.
  framework::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      // Distances run from the pixel's centre to the icon's centre at (16, 16), hence the added
      // half.
      const double dx = x + 0.5 - 16.0;
      const double dy = y + 0.5 - 16.0;
      // Coverage falls from 1 to 0 between radius 13.5 and 14.5, which smooths the rim. In row 15,
      // x = 2 lies about 13.51 away and gets alpha 253, while x = 1 lies about 14.51 away and gets
      // 0.
      const double coverage = std::clamp(14.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      auto* px = &icon.rgba[(y * 32 + x) * 4];
      // The colour is written at full strength in each pixel, even transparent ones; alpha alone
      // carries the coverage, so the data is not premultiplied.
      px[0] = 0x4f;
      px[1] = 0x46;
      px[2] = 0xe5;
      px[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  }
  return icon;
}

framework::AppContext build_context(const CommandNames& own_commands, std::string_view version) {
  framework::AppContext context;
  context.config = app_config();
  context.package = package_info(version);
  context.default_window_icon = default_window_icon();
  // Set before the asset server is made, because the next line hands it this same policy.
  context.config.security.csp = content_security_policy();
  context.assets = framework::make_asset_server(page_assets(), context.config.security.csp);
  if (!page_interface_script().empty()) context.framework_scripts.emplace_back(page_interface_script());
  auto authority = build_command_authority(own_commands);
  // The manifests and capabilities are constants; a failure here is a configuration error that
  // the unit tests catch before anything ships.
  if (!authority) framework::panic("invalid command permissions: " + authority.error_text());
  context.authority = std::make_shared<const framework::acl::Authority>(std::move(authority).value());
  return context;
}

}  // namespace wexlor::config
