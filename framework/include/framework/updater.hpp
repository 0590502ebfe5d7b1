#pragma once
// The updater: checks a static release manifest, downloads the package it names for this build's
// target with progress, verifies the package's minisign signature with the configured public key,
// hands only a verified package to the installation, and restarts into it.
//
// Manifest (JSON): {"version", "notes", "pub_date", "platforms": {"<target>": {"url", "signature"}}}
// with `signature` the Base64 of the package's minisign signature file.
//
// Transport: every endpoint and package address must be https. A development build may allow http
// to a loopback host (127.0.0.0/8, ::1, localhost) through its own setting; nothing else lifts the
// rule.
//
// Failure texts: the insecure endpoint "The configured updater endpoint must use a secure protocol
// like `https`."; otherwise "Failed to check for updates: ", "Failed to download the update: ",
// "The update's signature is not valid: " or "Failed to install the update: " followed by the cause.
//
// Thread affinity: any thread. Progress callbacks run on the HTTP client's network thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http.hpp"
#include "framework/installation.hpp"
#include "framework/minisign.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "framework/semver.hpp"

namespace framework {

inline constexpr const char* kInsecureUpdaterEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";

// The updater entry of the configuration's plugin settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of the minisign public-key file
};

// Reads plugins["updater"]: `endpoints` (a list of addresses) and `pubkey` (text).
Result<UpdaterSettings> updater_settings_from(const nlohmann::ordered_json& plugins);

// Whether an address may be fetched: https always; http only to a loopback host and only when
// allowed. The error is kInsecureUpdaterEndpointText.
Result<void> check_update_address(std::string_view url, bool allow_insecure_loopback);

struct UpdateDescriptor {
  std::string version;          // as the manifest writes it
  std::string current_version;  // the running version
  std::string date;             // the manifest's pub_date, empty when it has none
  std::string body;             // the release notes, empty when none
  std::string url;              // the package for this target
  std::string signature;        // Base64 of its signature file
  nlohmann::ordered_json raw;   // the whole manifest
};

// Parses a manifest for this target. None when it offers nothing newer than current.
Result<std::optional<UpdateDescriptor>> read_manifest(std::string_view text, const SemanticVersion& current,
                                                      const std::string& target);

struct DownloadProgress {
  enum class Kind { Started, Chunk, Finished } kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: from the response head when it says
  std::uint64_t chunk_length = 0;               // Chunk
};
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

struct UpdaterOptions {
  UpdaterSettings settings;
  std::string current_version;
  // Where packages are downloaded to before they are verified (created when missing).
  std::filesystem::path download_dir;
  // Development builds only (see the file comment).
  bool allow_insecure_loopback = false;
};

class Updater {
 public:
  // The runtime's blocking pool unpacks packages.
  Updater(UpdaterOptions options, std::shared_ptr<HttpClient> http, Installation& installation, Runtime& runtime);

  const UpdaterOptions& options() const { return options_; }

  // Tries the endpoints in order; the first manifest that reads answers. None: no newer version.
  Task<Result<std::optional<UpdateDescriptor>>> check();

  // Downloads the package to download_dir and verifies it. Nothing is kept when either fails
  // (an interrupted download included).
  Task<Result<VerifiedPackage>> download(UpdateDescriptor update, DownloadProgressHandler on_progress);
  // Blocks while the package is unpacked; the package file is removed afterwards either way.
  Result<void> install(const VerifiedPackage& package);
  Task<Result<void>> download_and_install(UpdateDescriptor update, DownloadProgressHandler on_progress);

  Result<void> verify(const std::filesystem::path& file, const std::string& signature) const;

 private:
  UpdaterOptions options_;
  std::shared_ptr<HttpClient> http_;
  Installation& installation_;
  Runtime& runtime_;
};

}  // namespace framework
