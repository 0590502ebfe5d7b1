#pragma once
// The application's built-in configuration as the framework holds it: identity, the windows it
// creates at start, security settings, plugin settings, and the context handed to the builder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/window.hpp"

namespace framework {

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  std::string to_string() const;
  static std::optional<SemVer> parse(const std::string& text);
  friend bool operator==(const SemVer&, const SemVer&) = default;
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name of the executable
};

struct DevServer {
  std::string url;  // used only by development builds
};

struct SecurityConfig {
  // Directive name → sources, in order. Filled by the page-policy configuration.
  std::vector<std::pair<std::string, std::string>> csp;
  bool dangerous_disable_asset_csp_modification = false;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  enum class Pattern { Brownfield, Isolation } pattern = Pattern::Brownfield;
  std::vector<std::string> capabilities;  // empty: every defined capability is in force
  std::vector<std::pair<std::string, std::string>> headers;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::optional<std::string> version;      // empty: the package information's version applies
  std::vector<WindowDescription> windows;  // created hidden at start, in this order
  SecurityConfig security;
  bool with_global_script_interface = false;
  bool macos_private_api = false;
  std::optional<std::string> gtk_application_id;
  std::optional<DevServer> dev_server;
  std::string frontend_dist;  // folder of the built pages, relative to the configuration
  std::vector<std::string> bundle_icons;
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  AssetServer assets;  // empty: every page request answers 500 "asset not found"
  Icon default_window_icon;
  std::vector<std::string> framework_scripts;  // run first in every page when the interface is on
  // The access check every command call passes; none refuses every call.
  std::shared_ptr<const acl::Authority> authority;
  // Load the local pages from config.dev_server instead of the embedded table, and let them call
  // as local pages. Set by a development build's start when that server is up.
  bool use_dev_server = false;
};

// Whether something accepts connections at the address's host and port: one attempt, given up
// after timeout_ms. Any thread; blocks for at most timeout_ms.
bool dev_server_listening(const std::string& url, int timeout_ms);

}  // namespace framework
