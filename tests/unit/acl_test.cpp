/*
 * Checks who may call which command, using the application's real permission manifests and
 * capabilities rather than small fixtures. The manifests are built from the own command names, the
 * capabilities are resolved against them into one authority, and the tests first count what came
 * out and then put single callers and commands to it. A helper adds the step after the check, the
 * lookup in the command table, so that a refusal and a missing handler can be told apart. The last
 * tests cover the parts the authority rests on: the address patterns of remote pages, and the
 * refusal to build from a reference that names no permission.
 */
#include "framework/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "config/capabilities.hpp"
#include "config/deployment.hpp"
#include "config/permissions.hpp"

namespace acl_test {

using framework::acl::Caller;

// The static is filled on the first call, not at program start, so it does not depend on the order
// in which other source files initialise their globals. The reference stays valid until the
// program ends.
const wexlor::config::CommandNames& own_names() {
  static const auto kNames = wexlor::commands::table::own_command_names();
  return kNames;
}

// Building resolves the whole configuration, so it is done once and shared. Tests get a const
// reference and cannot change what a later test sees.
const framework::acl::Authority& command_authority() {
  static const auto kAuthority = wexlor::config::build_command_authority(own_names()).value();
  return kAuthority;
}

// The position in kWorkspaceDomains carries the meaning here: entry 0 is taken as production and
// entry 1 as staging. Reordering that array would swap the roles in the tests below.
const std::string kProduction(wexlor::config::kWorkspaceDomains[0]);
const std::string kStaging(wexlor::config::kWorkspaceDomains[1]);
const std::string kDevHost(wexlor::config::kDevelopmentHost);

// The totals are exact, so adding or removing a permission or set in any manifest fails here until
// the number is changed with it.
TEST(CommandPermissions, ManifestsHoldEveryPermissionAndSet) {
  const auto manifests = wexlor::config::permission_manifests(own_names());
  std::size_t permissions = 0;
  std::size_t sets = 0;
  std::set<std::string> names;
  for (const auto& manifest : manifests) {
    // insert reports false in second when the name is already there, so two manifests with one
    // name fail here.
    EXPECT_TRUE(names.insert(manifest.name).second) << manifest.name;
    permissions += manifest.permissions.size();
    // The default set is an optional kept outside sets, so it is added by hand; left out, the
    // total would be too low.
    sets += manifest.sets.size() + (manifest.default_set ? 1 : 0);
    // The order by identifier also gives the front and back checks below their meaning: they are
    // the two ends of the sorted list.
    EXPECT_TRUE(std::is_sorted(manifest.permissions.begin(), manifest.permissions.end(),
                               [](const auto& a, const auto& b) { return a.identifier < b.identifier; }))
        << manifest.name;
  }
  EXPECT_EQ(manifests.size(), 22U);
  EXPECT_EQ(permissions, 554U);
  EXPECT_EQ(sets, 21U);

  // The application's own manifest comes first and has an empty name. Its permissions are
  // therefore referred to without a prefix, as in "allow-cancel-action", while others are written
  // like "window:allow-no-such".
  const auto& own = manifests.front();
  EXPECT_EQ(own.name, "");
  EXPECT_FALSE(own.default_set.has_value());
  EXPECT_EQ(own.permissions.size(), 94U);
  EXPECT_EQ(own.permissions.front().identifier, "allow-cancel-action");
  EXPECT_EQ(own.permissions.back().identifier, "deny-update-tray-menu");
  const auto request = std::find_if(own.permissions.begin(), own.permissions.end(), [](const auto& p) {
    return p.identifier == "allow-request-accessibility-permission";
  });
  // This must stop the test, since the next lines dereference the iterator.
  ASSERT_NE(request, own.permissions.end());
  // The identifier is written with hyphens and the command with underscores:
  // allow-request-accessibility-permission allows request_accessibility_permission and denies
  // nothing.
  EXPECT_EQ(request->allow, std::vector<std::string>{"request_accessibility_permission"});
  EXPECT_TRUE(request->deny.empty());
}

// Pins the resolved table by totals, by the grants of chosen commands and by the scopes attached
// to them. A change to a capability usually moves several of these numbers together.
TEST(CommandPermissions, CapabilitiesResolveToTheGrantTable) {
  const auto& authority = command_authority();
  EXPECT_EQ(authority.allowed().size(), 197U);
  EXPECT_EQ(authority.grant_count(), 1049U);
  EXPECT_TRUE(authority.denied().empty());

  std::size_t local_all_windows = 0;
  std::size_t local_main_only = 0;
  std::size_t remote = 0;
  for (const auto& [command, grants] : authority.allowed()) {
    for (const auto& grant : grants) {
      EXPECT_TRUE(grant.webviews.empty());
      // Remote grants are taken out first whatever their windows are. A remote grant that names
      // only main would otherwise be counted as a local one.
      if (!grant.context.is_local()) {
        ++remote;
      } else if (grant.windows == std::vector<std::string>{"main"}) {
        ++local_main_only;
      } else if (grant.windows.size() == 5) {
        ++local_all_windows;
      }
    }
  }
  // The three groups add up to the total above: 384 + 190 + 475 = 1049. A local grant with some
  // other set of windows would land in no group and leave the sum short, so the groups also show
  // that no such grant exists.
  EXPECT_EQ(local_all_windows, 384U);
  EXPECT_EQ(local_main_only, 190U);
  EXPECT_EQ(remote, 475U);

  // Nothing is merged: each entry that allows a command adds one grant per execution context.
  const std::map<std::string, std::size_t> multiplicity = {
      {"event.listen", 27},
      {"event.emit", 25},
      {"event.unlisten", 18},
      {"get_settings", 2},
      {"show_notification", 7},
      {"set_mcp_credentials", 9},
      {"request_notification_permission", 1},
      {"macos-permissions.request_camera_permission", 1},
      {"updater.check", 4},
      {"shell.open", 9},
      {"shell.spawn", 1},
  };
  for (const auto& [command, count] : multiplicity) {
    // Uses find and a stopping assertion so that a command without grants is reported by name
    // instead of being dereferenced.
    const auto it = authority.allowed().find(command);
    ASSERT_NE(it, authority.allowed().end()) << command;
    EXPECT_EQ(it->second.size(), count) << command;
  }
  // These commands have no entry at all, and the denied list is empty, so they are refused for
  // want of a grant and not by a deny rule.
  for (const char* never : {"os.hostname", "global-shortcut.register_all", "global-shortcut.unregister_all",
                            "shell.execute", "shell.kill", "notification.notify", "log.log", "window.set_title"}) {
    EXPECT_EQ(authority.allowed().count(never), 0U) << never;
  }

  // The sidecar grants carry the two scopes, in the order they were met.
  ASSERT_EQ(authority.scopes().size(), 2U);
  // Each inner list of string-and-value pairs becomes a JSON object. The comparison is of whole
  // vectors, so ffmpeg has to come before ffprobe.
  const std::vector<nlohmann::json> sidecars = {{{"name", "ffmpeg"}, {"sidecar", true}},
                                                {{"name", "ffprobe"}, {"sidecar", true}}};
  for (const auto& scope : authority.scopes()) {
    EXPECT_EQ(scope.allow, sidecars);
    EXPECT_TRUE(scope.deny.empty());
  }
  // Ids count from one, so id 1 is the first scope and must not be used directly as an index. The
  // two scopes have equal contents but stay separate, one for shell.spawn and one for
  // shell.stdin_write; shell.open has no id because it carries no scope.
  EXPECT_EQ(authority.allowed().at("shell.spawn").front().scope_id, std::optional<std::size_t>(1));
  EXPECT_EQ(authority.allowed().at("shell.stdin_write").front().scope_id, std::optional<std::size_t>(2));
  EXPECT_EQ(authority.allowed().at("shell.open").front().scope_id, std::nullopt);
}

// NotFound is a call that the authority lets through but for which the command table has no
// handler.
enum class Outcome { Allowed, Refused, NotFound };

// What a call meets: the check, then the dispatcher, which knows only the handled own names.
Outcome call(const std::string& command, const Caller& caller) {
  // The check runs before the lookup, so an unknown name without a grant is Refused, not NotFound:
  // get_setting ends here, while get_transcription_history passes the check and fails the lookup.
  const auto checked = command_authority().check(command, caller);
  if (!checked) {
    EXPECT_EQ(checked.error_text(), "Command " + command + " not allowed by ACL");
    return Outcome::Refused;
  }
  // A name with a dot is not one of the own commands, so its absence from the table says nothing.
  // os.platform therefore counts as Allowed as soon as the check passes.
  if (wexlor::commands::table::find(command) == nullptr && command.find('.') == std::string::npos) {
    return Outcome::NotFound;
  }
  return Outcome::Allowed;
}

// Runs a table of callers and commands through call(). The callers differ in window, in being
// local or remote, and in the details of their address.
TEST(CommandPermissions, ChecksEachCallerAndCommand) {
  const Caller dashboard = Caller::local_page("dashboard", "dashboard");
  const Caller onboarding = Caller::local_page("onboarding", "onboarding");
  const Caller pill = Caller::local_page("pill", "pill");
  const Caller toast = Caller::local_page("toast", "toast");
  const Caller main_local = Caller::local_page("main", "main");
  const Caller other_window = Caller::local_page("settings", "settings");
  // Gives the main window a remote page at the given address. The window is the same as for
  // main_local, so a different answer comes from the address: reset_app_data is allowed to the
  // local page and refused to the production one.
  const auto main_at = [](std::string url) { return Caller{"main", "main", std::move(url)}; };
  const Caller production = main_at("https://app." + kProduction + "/workspace?tab=1#top");
  const Caller production_deep = main_at("https://eu.app." + kProduction + "/");
  const Caller staging = main_at("https://app." + kStaging + "/");
  // From here the addresses are near misses: no label before the domain, another port, another
  // scheme, the domain followed by more labels, and the domain glued to other text without a dot.
  const Caller bare_production = main_at("https://" + kProduction + "/");
  const Caller production_port = main_at("https://app." + kProduction + ":8443/");
  const Caller production_http = main_at("http://app." + kProduction + "/");
  const Caller lookalike = main_at("https://app." + kProduction + ".example.net/");
  const Caller glued = main_at("https://evil" + kProduction + "/");
  const Caller dev_port = main_at("http://app." + kDevHost + ":5173/");
  const Caller dev_plain = main_at("http://app." + kDevHost + "/");
  const Caller dev_https = main_at("https://app." + kDevHost + "/");
  const Caller remote_in_dashboard = Caller::remote_page("dashboard", "dashboard", "https://app." + kProduction + "/");
  // A remote caller without an address is not a local one.
  const Caller remote_without_origin = Caller::remote_page("dashboard", "dashboard", "");

  // The leading dot makes the suffix match on a label boundary. If a workspace domain equals
  // kDevHost, "app." + kDevHost ends with "." + kDevHost and the https case below expects Allowed;
  // otherwise it expects Refused.
  const bool dev_host_is_workspace =
      std::any_of(wexlor::config::kWorkspaceDomains.begin(), wexlor::config::kWorkspaceDomains.end(),
                  [](std::string_view domain) { return ("app." + kDevHost).ends_with("." + std::string(domain)); });
  constexpr auto A = Outcome::Allowed;
  constexpr auto R = Outcome::Refused;
  constexpr auto N = Outcome::NotFound;
  struct Case {
    const char* who;
    Caller caller;
    std::string command;
    Outcome expected;
  };
  // Being local is not enough: the window named settings is refused even get_settings, because no
  // grant names it. In the same way show_notification is refused to the dashboard but allowed to a
  // local page in main.
  const std::vector<Case> cases = {
      {"dashboard", dashboard, "get_settings", A},
      {"dashboard", dashboard, "show_notification", R},
      {"onboarding", onboarding, "show_notification", R},
      {"pill", pill, "show_notification", R},
      {"toast", toast, "show_notification", R},
      {"dashboard", dashboard, "request_notification_permission", A},
      {"dashboard", dashboard, "get_transcription_history", N},
      {"onboarding", onboarding, "open_logs_folder", N},
      {"dashboard", dashboard, "get_setting", R},
      {"pill", pill, "reset_app_data", A},
      {"toast", toast, "set_mcp_credentials", A},
      {"dashboard", dashboard, "macos-permissions.check_microphone_permission", A},
      {"dashboard", dashboard, "os.platform", A},
      {"dashboard", dashboard, "os.hostname", R},
      {"dashboard", dashboard, "global-shortcut.register", A},
      {"dashboard", dashboard, "global-shortcut.register_all", R},
      {"dashboard", dashboard, "shell.open", A},
      {"dashboard", dashboard, "shell.kill", R},
      {"pill", pill, "shell.spawn", A},
      {"dashboard", dashboard, "notification.notify", R},
      {"dashboard", dashboard, "updater.download_and_install", A},
      {"own page in main", main_local, "show_notification", A},
      {"own page in main", main_local, "reset_app_data", A},
      {"another window", other_window, "get_settings", R},
      {"another window", other_window, "event.listen", R},
      {"production", production, "set_mcp_credentials", A},
      {"production", production, "show_notification", A},
      {"production", production, "get_settings", R},
      {"production", production, "save_settings", R},
      {"production", production, "reset_app_data", R},
      {"production", production, "event.listen", A},
      {"production", production, "event.emit_to", A},
      {"production", production, "shell.open", A},
      {"production", production, "window.show", R},
      {"production", production, "store.get", R},
      {"production", production, "app.version", A},
      {"two labels deep", production_deep, "set_mcp_credentials", A},
      {"staging", staging, "set_mcp_credentials", A},
      {"staging", staging, "get_auth_tokens", R},
      {"bare production domain", bare_production, "set_mcp_credentials", R},
      {"bare production domain", bare_production, "event.listen", R},
      {"production on port 8443", production_port, "set_mcp_credentials", R},
      {"production over http", production_http, "show_notification", R},
      {"look-alike host", lookalike, "set_mcp_credentials", R},
      {"domain without a dot", glued, "set_mcp_credentials", R},
      {"dev host on a port", dev_port, "set_mcp_credentials", A},
      {"dev host without port", dev_plain, "show_notification", A},
      // Over https the development host is only a workspace page when the build's workspace
      // domains include it (the development preset's staging domain is the development host).
      {"dev host over https", dev_https, "set_mcp_credentials", dev_host_is_workspace ? A : R},
      {"remote page in dashboard", remote_in_dashboard, "set_mcp_credentials", R},
      {"remote page in dashboard", remote_in_dashboard, "get_settings", R},
      {"remote page without origin", remote_without_origin, "get_settings", R},
      {"remote page without origin", remote_without_origin, "show_notification", R},
  };
  for (const auto& c : cases) {
    // Several rows share the same caller text, so the trace joins it with the command to identify
    // the failing row.
    SCOPED_TRACE(std::string(c.who) + " calls " + c.command);
    EXPECT_EQ(call(c.command, c.caller), c.expected);
  }
}

// A staging address matches two capabilities, and the check has to return the grants of both
// instead of stopping at the first.
TEST(CommandPermissions, StagingPagesMeetGrantsOfBothWorkspaceCapabilities) {
  const auto grants =
      command_authority().check("set_mcp_credentials", {"main", "main", "https://app." + kStaging + "/"});
  ASSERT_TRUE(grants.ok());
  // A multiset keeps repeats, so a capability that contributed two matching grants would give a
  // count of 2 and fail. A plain set would hide it.
  std::multiset<std::string> capabilities;
  for (const auto* grant : *grants) capabilities.insert(grant->capability);
  EXPECT_EQ(capabilities.count("workspace-web"), 1U);
  EXPECT_EQ(capabilities.count("workspace-web-dev"), 1U);
}

TEST(UrlPattern, ParsesOnlyWildcardSubdomainPatterns) {
  for (const char* good : {"https://*.example.com", "http://*.dev.localhost:*"}) {
    EXPECT_TRUE(framework::acl::UrlPattern::parse(good).ok()) << good;
  }
  // In order, these lack the wildcard, lack the scheme, have no domain after the wildcard, carry a
  // path, and name a fixed port.
  for (const char* bad : {"https://example.com", "*.example.com", "https://*.", "https://*.example.com/path",
                          "https://*.example.com:8080"}) {
    EXPECT_FALSE(framework::acl::UrlPattern::parse(bad).ok()) << bad;
  }
  const auto pattern = framework::acl::UrlPattern::parse("https://*.example.com").value();
  // Scheme and host are compared without regard to case, and 443 is the default port of https, so
  // writing it out changes nothing.
  EXPECT_TRUE(pattern.matches("HTTPS://App.Example.COM/x"));
  EXPECT_TRUE(pattern.matches("https://app.example.com:443/"));
  EXPECT_FALSE(pattern.matches("not a url"));
}

// Addresses a lenient parser would repair or read differently from a browser match nothing.
TEST(UrlPattern, MatchesOnlyAddressesThatParseStrictly) {
  const auto pattern = framework::acl::UrlPattern::parse("https://*.example.com").value();
  const auto any_port = framework::acl::UrlPattern::parse("http://*.dev.localhost:*").value();
  struct Case {
    // A reference member, so both patterns have to be declared before the table and outlive it.
    const framework::acl::UrlPattern& pattern;
    std::string url;
    bool matches;
  };
  const std::vector<Case> cases = {
      {pattern, "https://a.example.com", true},
      {pattern, "https://a.example.com:443/x?y#z", true},
      {pattern, "https://a-b.c.example.com/", true},
      {pattern, "https://user:pw@a.example.com/", true},
      {pattern, "https://a.example.com:443:1/", false},
      {pattern, "https://a.example.com::443/", false},
      {pattern, "https://a.example.com:/", false},
      {pattern, "https://a.example.com:99999/", false},
      {pattern, "https://a.example.com:4 43/", false},
      {pattern, "https://a.example.com:8443/", false},
      {pattern, "https://user@evil.net@a.example.com/", false},
      {pattern, "https://a.example.com@evil.net/", false},
      {pattern, "https://a%2eexample.com/", false},
      {pattern, "https://a.example%2ecom/", false},
      {pattern, "https://a..example.com/", false},
      {pattern, "https://.example.com/", false},
      {pattern, "https://a.example.com./", false},
      {pattern, "https://a_b.example.com/", false},
      {pattern, "https://[::1]/", false},
      {pattern, "https:a.example.com/", false},
      {pattern, "", false},
      {any_port, "http://app.dev.localhost:5173/", true},
      {any_port, "http://app.dev.localhost:5173:1/", false},
      {any_port, "http://app.dev.localhost:65536/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pattern.matches(c.url), c.matches) << c.url;
}

// A misspelt reference must stop the build, since dropping it silently would leave a capability
// with fewer grants than it lists.
TEST(CommandPermissions, RefusesReferencesToUnknownPermissions) {
  auto manifests = wexlor::config::permission_manifests(own_names());
  // One own permission that does not exist, one unknown name behind the window prefix, and one
  // unknown prefix.
  for (const char* reference : {"allow-no-such-command", "window:allow-no-such", "nosuch:default"}) {
    framework::acl::Capability broken{"broken", {"main"}, {}, true, {}, {{reference, std::nullopt, std::nullopt}}};
    const auto built = framework::acl::Authority::build(manifests, {broken});
    ASSERT_FALSE(built.ok()) << reference;
    // The message has to contain the reference as written, so that the faulty entry can be found
    // in the configuration.
    EXPECT_NE(built.error_text().find(reference), std::string::npos) << built.error_text();
  }
}

}  // namespace acl_test
