/*
 * Finds, downloads, verifies and installs updates. A check asks the endpoints in order until one
 * gives a usable manifest. A download streams the package into a randomly named file, then
 * requires a valid signature and a signed version that equals the offer and is newer than the
 * running one, before it hands out the package for installing. Installing deletes that file
 * whatever the outcome. The chunk handlers run apart from the coroutines, so both sides reach the
 * received data through a shared object with its own mutex.
 */
#include "framework/updater.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <compare>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>

#include "framework/json_reader.hpp"
#include "framework/logging.hpp"

namespace framework {

namespace {

constexpr const char* kCheckFailed = "Failed to check for updates: ";
constexpr const char* kDownloadFailed = "Failed to download the update: ";
constexpr const char* kSignatureInvalid = "The update's signature is not valid: ";
constexpr const char* kInstallFailed = "Failed to install the update: ";
constexpr const char* kWrongVersion = "The update package is not the version offered: ";
constexpr const char* kUpdaterLog = "framework::updater";
constexpr std::string_view kDownloadLead = "update-";
constexpr std::string_view kDownloadTail = ".part";
constexpr std::size_t kErrorPageKeptBytes = 4096;

bool is_loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  // Any 127.x.y.z address; a name that merely starts with "127." is not one.
  if (!host.starts_with("127.")) return false;
  // The digits-and-dots test keeps out names such as "127.example.com", and the dot count keeps
  // out short forms such as "127.1".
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
  // sodium_bin2hex also writes a terminating zero, so the buffer has one byte more than the digits
  // and pop_back drops it: 8 bytes give 16 digits.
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

// A failure to delete is dropped because the callers have a more important outcome to report. A
// file that stays behind still has the name pattern remove_leftover_downloads looks for.
void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// The version the signature's trusted comment names ("version:<x.y.z>" among tab-separated fields).
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    const auto end = trusted_comment.find('\t');
    const auto field = trusted_comment.substr(0, end);
    // The prefix must open a field, and the first such field wins: "timestamp:1", a tab and
    // "version:1.2.3" give "1.2.3", while a field "x-version:2" is passed over.
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (end == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(end + 1);
  }
}

// The package is the version offered, and that is newer than the running one.
Result<void> check_signed_version(std::string_view trusted_comment, const std::string& offered,
                                  const std::string& running) {
  auto named = signed_version(trusted_comment);
  if (!named) return err(kWrongVersion + std::string("its signature names no version"));
  auto version = SemanticVersion::parse(*named);
  auto wanted = SemanticVersion::parse(offered);
  auto current = SemanticVersion::parse(running);
  // Equality here is that of the version order, which ignores build parts: a package signed as
  // 1.2.0+a satisfies an offer of 1.2.0+b. A signed or offered version that does not parse is
  // refused here as well.
  if (!version || !wanted || !std::is_eq(*version <=> *wanted)) {
    return err(kWrongVersion + ("it is signed as version " + *named + ", offered as " + offered));
  }
  // A valid signature does not make an older package acceptable: with 1.3.0 running, a package
  // signed as 1.2.0 is refused, and so is 1.3.0 itself.
  if (!current || !(*version > *current)) {
    return err(kWrongVersion + ("version " + *named + " is not newer than the running " + running));
  }
  return ok();
}

}  // namespace

// Only the shape of the settings is judged here. Addresses are examined when a check uses them,
// and the key is parsed when a package is verified, so a bad value surfaces at that point.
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

Result<void> check_update_address(std::string_view url, bool allow_insecure_loopback, const char* refusal_text) {
  std::string lower(url);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The prefix is 8 characters long, so the size test demands something after it. An https address
  // passes whatever its host; everything below concerns plain http, which is accepted for loopback
  // hosts only and only when the caller allows it.
  if (lower.starts_with("https://") && lower.size() > 8) return ok();
  if (!allow_insecure_loopback || !lower.starts_with("http://")) return err(refusal_text);
  // The host is read here by hand, the way the transport reads it: a general URL parser may
  // take "127.0.0.1.example.com" for 127.0.0.1 while the transport resolves the whole name.
  std::string_view authority = std::string_view(lower).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return err(refusal_text);
  std::string_view host = authority;
  // An IPv6 host contains colons itself, so it ends at its bracket and not at the first colon.
  // Without a closing bracket, npos + 1 wraps to 0, the host becomes empty and the address is
  // refused below.
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // Whatever follows the host must be nothing or a colon with digits: "localhost:8080" leaves
  // ":8080", while a lone ":" or "[::1]x" is refused.
  const auto port = authority.substr(host.size());
  const bool port_ok = port.empty() || (port.size() > 1 && port.front() == ':' &&
                                        port.find_first_not_of("0123456789", 1) == std::string_view::npos);
  if (!port_ok || !is_loopback_host(std::string(host))) return err(refusal_text);
  return ok();
}

// Has three outcomes: an error for an unusable manifest, an empty optional when the offered
// version is not newer than current, and a descriptor otherwise.
Result<std::optional<UpdateDescriptor>> read_manifest(std::string_view text, const SemanticVersion& current,
                                                      const std::string& target) {
  // A manifest is a few levels deep and a few kilobytes.
  auto read = read_ordered_json(text, JsonBounds{16, 1024 * 1024});
  if (!read && read.error().is(ErrorKind::InvalidArgument)) {
    return err("the update manifest is refused: " + read.error_text());
  }
  if (!read) return err("the update manifest is not valid JSON");
  nlohmann::ordered_json manifest = std::move(read).value();
  if (!manifest.is_object()) return err("the update manifest is not a JSON object");
  auto version_text = optional_text(manifest, "version");
  if (!version_text) return err("the update manifest has no `version`");
  auto version = SemanticVersion::parse(*version_text);
  if (!version) {
    return err("the update manifest's version \"" + http_body_excerpt(*version_text) + "\" is not a semantic version");
  }
  // Decided before the platforms are looked at, so an application that is up to date gets no error
  // from a manifest without a package for its target.
  if (!(*version > current)) return std::optional<UpdateDescriptor>();

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return err("the update manifest has no `platforms`");
  auto entry = platforms->find(target);
  if (entry == platforms->end() || !entry->is_object()) {
    return err("the update manifest offers no package for " + target);
  }
  UpdateDescriptor update;
  // The manifest's own spelling is kept, including a leading "v" if there is one.
  // check_signed_version parses it again, so the spelling does not affect the comparison.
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
  // The notes go to the page once, as `body`.
  manifest.erase("notes");
  update.raw = std::move(manifest);
  return std::optional<UpdateDescriptor>(std::move(update));
}

Updater::Updater(UpdaterOptions options, std::shared_ptr<HttpClient> http, Installation& installation, Runtime& runtime)
    : options_(std::move(options)), http_(std::move(http)), installation_(installation), runtime_(runtime) {}

// A failing endpoint is noted in last and the next one is asked, so the error reported is that of
// the final endpoint. A refused address ends the check at once instead. An answer of "nothing
// newer" counts as success, and later endpoints are then not asked.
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
    // Read in pieces, so a manifest over the cap is dropped at the cap, not after it arrived.
    struct Body {
      std::mutex mutex;
      std::string text;
      bool too_large = false;
    };
    // Shared ownership keeps the buffer alive for as long as the chunk handler exists, independent
    // of this loop iteration.
    auto body = std::make_shared<Body>();
    const auto cap = options_.manifest_max_bytes;
    auto request = HttpRequest::get(endpoint).header("Accept", "application/json");
    request.timeout = options_.check_timeout;
    request.stream([body, cap](const HttpResponseHead&, std::string_view chunk) {
      std::lock_guard lock(body->mutex);
      // The text never grows past the cap, so the subtraction cannot wrap. With a cap of 10 and 8
      // bytes held, a chunk of 2 fits and one of 3 stops the transfer.
      if (chunk.size() > cap - body->text.size()) {
        body->too_large = true;
        return false;
      }
      body->text.append(chunk);
      return true;
    });
    auto response = co_await http_->send(std::move(request));
    std::string text;
    bool too_large = false;
    {
      std::lock_guard lock(body->mutex);
      text = std::move(body->text);
      too_large = body->too_large;
    }
    // Tested before the response, because the handler itself cut the transfer short; the cap is
    // then named as the reason whatever the response holds.
    if (too_large) {
      last = err(kCheckFailed + ("the update manifest is larger than " + std::to_string(cap) + " bytes"));
      continue;
    }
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
    auto read = read_manifest(text, *current, installation_.target());
    if (!read) {
      last = err(kCheckFailed + read.error_text());
      continue;
    }
    co_return read;
  }
  // last is still empty here only if the endpoint list was empty.
  co_return Answer(last.value_or(err(kCheckFailed + std::string("no endpoint is configured"))));
}

// Returns the signature's trusted comment, and only after the file has passed verification, so
// that download can read the signed version from it.
Result<std::string> Updater::verify(const std::filesystem::path& file, const std::string& signature_text) const {
  auto key = minisign::parse_public_key(options_.settings.public_key);
  if (!key) return err(kSignatureInvalid + ("the configured public key is unusable: " + key.error_text()));
  auto signature = minisign::parse_signature(signature_text);
  if (!signature) return err(kSignatureInvalid + signature.error_text());
  auto verified = minisign::verify_file(*key, *signature, file);
  if (!verified) return err(kSignatureInvalid + verified.error_text());
  return signature->trusted_comment;
}

// Matches by name alone and cannot tell an abandoned file from one still being written, so it must
// not run while a download is under way. A missing folder sets error, which skips the loop and
// gives 0.
std::size_t Updater::remove_leftover_downloads() const {
  std::size_t removed = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(options_.download_dir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(kDownloadLead) || !name.ends_with(kDownloadTail)) continue;
    // is_regular_file follows links, so the separate symlink test is what keeps a link to a
    // regular file from being counted as a download.
    if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
    std::error_code ignored;
    if (std::filesystem::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

namespace {

// The download's file and progress, shared with the network thread's chunk handler.
struct DownloadSink {
  std::mutex mutex;
  std::ofstream out;
  // Keeps the opening progress event to a single one, although start is called for each accepted
  // chunk and once more after the transfer.
  bool started = false;
  bool write_failed = false;
  bool too_large = false;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  // The start of an error page, for the record of the failure, and how long the page was.
  std::string error_page;
  // Counts the whole page while error_page holds at most its first 4096 bytes; the two sizes being
  // equal means the page was kept complete.
  std::uint64_t error_page_bytes = 0;
  DownloadProgressHandler on_progress;

  // The caller must hold the mutex, since the flag and the progress handler are shared between
  // threads.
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

// The address is checked before anything touches the disk. Once the file is open, both a failed
// transfer and a failed verification delete it before the error is returned, so a file remains
// only together with a VerifiedPackage.
Task<Result<VerifiedPackage>> Updater::download(UpdateDescriptor update, DownloadProgressHandler on_progress) {
  using Answer = Result<VerifiedPackage>;
  if (auto allowed = check_update_address(update.url, options_.allow_insecure_loopback, kInsecurePackageAddressText);
      !allowed) {
    co_return Answer(allowed.error());
  }
  std::error_code error;
  std::filesystem::create_directories(options_.download_dir, error);
  if (error)
    co_return Answer(
        err(kDownloadFailed + ("cannot create " + options_.download_dir.string() + ": " + error.message())));
  // The random part keeps simultaneous downloads apart, and the fixed lead and tail let
  // remove_leftover_downloads recognise the file after an interrupted run.
  const auto file = options_.download_dir / (std::string(kDownloadLead) + random_hex(8) + std::string(kDownloadTail));

  auto sink = std::make_shared<DownloadSink>();
  sink->on_progress = std::move(on_progress);
  sink->out.open(file, std::ios::binary | std::ios::trunc);
  if (!sink->out) co_return Answer(err(kDownloadFailed + ("cannot write " + file.string())));

  sink->max_bytes = options_.package_max_bytes;
  auto request = HttpRequest::get(update.url).stream([sink](const HttpResponseHead& head, std::string_view chunk) {
    std::lock_guard lock(sink->mutex);
    // An error page never reaches the package file. Returning true lets the transfer finish, so
    // the status can be reported. With 4000 bytes already kept, the next chunk adds at most 96; at
    // 4096 it adds none, while the byte count goes on.
    if (!is_success(head.status)) {
      // Only its start is kept, for the record: an excerpt is all a record shows of it.
      sink->error_page.append(
          chunk.substr(0, kErrorPageKeptBytes - std::min(kErrorPageKeptBytes, sink->error_page.size())));
      sink->error_page_bytes += chunk.size();
      return true;
    }
    // Tested before writing, so the file never exceeds the limit. received stays at or below
    // max_bytes, which keeps the subtraction from wrapping.
    if (chunk.size() > sink->max_bytes - sink->received) {
      sink->too_large = true;
      return false;
    }
    sink->start(head);
    sink->out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!sink->out) {
      sink->write_failed = true;
      return false;
    }
    sink->received += chunk.size();
    // The handler is called under the sink's lock, so its events arrive one at a time and in
    // order; a slow handler holds up the transfer.
    if (sink->on_progress) sink->on_progress({DownloadProgress::Kind::Chunk, std::nullopt, chunk.size()});
    return true;
  });
  request.timeout = options_.download_timeout;
  request.low_speed = options_.download_low_speed;
  auto response = co_await http_->send(std::move(request));

  std::optional<std::string> failure;
  std::string_view kind;  // what kind of failure, for the record
  std::string host_said;  // the start of the host's error page, for the record
  {
    std::lock_guard lock(sink->mutex);
    // Closing flushes what the stream still buffers. It has to come before the fail() test, which
    // then also catches a disk that filled up at the last moment, and before verification reads
    // the file.
    sink->out.close();
    // Local causes go first: when the handler stopped the transfer, its reason is more exact than
    // what the response can tell. The response is consulted only if neither applies.
    if (sink->too_large) {
      failure = "the package is larger than " + std::to_string(sink->max_bytes) + " bytes";
      kind = http_error_kind_name(HttpErrorKind::TooLarge);
    } else if (sink->write_failed || sink->out.fail()) {
      failure = "cannot write " + file.string();
      kind = "write";
    }
    if (sink->error_page_bytes > 0) {
      host_said =
          http_body_excerpt(sink->error_page, kBodyExcerptBytes, sink->error_page_bytes == sink->error_page.size());
    }
  }
  if (!failure) {
    if (!response) {
      failure = response.error_text();
      kind = http_error_kind_name(response.error().http_kind);
    } else if (!is_success(response->status)) {
      failure = "the update host answered " + http_status_text(response->status);
      kind = "status";
    } else if (response->body_error) {
      failure = response->body_error->message;
      kind = http_error_kind_name(response->body_error->http_kind);
    }
  }
  if (failure) {
    remove_quietly(file);
    // The dialog shows only the text; the record keeps what a support request needs to tell a
    // host's outage from a network fault.
    log::write(log::Level::Warn, kUpdaterLog,
               "could not download the update package " + update.url + " (version " + update.version +
                   "): " + std::string(kind) + ": " + *failure +
                   (host_said.empty() ? "" : "; the host said: \"" + host_said + "\""));
    co_return Answer(err(kDownloadFailed + *failure));
  }
  {
    std::lock_guard lock(sink->mutex);
    // Does nothing if a chunk already opened the progress; for an empty body this is where the
    // opening event comes from. The finishing event means that the transfer ended, not that the
    // package was accepted, as verification follows.
    sink->start(*response);
    if (sink->on_progress) sink->on_progress({DownloadProgress::Kind::Finished, std::nullopt, 0});
  }
  // Verification reads the closed file back from disk, so it covers the bytes that were stored and
  // not just those that were received.
  auto verified = verify(file, update.signature);
  if (verified) {
    // The signed version is looked at only once the signature holds. A mismatch replaces the good
    // result with an error, so both kinds of refusal share the cleanup and the log record below.
    if (auto version = check_signed_version(*verified, update.version, options_.current_version); !version) {
      verified = version.error();
    }
  }
  if (!verified) {
    remove_quietly(file);
    // Shown to the user as a download failure; the record says what was refused and why, so a
    // tampering attempt can be told afterwards.
    log::write(log::Level::Warn, kUpdaterLog,
               "refused the update package " + http_body_excerpt(update.url) + " (version " +
                   http_body_excerpt(update.version) + "): " + verified.error_text());
    co_return Answer(verified.error());
  }
  // The package refers to the file by its path, so the file must stay in place until install has
  // used it.
  co_return Answer(VerifiedPackage(file, update.version));
}

// The file is deleted on success and on failure alike, so a package can be installed once and
// another attempt needs a new download. The installation must therefore be finished with the file
// when its install returns.
Result<void> Updater::install(const VerifiedPackage& package) {
  auto installed = installation_.install(package);
  remove_quietly(package.file());
  if (!installed) {
    log::write(log::Level::Warn, kUpdaterLog,
               "could not install the update to version " + package.version() + ": " + installed.error_text());
    return err(kInstallFailed + installed.error_text());
  }
  return ok();
}

// The installation runs through spawn_blocking, so its file work does not hold up the coroutine's
// thread. The job captures this as a raw pointer, so the Updater must outlive the task.
Task<Result<void>> Updater::download_and_install(UpdateDescriptor update, DownloadProgressHandler on_progress) {
  auto package = co_await download(std::move(update), std::move(on_progress));
  if (!package) co_return Result<void>(package.error());
  auto job = [this, verified = std::move(package).value()] { return install(verified); };
  co_return co_await runtime_.spawn_blocking(std::move(job));
}

}  // namespace framework
