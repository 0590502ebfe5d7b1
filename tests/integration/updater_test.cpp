// The updater against a loopback update host, installing into the sim's installation.

#include "framework/updater.hpp"

#include <gtest/gtest.h>

#include "framework/minisign.hpp"
#include "framework/sim_installation.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace {

using framework::DownloadProgress;
using framework::Updater;
using framework::UpdaterOptions;
using wexlor::testing::SigningKey;
using wexlor::testing::update_manifest;

std::string package_bytes() {
  std::string data(300'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 256);
  return data;
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : runtime_(framework::Runtime::Options{}) {}

  std::unique_ptr<Updater> updater(bool allow_insecure_loopback = true, std::vector<std::string> endpoints = {}) {
    UpdaterOptions options;
    options.settings.endpoints = endpoints.empty() ? std::vector{server_.url("/latest.json")} : endpoints;
    options.settings.public_key = key_.configured();
    options.current_version = "1.0.3";
    options.download_dir = dir_.path() / "downloads";
    options.allow_insecure_loopback = allow_insecure_loopback;
    return std::make_unique<Updater>(options, framework::HttpClient::create_default(), installation_, runtime_);
  }

  framework::Result<std::optional<framework::UpdateDescriptor>> check(Updater& u) {
    return runtime_.block_on(u.check());
  }

  framework::Result<void> download_and_install(Updater& u, const framework::UpdateDescriptor& update,
                                               std::vector<DownloadProgress>* events = nullptr) {
    auto mutex = std::make_shared<std::mutex>();
    auto handler = [events, mutex](const DownloadProgress& p) {
      std::lock_guard lock(*mutex);
      if (events) events->push_back(p);
    };
    return runtime_.block_on(u.download_and_install(update, handler));
  }

  // Offers 1.0.4 with this package and signature.
  void offer(const std::string& package, const std::string& signature) {
    server_.serve("/pkg.tar.gz", package);
    server_.serve("/latest.json", update_manifest("1.0.4", server_.url("/pkg.tar.gz"), signature));
  }

  bool downloads_left() const {
    std::error_code error;
    auto it = std::filesystem::directory_iterator(dir_.path() / "downloads", error);
    return !error && it != std::filesystem::directory_iterator();
  }

  wexlor::testing::TempDir dir_;
  wexlor::testing::UpdateServer server_;
  SigningKey key_;
  framework::sim::SimInstallation installation_{"linux-x86_64", "1.0.3"};
  framework::Runtime runtime_;
};

TEST_F(UpdaterTest, OffersOnlyNewerVersions) {
  const std::pair<const char*, bool> cases[] = {
      {"1.0.4", true},  {"1.1.0-beta.1", true}, {"v2.0.0", true},         {"1.0.3", false},
      {"1.0.2", false}, {"1.0.3-rc.1", false},  {"1.0.3+rebuild", false}, {"0.9.9", false},
  };
  auto u = updater();
  for (const auto& [version, offered] : cases) {
    server_.serve("/latest.json", update_manifest(version, "https://example.invalid/p.tar.gz", "c2ln"));
    auto found = check(*u);
    ASSERT_TRUE(found) << version << ": " << found.error_text();
    EXPECT_EQ(found->has_value(), offered) << version;
    if (offered) {
      EXPECT_EQ((*found)->version, version);
      EXPECT_EQ((*found)->current_version, "1.0.3");
      EXPECT_EQ((*found)->body, "Fixes");
      EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
      EXPECT_EQ((*found)->url, "https://example.invalid/p.tar.gz");
    }
  }
}

TEST_F(UpdaterTest, ManifestErrorsAreReported) {
  const std::string good_entry = R"({"url": "https://h/p.tar.gz", "signature": "c2ln"})";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"not json", 200, "the update manifest is not valid JSON"},
      {R"({"version": "1.0.4", "notes": )" + std::string(20000, '[') + std::string(20000, ']') + "}", 200,
       "the update manifest is refused: JSON nesting is deeper than 16 levels"},
      {"[1, 2]", 200, "the update manifest is not a JSON object"},
      {R"({"platforms": {}})", 200, "the update manifest has no `version`"},
      {R"({"version": "1.1", "platforms": {}})", 200,
       "the update manifest's version \"1.1\" is not a semantic version"},
      {R"({"version": "1.0.4"})", 200, "the update manifest has no `platforms`"},
      {R"({"version": "1.0.4", "platforms": {"darwin-aarch64": )" + good_entry + "}}", 200,
       "the update manifest offers no package for linux-x86_64"},
      {R"({"version": "1.0.4", "platforms": {"linux-x86_64": {"signature": "c2ln"}}})", 200,
       "the update manifest's linux-x86_64 entry has no `url`"},
      {R"({"version": "1.0.4", "platforms": {"linux-x86_64": {"url": "https://h/p"}}})", 200,
       "the update manifest's linux-x86_64 entry has no `signature`"},
      {"gone", 404, "the update host answered 404 Not Found"},
  };
  auto u = updater();
  for (const auto& c : cases) {
    server_.serve("/latest.json", c.body, c.status);
    auto found = check(*u);
    ASSERT_FALSE(found) << c.body;
    EXPECT_EQ(found.error_text(), "Failed to check for updates: " + c.error) << c.body;
  }
}

TEST_F(UpdaterTest, InsecureEndpointsAreRefusedUnlessLoopbackIsAllowedForDevelopment) {
  server_.serve("/latest.json", update_manifest("1.0.3", "https://h/p", "c2ln"));
  const std::string refused = "The configured updater endpoint must use a secure protocol like `https`.";
  struct Case {
    bool allow;
    std::string endpoint;
    bool ok;
  };
  const Case cases[] = {
      {false, server_.url("/latest.json"), false},
      {true, server_.url("/latest.json"), true},
      {true, "http://updates.example.com/latest.json", false},
      {true, "http://127.0.0.1.example.com/latest.json", false},
      {true, "http://127.0.0.1@example.com/latest.json", false},
      {true, "http://127.0.0.1:80x/latest.json", false},
      {true, "ftp://127.0.0.1/latest.json", false},
  };
  for (const auto& c : cases) {
    auto found = check(*updater(c.allow, {c.endpoint}));
    EXPECT_EQ(found.ok(), c.ok) << c.endpoint;
    if (!c.ok && !found) {
      EXPECT_EQ(found.error_text(), refused) << c.endpoint;
    }
  }

  // A secure manifest cannot send the download over plain http either.
  framework::UpdateDescriptor update;
  update.version = "1.0.4";
  update.url = "http://updates.example.com/p.tar.gz";
  auto downloaded = download_and_install(*updater(false), update);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error_text(), refused);
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsWithProgress) {
  const auto package = package_bytes();
  for (bool prehashed : {true, false}) {
    wexlor::tools::update_sign::SignOptions options;
    options.prehashed = prehashed;
    offer(package, key_.signature_of(package, options));
    auto u = updater();
    auto found = check(*u);
    ASSERT_TRUE(found && *found) << (found ? "no update" : found.error_text());
    std::vector<DownloadProgress> events;
    auto installed = download_and_install(*u, **found, &events);
    ASSERT_TRUE(installed) << installed.error_text();

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadProgress::Kind::Started);
    EXPECT_EQ(events.front().content_length, package.size());
    EXPECT_EQ(events.back().kind, DownloadProgress::Kind::Finished);
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadProgress::Kind::Chunk);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, package.size());
    EXPECT_FALSE(downloads_left());
  }
  EXPECT_EQ(installation_.installed(), (std::vector<std::string>{"1.0.4", "1.0.4"}));
}

TEST_F(UpdaterTest, PackagesThatDoNotVerifyAreNeverInstalled) {
  const auto package = package_bytes();
  SigningKey other;
  auto tampered = package;
  tampered[4096] ^= 0x40;

  // A signature whose trusted comment was rewritten after signing.
  auto signature_file = wexlor::tools::update_sign::sign(key_.keys, package, {true, "c", "timestamp:1\tfile:a"});
  auto at = signature_file.find("file:a");
  auto rewritten = signature_file.replace(at, 6, "file:b");

  struct Case {
    const char* what;
    std::string package;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"another key", package, other.signature_of(package),
       "it was made with another key (key id " + framework::minisign::key_id_text(other.keys.id) + ", expected " +
           framework::minisign::key_id_text(key_.keys.id) + ")"},
      {"tampered package", tampered, key_.signature_of(package), "the signature does not match the package"},
      {"trusted comment", package, framework::minisign::base64_encode(rewritten),
       "the trusted comment does not match its signature"},
      {"garbage signature", package, "bm90IGEgc2lnbmF0dXJl", ""},
  };
  for (const auto& c : cases) {
    offer(c.package, c.signature);
    auto u = updater();
    auto found = check(*u);
    ASSERT_TRUE(found && *found) << c.what;
    auto installed = download_and_install(*u, **found);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_TRUE(installed.error_text().starts_with("The update's signature is not valid: ")) << installed.error_text();
    if (!c.error.empty()) {
      EXPECT_EQ(installed.error_text(), "The update's signature is not valid: " + c.error) << c.what;
    }
    EXPECT_FALSE(downloads_left()) << c.what;
  }
  EXPECT_TRUE(installation_.installed().empty());
  EXPECT_EQ(installation_.installed_version(), "1.0.3");
}

TEST_F(UpdaterTest, AnInterruptedDownloadLeavesTheInstalledVersion) {
  const auto package = package_bytes();
  server_.serve_cut("/pkg.tar.gz", package, package.size() / 3);
  server_.serve("/latest.json", update_manifest("1.0.4", server_.url("/pkg.tar.gz"), key_.signature_of(package)));
  auto u = updater();
  auto found = check(*u);
  ASSERT_TRUE(found && *found);
  auto installed = download_and_install(*u, **found);
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error_text().starts_with("Failed to download the update: ")) << installed.error_text();
  EXPECT_FALSE(downloads_left());
  EXPECT_TRUE(installation_.installed().empty());

  server_.serve("/pkg.tar.gz", "", 500);
  auto failed = download_and_install(*u, **found);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error_text(), "Failed to download the update: the update host answered 500 Internal Server Error");
  EXPECT_FALSE(downloads_left());
}

TEST_F(UpdaterTest, AFailedInstallIsReportedAndTheDownloadRemoved) {
  const auto package = package_bytes();
  offer(package, key_.signature_of(package));
  installation_.fail_install("disk full");
  auto u = updater();
  auto found = check(*u);
  ASSERT_TRUE(found && *found);
  auto installed = download_and_install(*u, **found);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error_text(), "Failed to install the update: disk full");
  EXPECT_FALSE(downloads_left());
}

}  // namespace
