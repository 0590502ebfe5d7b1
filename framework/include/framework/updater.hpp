#pragma once
// The updater: checks a static release manifest, downloads the package it names for this build's
// target with progress, verifies the package's minisign signature with the configured public key,
// hands only a verified package to the installation, and restarts into it.
//
// Manifest (JSON): {"version", "notes", "pub_date", "platforms": {"<target>": {"url", "signature"}}}
// with `signature` the Base64 of the package's minisign signature file. The signature's trusted
// comment names the package's own version as a tab-separated field "version:<x.y.z>" (the packing
// script writes it), so the signature binds the version: a package whose signed version is not
// the one offered, or is not newer than the running one, is refused however valid its signature.
//
// Transport: every endpoint and package address must be https. A development build may allow http
// to a loopback host (127.0.0.0/8, ::1, localhost) through its own setting; nothing else lifts the
// rule. Every step is bounded (UpdaterOptions): the connect, the whole check, the download's whole
// time and least speed, the manifest's and the package's size.
//
// Failure texts: the insecure endpoint "The configured updater endpoint must use a secure protocol
// like `https`.", an insecure package address "The update package address must use a secure
// protocol like `https`."; otherwise "Failed to check for updates: ", "Failed to download the
// update: ", "The update's signature is not valid: ", "The update package is not the version
// offered: " or "Failed to install the update: " followed by the cause. A refused package is
// logged with its address and the reason; a failed download with its address, the kind of
// failure ("connect", "timeout", "tls", "other", "cancelled", "too large", "status" for an answer
// that is not a success, "write" for the download's own file) and the start of the host's error
// page; a failed install with its version and the cause.
//
// Thread affinity: any thread. Progress callbacks run on the HTTP client's network thread.

#include <chrono>
#include <cstddef>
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
inline constexpr const char* kInsecurePackageAddressText =
    "The update package address must use a secure protocol like `https`.";

// The updater entry of the configuration's plugin settings.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of the minisign public-key file
};

// Reads plugins["updater"]: `endpoints` (a list of addresses) and `pubkey` (text).
Result<UpdaterSettings> updater_settings_from(const nlohmann::ordered_json& plugins);

// Whether an address may be fetched: https always; http only to a loopback host and only when
// allowed. The error is refusal_text (the endpoint's or the package address's).
Result<void> check_update_address(std::string_view url, bool allow_insecure_loopback,
                                  const char* refusal_text = kInsecureUpdaterEndpointText);

struct UpdateDescriptor {
  std::string version;          // as the manifest writes it
  std::string current_version;  // the running version
  std::string date;             // the manifest's pub_date, empty when it has none
  std::string body;             // the release notes, empty when none
  std::string url;              // the package for this target
  std::string signature;        // Base64 of its signature file
  nlohmann::ordered_json raw;   // the manifest but its release notes (they are `body`)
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
  // A check, connect included, ends within this time; so does a stalled one.
  std::chrono::milliseconds check_timeout{30'000};
  // A download ends within this time, and as soon as it stays below the least speed for the
  // window: a stalled host frees the dialog quickly, a slow but moving one gets its time.
  std::chrono::milliseconds download_timeout{60 * 60 * 1000};
  HttpLowSpeedLimit download_low_speed{1024, std::chrono::seconds(30)};
  // A release manifest is a few hundred bytes of addresses and signatures plus the notes.
  std::size_t manifest_max_bytes = 1024 * 1024;
  // Well above a package of the application (about 40 MB packed).
  std::uint64_t package_max_bytes = 512ull * 1024 * 1024;
};

// The connect limit of the client an updater service makes for itself.
inline constexpr std::chrono::milliseconds kUpdaterConnectTimeout{15'000};

class Updater {
 public:
  // The runtime's blocking pool unpacks packages.
  Updater(UpdaterOptions options, std::shared_ptr<HttpClient> http, Installation& installation, Runtime& runtime);

  const UpdaterOptions& options() const { return options_; }

  // Tries the endpoints in order; the first manifest that reads answers. None: no newer version.
  Task<Result<std::optional<UpdateDescriptor>>> check();

  // Downloads the package to download_dir, verifies it and its signed version. Nothing is kept
  // when any of that fails (an interrupted download included).
  Task<Result<VerifiedPackage>> download(UpdateDescriptor update, DownloadProgressHandler on_progress);
  // Blocks while the package is unpacked; the package file is removed afterwards either way.
  Result<void> install(const VerifiedPackage& package);
  Task<Result<void>> download_and_install(UpdateDescriptor update, DownloadProgressHandler on_progress);

  // The signature over the file; answers the signature's trusted comment.
  Result<std::string> verify(const std::filesystem::path& file, const std::string& signature) const;

  // Removes downloads that an earlier run left unfinished (a kill, a crash): call at start.
  std::size_t remove_leftover_downloads() const;

 private:
  UpdaterOptions options_;
  std::shared_ptr<HttpClient> http_;
  Installation& installation_;
  Runtime& runtime_;
};

}  // namespace framework
