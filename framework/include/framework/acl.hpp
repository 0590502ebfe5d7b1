#pragma once
// The access check every command call passes before it reaches a handler: permission manifests,
// capabilities that grant permissions to windows and origins, and the grant table resolved from
// them once at start-up.
//
// Thread affinity: an Authority is immutable once built and may be read from any thread.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace framework::acl {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

// A member is a permission of the same manifest ("allow-listen") or another manifest's set
// qualified with its name ("event:default").
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct Manifest {
  // The service name that qualifies its identifiers; empty for the application's own manifest,
  // whose identifiers capabilities name unqualified.
  std::string name;
  std::optional<PermissionSet> default_set;
  std::vector<Permission> permissions;  // ordered by identifier
  std::vector<PermissionSet> sets;      // further named sets
};

// A capability's reference to a permission or set: bare for the application's own manifest,
// "<manifest>:<identifier>" otherwise; with allow/deny lists it creates a command scope.
struct PermissionEntry {
  std::string identifier;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // window-label patterns
  std::vector<std::string> webviews;     // web-view-label patterns
  bool local = true;                     // covers the application's own pages
  std::vector<std::string> remote_urls;  // URL patterns of the remote pages covered
  std::vector<PermissionEntry> permissions;
};

// "<scheme>://*.<domain>" with an optional ":*" for any port; without it only the scheme's
// default port matches. Any path, query and fragment match. An address matches only when its
// host (letters, digits, hyphens and dots), port (digits) and user part parse strictly.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view text);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string domain_;
  bool any_port_ = false;
};

struct ExecutionContext {
  std::optional<UrlPattern> remote;  // none: the application's own pages
  bool is_local() const { return !remote; }
};

// One entry of the table: a capability's permission for one command in one execution context.
// The capability's name, labels and contexts are kept once by the authority that holds the grant
// (a thousand grants share four capabilities); a grant lives as long as that authority.
struct Grant {
  const std::string& capability;
  const ExecutionContext& context;
  const std::vector<std::string>& windows;
  const std::vector<std::string>& webviews;
  std::optional<std::size_t> scope_id;
};

struct CommandScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Who makes a call: a page served from the embedded assets (local) or a remote page at
// origin_url. Only the flag makes a caller local; a remote caller whose address is empty or does
// not parse strictly matches no remote pattern and so is granted nothing.
struct Caller {
  std::string window;
  std::string webview;
  std::string origin_url;
  bool local = false;
  bool is_local() const { return local; }

  static Caller local_page(std::string window, std::string webview) {
    return {std::move(window), std::move(webview), {}, true};
  }
  static Caller remote_page(std::string window, std::string webview, std::string origin_url) {
    return {std::move(window), std::move(webview), std::move(origin_url), false};
  }
};

std::string not_allowed_text(std::string_view command);  // "Command <name> not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command <name> not found"

class Authority {
 public:
  // Resolves the capabilities, in identifier order, against the manifests. Fails on a reference
  // to an unknown permission or set, or on a pattern that does not parse.
  static Result<Authority> build(std::vector<Manifest> manifests, std::vector<Capability> capabilities);

  // Moved, never copied: the grants refer to the capabilities and contexts this one holds, which
  // a move keeps where they are.
  Authority(Authority&&) = default;
  Authority& operator=(Authority&&) = default;
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;
  ~Authority() = default;

  // The grants that let caller run command (for their scopes), or the not-allowed rejection.
  Result<std::vector<const Grant*>> check(std::string_view command, const Caller& caller) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<Grant>, std::less<>>& denied() const { return denied_; }
  // Scope id n is scopes()[n - 1].
  const std::vector<CommandScope>& scopes() const { return scopes_; }
  std::size_t grant_count() const;

 private:
  Authority() = default;

  std::vector<Capability> capabilities_;   // in identifier order; not resized once built
  std::deque<ExecutionContext> contexts_;  // every capability's, in its order
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
  std::vector<CommandScope> scopes_;
};

}  // namespace framework::acl
