// The updater against a loopback update host, installing into the sim's installation.

#include "framework/updater.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "framework/minisign.hpp"
#include "framework/sim_installation.hpp"
#include "support/closed_port.hpp"
#include "support/log_capture.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace updater_test {

using framework::DownloadProgress;
using framework::Updater;
using framework::UpdaterOptions;
using wexlor::testing::SigningKey;
using wexlor::testing::update_manifest;

// The bytes follow a fixed pattern, so every call gives the same package. 7919 leaves 239 modulo
// 256, so the sequence starts 0, 239, 222; as 239 is odd, each run of 256 bytes holds every value
// once. A lost or shifted piece thus changes the content, which a package of one repeated byte
// would hide.
std::string package_bytes() {
  std::string data(300'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) % 256);
  return data;
}

// A host that takes connections, reads the request, sends `head` (maybe nothing) and then nothing
// more: the connection stays open until the host goes away, at the latest after 60 s.
class StalledHost {
 public:
  // Throws before the thread exists, so a failed bind or listen leaves nothing to join. The thread
  // starts last because serve() uses the other members at once.
  explicit StalledHost(std::string head) : head_(std::move(head)) {
    if (!port_.bound() || !port_.listen(8)) throw std::runtime_error("cannot listen on loopback");
    thread_ = std::thread([this] { serve(); });
  }
  ~StalledHost() {
    // The shutdown that follows wakes the accept4 call in which serve() is normally blocked;
    // without it the join would wait forever. The flag also ends the sleep loop that serve()
    // enters afterwards.
    stop_ = true;
    ::shutdown(port_.fd(), SHUT_RDWR);
    // Required before the members go away: serve() still uses the port and the flag, and
    // destroying a thread that was not joined ends the process.
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_.port()) + path; }

 private:
  // Handles one connection after another on the single thread. Each client gets at most the fixed
  // head, and its descriptor is then kept open, so the client sees silence and not an end of
  // stream.
  void serve() {
    std::vector<int> clients;
    while (!stop_) {
      const int client = ::accept4(port_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      // The usual way out: accept4 fails once the destructor has shut the listening socket down.
      if (client < 0) break;
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);
      // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
      // SIGPIPE. An empty head sends nothing, as a host that never answers does.
      if (!head_.empty()) (void)::send(client, head_.data(), head_.size(), MSG_NOSIGNAL);
      clients.push_back(client);
    }
    // If accept4 failed without the host being stopped, the clients are still held open for up to
    // 600 waits of 100 ms, 60 seconds. Short waits let the destructor end this within about a
    // tenth of a second.
    for (int i = 0; i < 600 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int client : clients) ::close(client);
  }
  std::string head_;
  wexlor::testing::BoundPort port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : runtime_(framework::Runtime::Options{}) {}

  // Each call makes a new Updater, but they all share the fixture's installation, download
  // directory and runtime, so what one installs is visible after the next.
  std::unique_ptr<Updater> updater(bool allow_insecure_loopback = true, std::vector<std::string> endpoints = {},
                                   const std::function<void(UpdaterOptions&)>& adjust = nullptr) {
    UpdaterOptions options;
    // An empty list stands for the fixture's own manifest address, which lets a test pass {} when
    // it only wants to adjust other options.
    options.settings.endpoints = endpoints.empty() ? std::vector{server_.url("/latest.json")} : endpoints;
    options.settings.public_key = key_.configured();
    // Fixed, and not read from the installation: an updater made after an install of 1.0.4 still
    // compares against 1.0.3.
    options.current_version = "1.0.3";
    options.download_dir = dir_.path() / "downloads";
    options.allow_insecure_loopback = allow_insecure_loopback;
    // Runs last, so a test can override any option set above.
    if (adjust) adjust(options);
    return std::make_unique<Updater>(options, framework::HttpClient::create_default(), installation_, runtime_);
  }

  // Two layers come back: a failed Result means the check itself went wrong, while a successful
  // one with an empty optional means there is nothing newer. Tests that need an update therefore
  // assert both.
  framework::Result<std::optional<framework::UpdateDescriptor>> check(Updater& u) {
    return runtime_.block_on(u.check());
  }

  // Blocks until the whole operation has ended, so the caller's `events` vector outlives the
  // handler's use of it. A null `events` still installs a handler, which then drops the reports.
  framework::Result<void> download_and_install(Updater& u, const framework::UpdateDescriptor& update,
                                               std::vector<DownloadProgress>* events = nullptr) {
    // Held by shared_ptr so that copies of the handler lock the same mutex; a mutex captured by
    // value could not be copied at all.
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

  // A missing directory sets `error` and counts as nothing left, because a download refused early
  // may never have created it. Any entry at all, whatever its name, counts as left over.
  bool downloads_left() const {
    std::error_code error;
    auto it = std::filesystem::directory_iterator(dir_.path() / "downloads", error);
    return !error && it != std::filesystem::directory_iterator();
  }

  // The runtime is declared last and so is destroyed first, before the installation, the host and
  // the directory its work may still refer to.
  wexlor::testing::TempDir dir_;
  wexlor::testing::UpdateServer server_;
  SigningKey key_;
  framework::sim::SimInstallation installation_{"linux-x86_64", "1.0.3"};
  framework::Runtime runtime_;
};

TEST_F(UpdaterTest, OffersOnlyNewerVersions) {
  // The running version is 1.0.3. A beta of 1.1.0 is still above it, 1.0.3-rc.1 ranks below the
  // release it precedes, and build metadata such as +rebuild does not count, so that one is equal
  // and not offered. A leading v is accepted.
  const std::pair<const char*, bool> cases[] = {
      {"1.0.4", true},  {"1.1.0-beta.1", true}, {"v2.0.0", true},         {"1.0.3", false},
      {"1.0.2", false}, {"1.0.3-rc.1", false},  {"1.0.3+rebuild", false}, {"0.9.9", false},
  };
  auto u = updater();
  for (const auto& [version, offered] : cases) {
    // The package address need not exist: a check reads only the manifest.
    server_.serve("/latest.json", update_manifest(version, "https://example.invalid/p.tar.gz", "c2ln"));
    auto found = check(*u);
    ASSERT_TRUE(found) << version << ": " << found.error_text();
    EXPECT_EQ(found->has_value(), offered) << version;
    if (offered) {
      // The version is passed on as published, so v2.0.0 keeps its v in the descriptor.
      EXPECT_EQ((*found)->version, version);
      EXPECT_EQ((*found)->current_version, "1.0.3");
      EXPECT_EQ((*found)->body, "Fixes");
      EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
      EXPECT_EQ((*found)->url, "https://example.invalid/p.tar.gz");
    }
  }
}

TEST_F(UpdaterTest, ManifestErrorsAreReported) {
  // A complete entry, used under another platform's name, so the only thing wrong in that case is
  // the missing linux-x86_64 key.
  const std::string good_entry = R"({"url": "https://h/p.tar.gz", "signature": "c2ln"})";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Each body breaks one rule and is otherwise complete enough to reach it. The 20,000 nested
  // arrays have to be turned down by the depth limit of 16. The long version has 500,000 nines and
  // an x, 500,001 bytes, of which the message keeps the first 200.
  const Case cases[] = {
      {"not json", 200, "the update manifest is not valid JSON"},
      {R"({"version": "1.0.4", "notes": )" + std::string(20000, '[') + std::string(20000, ']') + "}", 200,
       "the update manifest is refused: JSON nesting is deeper than 16 levels"},
      {"[1, 2]", 200, "the update manifest is not a JSON object"},
      {R"({"platforms": {}})", 200, "the update manifest has no `version`"},
      {R"({"version": "1.1", "platforms": {}})", 200,
       "the update manifest's version \"1.1\" is not a semantic version"},
      // The host's text is quoted as a short excerpt.
      {R"({"version": ")" + std::string(500'000, '9') + R"(x", "platforms": {}})", 200,
       "the update manifest's version \"" + std::string(200, '9') +
           "... [cut, 500001 bytes]\" is not a semantic version"},
      {R"({"version": "1.0.4"})", 200, "the update manifest has no `platforms`"},
      {R"({"version": "1.0.4", "platforms": {"darwin-aarch64": )" + good_entry + "}}", 200,
       "the update manifest offers no package for linux-x86_64"},
      {R"({"version": "1.0.4", "platforms": {"linux-x86_64": {"signature": "c2ln"}}})", 200,
       "the update manifest's linux-x86_64 entry has no `url`"},
      {R"({"version": "1.0.4", "platforms": {"linux-x86_64": {"url": "https://h/p"}}})", 200,
       "the update manifest's linux-x86_64 entry has no `signature`"},
      {"gone", 404, "the update host answered 404 Not Found"},
  };
  // One updater serves all the cases, so a failed check must not affect the next.
  auto u = updater();
  for (const auto& c : cases) {
    server_.serve("/latest.json", c.body, c.status);
    auto found = check(*u);
    ASSERT_FALSE(found) << c.body;
    EXPECT_EQ(found.error_text(), "Failed to check for updates: " + c.error) << c.body;
  }
}

TEST_F(UpdaterTest, InsecureEndpointsAreRefusedUnlessLoopbackIsAllowedForDevelopment) {
  // The manifest names the running version, so a check that reaches it succeeds without an update,
  // and `ok` depends on the endpoint alone.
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
    // The temporary updater lives until the end of this statement, which is long enough because
    // check() blocks and returns its result by value.
    auto found = check(*updater(c.allow, {c.endpoint}));
    EXPECT_EQ(found.ok(), c.ok) << c.endpoint;
    if (!c.ok && !found) {
      EXPECT_EQ(found.error_text(), refused) << c.endpoint;
    }
  }

  // A secure manifest cannot send the download over plain http either.
  framework::UpdateDescriptor update;
  // Built by hand because no check has to succeed first. It carries no signature, so the expected
  // text also shows that the address is judged before the signature.
  update.version = "1.0.4";
  update.url = "http://updates.example.com/p.tar.gz";
  auto downloaded = download_and_install(*updater(false), update);
  ASSERT_FALSE(downloaded);
  // The package's address is not the configured endpoint: the refusal names what it refused.
  EXPECT_EQ(downloaded.error_text(), "The update package address must use a secure protocol like `https`.");
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstallsWithProgress) {
  const auto package = package_bytes();
  // Runs the whole path once for each form of signature, prehashed and not; both have to be
  // accepted.
  for (bool prehashed : {true, false}) {
    offer(package, key_.package_signature(package, "1.0.4", prehashed));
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
    // Skips the first and last reports, which were checked above. Writing the bound as i + 1 <
    // size() avoids the wrap-around that size() - 1 would have on an empty list.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, DownloadProgress::Kind::Chunk);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, package.size());
    EXPECT_FALSE(downloads_left());
  }
  // Two entries, one per round: the second updater also takes 1.0.3 as the running version and so
  // accepts 1.0.4 again.
  EXPECT_EQ(installation_.installed(), (std::vector<std::string>{"1.0.4", "1.0.4"}));
}

TEST_F(UpdaterTest, PackagesThatDoNotVerifyAreNeverInstalled) {
  const auto package = package_bytes();
  SigningKey other;
  auto tampered = package;
  // Flips a single bit and leaves the length unchanged, so only the signature can reveal the
  // change.
  tampered[4096] ^= 0x40;

  // A signature whose trusted comment was rewritten after signing.
  auto signature_file = wexlor::tools::update_sign::sign(key_.keys, package, {true, "c", "timestamp:1\tfile:a"});
  // The replacement has the same six characters' length and touches nothing but the comment, so
  // the signature over the package still matches. The case therefore fails only if the comment is
  // checked against its own signature.
  auto at = signature_file.find("file:a");
  auto rewritten = signature_file.replace(at, 6, "file:b");

  struct Case {
    const char* what;
    std::string package;
    std::string signature;
    // Empty where only the general lead of the message is checked and the reason is left open.
    std::string error;
  };
  // The key ids are formatted from the two generated keys because they differ from run to run.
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
    // The check succeeds even with a bad signature, the garbage one included: signatures are
    // judged only once the package is downloaded.
    ASSERT_TRUE(found && *found) << c.what;
    auto installed = download_and_install(*u, **found);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_TRUE(installed.error_text().starts_with("The update's signature is not valid: ")) << installed.error_text();
    if (!c.error.empty()) {
      EXPECT_EQ(installed.error_text(), "The update's signature is not valid: " + c.error) << c.what;
    }
    EXPECT_FALSE(downloads_left()) << c.what;
  }
  // Checked after all the cases, so a package that slipped through in any of them shows up here.
  EXPECT_TRUE(installation_.installed().empty());
  EXPECT_EQ(installation_.installed_version(), "1.0.3");
}

TEST_F(UpdaterTest, AnInterruptedDownloadLeavesTheInstalledVersion) {
  const auto package = package_bytes();
  // The signature fits the whole package, but the host breaks off after 100,000 of its 300,000
  // bytes, so the error has to come from the transfer and not from verification.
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
  // Uses the same updater and descriptor again, so the earlier failure must not stand in the way
  // of a new attempt.
  auto failed = download_and_install(*u, **found);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error_text(), "Failed to download the update: the update host answered 500 Internal Server Error");
  EXPECT_FALSE(downloads_left());
}

// A download that fails is on record once, with what kind of failure it was and, when the host
// answered with a page of its own, the start of that page (control characters shown as spaces).
TEST_F(UpdaterTest, AFailedDownloadIsLoggedWithItsKindAndWhatTheHostSaid) {
  const auto package = package_bytes();
  const auto signature = key_.package_signature(package, "1.0.4");
  // Bound but never told to listen, so connections are refused, and holding the port keeps another
  // program from taking it during the test.
  wexlor::testing::BoundPort closed;
  struct Case {
    const char* what;
    std::function<std::string()> serve;  // answers the package's address
    std::string record;                  // what follows the address and the version
    std::function<void(UpdaterOptions&)> adjust = nullptr;
  };
  // The error page is 29 bytes up to the x's, 400 x's and 7 closing bytes, 436 in all. The
  // 200-byte excerpt therefore holds 171 x's, and the escape character appears as a space. The
  // records for the refused and the cut connection stop after the kind, because the rest is the
  // network library's wording.
  const Case cases[] = {
      {"an error page",
       [&] {
         server_.serve("/pkg.tar.gz", "<html>upstream\x1b[31m exploded " + std::string(400, 'x') + "</html>", 502);
         return server_.url("/pkg.tar.gz");
       },
       ": status: the update host answered 502 Bad Gateway; the host said: \"<html>upstream [31m exploded " +
           std::string(171, 'x') + "... [cut, 436 bytes]\""},
      {"a refused connection", [&] { return closed.url() + "pkg.tar.gz"; }, ": connect: "},
      {"a download cut short",
       [&] {
         server_.serve_cut("/pkg.tar.gz", package, package.size() / 3);
         return server_.url("/pkg.tar.gz");
       },
       ": other: "},
      {"a package over the cap",
       [&] {
         server_.serve("/pkg.tar.gz", package);
         return server_.url("/pkg.tar.gz");
       },
       ": too large: the package is larger than 100000 bytes",
       [](UpdaterOptions& options) { options.package_max_bytes = 100'000; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Called here and not when the table is built, because the cases share one path on the host
    // and each replaces what the one before served there.
    const auto url = c.serve();
    framework::UpdateDescriptor update;
    update.version = "1.0.4";
    update.url = url;
    update.signature = signature;
    // Created anew in each round, so the count below covers this download only.
    wexlor::testing::LogCapture log;
    auto u = updater(true, {}, c.adjust);
    auto failed = download_and_install(*u, update);
    ASSERT_FALSE(failed);
    const auto lead = "could not download the update package " + url + " (version 1.0.4)" + c.record;
    const auto lines = log.lines();
    // Counts by a short phrase and not by the full record, so a second report with another level
    // or wording would be noticed as well.
    const auto records = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("could not download") != std::string::npos;
    });
    EXPECT_EQ(records, 1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("[framework::updater][WARN] " + lead) != std::string::npos;
    })) << (lines.empty() ? "no record" : lines.back());
    EXPECT_FALSE(downloads_left());
  }
}

TEST_F(UpdaterTest, AFailedInstallIsReportedAndTheDownloadRemoved) {
  const auto package = package_bytes();
  offer(package, key_.package_signature(package, "1.0.4"));
  // The package and its signature are valid, so the failure comes at the last step, after the
  // download file has been written and verified.
  installation_.fail_install("disk full");
  auto u = updater();
  auto found = check(*u);
  ASSERT_TRUE(found && *found);
  auto installed = download_and_install(*u, **found);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error_text(), "Failed to install the update: disk full");
  EXPECT_FALSE(downloads_left());
}

TEST_F(UpdaterTest, APackageIsInstalledOnlyAsTheVersionItsSignatureNames) {
  const auto package = package_bytes();
  struct Case {
    const char* what;
    std::string trusted_comment;
    std::string offered;  // the descriptor's version
    std::string error;    // empty: installed
  };
  // The version is read from the tab-separated trusted comment, wherever it stands in it. In the
  // fourth and fifth cases the signed and the offered version agree, yet the update is refused
  // because 1.0.3 and 1.0.1 are not newer than 1.0.3. That rule holds at install time too, not
  // only in the check.
  const Case cases[] = {
      {"no version", "timestamp:1797408550\tfile:pkg.tar.gz", "1.0.4", "its signature names no version"},
      {"an older package offered as newer", "timestamp:1\tfile:pkg.tar.gz\tversion:1.0.2", "1.0.4",
       "it is signed as version 1.0.2, offered as 1.0.4"},
      {"another newer package", "version:1.0.5", "1.0.4", "it is signed as version 1.0.5, offered as 1.0.4"},
      {"the running version", "version:1.0.3", "1.0.3", "version 1.0.3 is not newer than the running 1.0.3"},
      {"an older version", "version:1.0.1", "1.0.1", "version 1.0.1 is not newer than the running 1.0.3"},
      {"the version offered", "timestamp:1\tversion:1.0.4\tfile:pkg.tar.gz", "1.0.4", ""},
  };
  for (const auto& c : cases) {
    wexlor::tools::update_sign::SignOptions options;
    options.trusted_comment = c.trusted_comment;
    offer(package, key_.signature_of(package, options));
    auto u = updater();
    auto found = check(*u);
    ASSERT_TRUE(found && *found) << c.what;
    // The host always offers 1.0.4, since a check would never return 1.0.3 or 1.0.1. The version
    // is changed in a copy afterwards to get those cases as far as the install.
    auto update = **found;
    update.version = c.offered;
    wexlor::testing::LogCapture log;
    auto installed = download_and_install(*u, update);
    EXPECT_FALSE(downloads_left()) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(installed) << c.what << ": " << installed.error_text();
      continue;
    }
    ASSERT_FALSE(installed) << c.what;
    const std::string text = "The update package is not the version offered: " + c.error;
    EXPECT_EQ(installed.error_text(), text) << c.what;
    // The refusal is on record with the package's address, so a tampering attempt can be seen.
    const auto lines = log.lines();
    const auto record =
        "refused the update package " + server_.url("/pkg.tar.gz") + " (version " + c.offered + "): " + text;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(record) != std::string::npos;
    })) << c.what;
  }
  // Only the last case may add an entry, although every package here is intact and signed with the
  // right key.
  EXPECT_EQ(installation_.installed(), (std::vector<std::string>{"1.0.4"}));
}

TEST_F(UpdaterTest, ARefusedSignatureIsLoggedWithThePackageAddress) {
  const auto package = package_bytes();
  auto tampered = package;
  // The signature was made for the untouched package, and one flipped bit is enough to have the
  // served one refused.
  tampered[100] ^= 0x01;
  offer(tampered, key_.package_signature(package, "1.0.4"));
  auto u = updater();
  auto found = check(*u);
  ASSERT_TRUE(found && *found);
  wexlor::testing::LogCapture log;
  auto installed = download_and_install(*u, **found);
  ASSERT_FALSE(installed);
  const auto lines = log.lines();
  const auto record = "refused the update package " + server_.url("/pkg.tar.gz") +
                      " (version 1.0.4): The update's signature is not valid: the signature does not match the package";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [&](const std::string& line) { return line.find(record) != std::string::npos; }));
}

TEST_F(UpdaterTest, TheManifestAndThePackageAreCutAtTheirCaps) {
  // 5,000 bytes of notes over a 2,000-byte cap.
  nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(
      update_manifest("1.0.4", server_.url("/pkg.tar.gz"), key_.package_signature(package_bytes(), "1.0.4")));
  // Changes only the notes of an otherwise valid manifest, so its size is the single reason for a
  // refusal.
  manifest["notes"] = std::string(5000, 'n');
  server_.serve("/latest.json", manifest.dump());
  // Both caps are set on one updater: the first half of the test runs into the manifest's, the
  // second into the package's.
  auto small = updater(true, {}, [](UpdaterOptions& options) {
    options.manifest_max_bytes = 2000;
    options.package_max_bytes = 100'000;
  });
  auto refused = check(*small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "Failed to check for updates: the update manifest is larger than 2000 bytes");

  // The package, 300,000 bytes, over a 100,000-byte cap: the download stops there and nothing stays.
  const auto package = package_bytes();
  // Replaces the oversized manifest with a short one that fits in 2,000 bytes, so the check passes
  // and the package cap is reached.
  offer(package, key_.package_signature(package, "1.0.4"));
  auto found = check(*small);
  ASSERT_TRUE(found && *found) << (found ? "no update" : found.error_text());
  auto installed = download_and_install(*small, **found);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error_text(), "Failed to download the update: the package is larger than 100000 bytes");
  EXPECT_FALSE(downloads_left());
  EXPECT_TRUE(installation_.installed().empty());
}

TEST_F(UpdaterTest, AStalledHostEndsTheCheckAndTheDownloadWithinTheirLimits) {
  // The check is limited by total time, the download by speed: a large package may take long as
  // long as bytes keep coming. The limits are set low here to keep the test short.
  auto limited = [](UpdaterOptions& options) {
    options.check_timeout = std::chrono::milliseconds(300);
    options.download_low_speed = {1000, std::chrono::seconds(1)};
  };
  // A manifest host that takes the request and never answers.
  StalledHost silent("");
  auto check_stalled = check(*updater(true, {silent.url("/latest.json")}, limited));
  ASSERT_FALSE(check_stalled);
  EXPECT_TRUE(check_stalled.error_text().starts_with("Failed to check for updates: ")) << check_stalled.error_text();
  EXPECT_NE(check_stalled.error_text().find("timed out"), std::string::npos) << check_stalled.error_text();

  // A package host that sends the head and a few bytes of a large package, then nothing.
  StalledHost trickle("HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\nsome bytes");
  framework::UpdateDescriptor update;
  update.version = "1.0.4";
  update.url = trickle.url("/pkg.tar.gz");
  // Never compared with anything, because the package does not arrive; it only makes the
  // descriptor complete.
  update.signature = key_.package_signature("x", "1.0.4");
  auto download_stalled = download_and_install(*updater(true, {}, limited), update);
  ASSERT_FALSE(download_stalled);
  EXPECT_TRUE(download_stalled.error_text().starts_with("Failed to download the update: "))
      << download_stalled.error_text();
  EXPECT_NE(download_stalled.error_text().find("too slow"), std::string::npos) << download_stalled.error_text();
  EXPECT_FALSE(downloads_left());
}

TEST_F(UpdaterTest, DownloadsAnEarlierRunLeftUnfinishedAreRemoved) {
  const auto downloads = dir_.path() / "downloads";
  std::filesystem::create_directories(downloads);
  wexlor::testing::write_file(downloads / "update-0123456789abcdef.part", "half a package");
  wexlor::testing::write_file(downloads / "update-fedcba9876543210.part", "another");
  wexlor::testing::write_file(downloads / "notes.txt", "not ours");
  // Only the two files named update-….part are counted and removed. The directory may hold other
  // files, and those have to stay.
  EXPECT_EQ(updater()->remove_leftover_downloads(), 2u);
  EXPECT_EQ(wexlor::testing::names_in(downloads), (std::vector<std::string>{"notes.txt"}));
}

}  // namespace updater_test
