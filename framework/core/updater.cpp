#include "framework/updater.hpp"

#include <sodium.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <system_error>

#include "framework/json_reader.hpp"

namespace framework {

namespace {

constexpr const char* kCheckFailed = "Failed to check for updates: ";
constexpr const char* kDownloadFailed = "Failed to download the update: ";
constexpr const char* kSignatureInvalid = "The update's signature is not valid: ";
constexpr const char* kInstallFailed = "Failed to install the update: ";

bool is_loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  // Any 127.x.y.z address; a name that merely starts with "127." is not one.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool is_success(int status) { return status >= 200 && status < 300; }

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  hex.pop_back();
  return hex;
}

std::optional<std::string> optional_text(const nlohmann::ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

}  // namespace

Result<UpdaterSettings> updater_settings_from(const nlohmann::ordered_json& plugins) {
  auto entry = plugins.find("updater");
  if (entry == plugins.end() || !entry->is_object()) return err("the configuration has no updater settings");
  UpdaterSettings settings;
  auto endpoints = entry->find("endpoints");
  if (endpoints == entry->end() || !endpoints->is_array() || endpoints->empty()) {
    return err("the updater settings name no endpoint");
  }
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return err("an updater endpoint is not an address");
    settings.endpoints.push_back(endpoint.get<std::string>());
  }
  auto key = entry->find("pubkey");
  if (key == entry->end() || !key->is_string()) return err("the updater settings have no public key");
  settings.public_key = key->get<std::string>();
  return settings;
}

Result<void> check_update_address(std::string_view url, bool allow_insecure_loopback) {
  std::string lower(url);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("https://") && lower.size() > 8) return ok();
  if (!allow_insecure_loopback || !lower.starts_with("http://")) return err(kInsecureUpdaterEndpointText);
  // The host is read here by hand, the way the transport reads it: a general URL parser may
  // take "127.0.0.1.example.com" for 127.0.0.1 while the transport resolves the whole name.
  std::string_view authority = std::string_view(lower).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return err(kInsecureUpdaterEndpointText);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const auto port = authority.substr(host.size());
  const bool port_ok = port.empty() || (port.size() > 1 && port.front() == ':' &&
                                        port.find_first_not_of("0123456789", 1) == std::string_view::npos);
  if (!port_ok || !is_loopback_host(std::string(host))) return err(kInsecureUpdaterEndpointText);
  return ok();
}

Result<std::optional<UpdateDescriptor>> read_manifest(std::string_view text, const SemanticVersion& current,
                                                      const std::string& target) {
  // A manifest is a few levels deep and a few kilobytes.
  auto read = read_ordered_json(text, JsonBounds{16, 1024 * 1024});
  if (!read && read.error().is(ErrorKind::InvalidArgument)) {
    return err("the update manifest is refused: " + read.error_text());
  }
  if (!read) return err("the update manifest is not valid JSON");
  const nlohmann::ordered_json& manifest = *read;
  if (!manifest.is_object()) return err("the update manifest is not a JSON object");
  auto version_text = optional_text(manifest, "version");
  if (!version_text) return err("the update manifest has no `version`");
  auto version = SemanticVersion::parse(*version_text);
  if (!version) return err("the update manifest's version \"" + *version_text + "\" is not a semantic version");
  if (!(*version > current)) return std::optional<UpdateDescriptor>();

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return err("the update manifest has no `platforms`");
  auto entry = platforms->find(target);
  if (entry == platforms->end() || !entry->is_object()) {
    return err("the update manifest offers no package for " + target);
  }
  UpdateDescriptor update;
  update.version = *version_text;
  update.current_version = current.to_string();
  update.date = optional_text(manifest, "pub_date").value_or("");
  update.body = optional_text(manifest, "notes").value_or("");
  auto url = optional_text(*entry, "url");
  if (!url || url->empty()) return err("the update manifest's " + target + " entry has no `url`");
  auto signature = optional_text(*entry, "signature");
  if (!signature || signature->empty()) return err("the update manifest's " + target + " entry has no `signature`");
  update.url = *url;
  update.signature = *signature;
  update.raw = std::move(manifest);
  return std::optional<UpdateDescriptor>(std::move(update));
}

Updater::Updater(UpdaterOptions options, std::shared_ptr<HttpClient> http, Installation& installation, Runtime& runtime)
    : options_(std::move(options)), http_(std::move(http)), installation_(installation), runtime_(runtime) {}

Task<Result<std::optional<UpdateDescriptor>>> Updater::check() {
  using Answer = Result<std::optional<UpdateDescriptor>>;
  auto current = SemanticVersion::parse(options_.current_version);
  if (!current)
    co_return Answer(
        err(kCheckFailed + ("the running version \"" + options_.current_version + "\" is not a semantic version")));
  std::optional<Error> last;
  for (const auto& endpoint : options_.settings.endpoints) {
    if (auto allowed = check_update_address(endpoint, options_.allow_insecure_loopback); !allowed) {
      co_return Answer(allowed.error());
    }
    auto response = co_await http_->send(HttpRequest::get(endpoint).header("Accept", "application/json"));
    if (!response) {
      last = err(kCheckFailed + response.error_text());
      continue;
    }
    if (response->body_error) {
      last = err(kCheckFailed + response->body_error->message);
      continue;
    }
    if (!is_success(response->status)) {
      last = err(kCheckFailed + ("the update host answered " + http_status_text(response->status)));
      continue;
    }
    auto read = read_manifest(response->body, *current, installation_.target());
    if (!read) {
      last = err(kCheckFailed + read.error_text());
      continue;
    }
    co_return read;
  }
  co_return Answer(last.value_or(err(kCheckFailed + std::string("no endpoint is configured"))));
}

Result<void> Updater::verify(const std::filesystem::path& file, const std::string& signature_text) const {
  auto key = minisign::parse_public_key(options_.settings.public_key);
  if (!key) return err(kSignatureInvalid + ("the configured public key is unusable: " + key.error_text()));
  auto signature = minisign::parse_signature(signature_text);
  if (!signature) return err(kSignatureInvalid + signature.error_text());
  auto verified = minisign::verify_file(*key, *signature, file);
  if (!verified) return err(kSignatureInvalid + verified.error_text());
  return ok();
}

namespace {

// The download's file and progress, shared with the network thread's chunk handler.
struct DownloadSink {
  std::mutex mutex;
  std::ofstream out;
  bool started = false;
  bool write_failed = false;
  std::uint64_t received = 0;
  DownloadProgressHandler on_progress;

  void start(const HttpResponseHead& head) {
    if (started) return;
    started = true;
    DownloadProgress event;
    if (auto length = find_header(head.headers, "Content-Length")) {
      try {
        event.content_length = std::stoull(*length);
      } catch (...) {
        // A head without a usable length still downloads; progress just has no total.
      }
    }
    if (on_progress) on_progress(event);
  }
};

}  // namespace

Task<Result<VerifiedPackage>> Updater::download(UpdateDescriptor update, DownloadProgressHandler on_progress) {
  using Answer = Result<VerifiedPackage>;
  if (auto allowed = check_update_address(update.url, options_.allow_insecure_loopback); !allowed) {
    co_return Answer(allowed.error());
  }
  std::error_code error;
  std::filesystem::create_directories(options_.download_dir, error);
  if (error)
    co_return Answer(
        err(kDownloadFailed + ("cannot create " + options_.download_dir.string() + ": " + error.message())));
  const auto file = options_.download_dir / ("update-" + random_hex(8) + ".part");

  auto sink = std::make_shared<DownloadSink>();
  sink->on_progress = std::move(on_progress);
  sink->out.open(file, std::ios::binary | std::ios::trunc);
  if (!sink->out) co_return Answer(err(kDownloadFailed + ("cannot write " + file.string())));

  auto request = HttpRequest::get(update.url).stream([sink](const HttpResponseHead& head, std::string_view chunk) {
    std::lock_guard lock(sink->mutex);
    if (!is_success(head.status)) return true;  // the body of an error page is not kept
    sink->start(head);
    sink->out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!sink->out) {
      sink->write_failed = true;
      return false;
    }
    sink->received += chunk.size();
    if (sink->on_progress) sink->on_progress({DownloadProgress::Kind::Chunk, std::nullopt, chunk.size()});
    return true;
  });
  auto response = co_await http_->send(std::move(request));

  std::optional<std::string> failure;
  {
    std::lock_guard lock(sink->mutex);
    sink->out.close();
    if (sink->write_failed || sink->out.fail()) failure = "cannot write " + file.string();
  }
  if (!failure) {
    if (!response) {
      failure = response.error_text();
    } else if (!is_success(response->status)) {
      failure = "the update host answered " + http_status_text(response->status);
    } else if (response->body_error) {
      failure = response->body_error->message;
    }
  }
  if (failure) {
    remove_quietly(file);
    co_return Answer(err(kDownloadFailed + *failure));
  }
  {
    std::lock_guard lock(sink->mutex);
    sink->start(*response);
    if (sink->on_progress) sink->on_progress({DownloadProgress::Kind::Finished, std::nullopt, 0});
  }
  if (auto verified = verify(file, update.signature); !verified) {
    remove_quietly(file);
    co_return Answer(verified.error());
  }
  co_return Answer(VerifiedPackage(file, update.version));
}

Result<void> Updater::install(const VerifiedPackage& package) {
  auto installed = installation_.install(package);
  remove_quietly(package.file());
  if (!installed) return err(kInstallFailed + installed.error_text());
  return ok();
}

Task<Result<void>> Updater::download_and_install(UpdateDescriptor update, DownloadProgressHandler on_progress) {
  auto package = co_await download(std::move(update), std::move(on_progress));
  if (!package) co_return Result<void>(package.error());
  auto job = [this, verified = std::move(package).value()] { return install(verified); };
  co_return co_await runtime_.spawn_blocking(std::move(job));
}

}  // namespace framework
