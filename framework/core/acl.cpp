/*
 * Decides whether a page may run a command. Authority::build expands the permission entries of
 * each capability through Resolver and files the resulting grants in two tables keyed by command,
 * one for allowed and one for denied commands. Authority::check then looks a command up for a
 * given caller, and a matching denial outweighs whatever is allowed. Remote callers are tied to a
 * grant by UrlPattern, which reads the page address with the strict parser in this namespace. The
 * tables are filled during build; check and grant_count only read them.
 */
#include "framework/acl.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <boost/url/parse.hpp>

namespace framework::acl {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7F become where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The comparison is exact, so the scheme must already be lower case; UrlPattern stores it that
// way.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return {};
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a page address the check relies on.
struct StrictAuthority {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // digits; empty when the address names none
};

// Reads the scheme, host and port strictly, refusing what a lenient parser would repair or read
// one way while a browser reads it another: a port followed by more text ("host:443:1"), a user
// part with a second "@", percent-escapes or other characters in the host name, empty labels, an
// empty or oversized port. The address must also parse as a whole.
std::optional<StrictAuthority> parse_strictly(std::string_view url) {
  // A nullopt from here or from a later check ends as "no match" in UrlPattern::matches, so an
  // address that cannot be read strictly gains nothing.
  if (!boost::urls::parse_uri(url)) return std::nullopt;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0 || !is_alpha(url[0])) return std::nullopt;
  StrictAuthority out;
  for (const char c : url.substr(0, scheme_end)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  out.scheme = lower(url.substr(0, scheme_end));

  std::string_view authority = url.substr(scheme_end + 3);
  // Cut at the path, query or fragment before looking for "@" and ":", so that those characters
  // further on cannot pass for a user part or port: "host:443/x@y" leaves "host:443". With none of
  // the three present, npos keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    for (const char c : userinfo) {
      const bool allowed =
          is_alpha(c) || is_digit(c) || std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos;
      if (!allowed) return std::nullopt;
    }
    // Only the text after the first "@" is left, so another "@" found in it is the second one.
    authority.remove_prefix(at + 1);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
  }

  std::string_view host = authority;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    // At most five characters, and digits only by the loop below, so std::stoul can neither throw
    // nor overflow. 65535 passes and 65536 is refused.
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (const char c : port) {
      if (!is_digit(c)) return std::nullopt;
    }
    if (std::stoul(std::string(port)) > 65535) return std::nullopt;
    // Kept as written, leading zeros included; UrlPattern::matches compares ports as numbers for
    // that reason.
    out.port = std::string(port);
  }
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  // An underscore is refused here too, although the general URI grammar admits it in a host.
  for (const char c : host) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return std::nullopt;
  }
  out.host = lower(host);
  return out;
}

// Command names gathered for one permission entry. Nested sets append to the same lists, so a
// command reached by two routes is listed twice.
struct Expanded {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Turns permission identifiers into command names. It holds the manifests by reference, so the
// vector must outlive the resolver and stay unchanged while it is in use.
class Resolver {
 public:
  explicit Resolver(const std::vector<Manifest>& manifests) : manifests_(manifests) {}

  // Expands a capability's entry, or a set member seen from manifest `within`.
  Result<void> expand(std::string_view reference, const Manifest* within, Expanded& out, int depth = 0) {
    // Sets can name one another, even in a circle, and this limit ends such a recursion. A
    // capability's entry is depth 0, so members down to depth 8 are expanded and depth 9 is an
    // error.
    if (depth > 8) return err("permission sets nest too deeply at " + std::string(reference));
    const Manifest* manifest = within;
    std::string_view identifier = reference;
    // A colon names the manifest outright: "store:default" means "default" in the manifest
    // "store". Without one, a set member belongs to the manifest of its set, and a capability's
    // entry to the application's own manifest.
    if (const auto colon = reference.find(':'); colon != std::string_view::npos) {
      manifest = find_manifest(reference.substr(0, colon));
      identifier = reference.substr(colon + 1);
    } else if (!manifest) {
      manifest = find_manifest("");
    }
    if (!manifest) return err("unknown permission manifest in " + std::string(reference));

    const PermissionSet* set = nullptr;
    if (manifest->default_set && identifier == "default") set = &*manifest->default_set;
    // The loop does not stop at a hit, so the last set with this identifier wins, even over the
    // default set.
    for (const auto& candidate : manifest->sets) {
      if (candidate.identifier == identifier) set = &candidate;
    }
    // A set hides a permission of the same name, since permissions are searched only when no set
    // matched.
    if (set) {
      for (const auto& member : set->members) {
        auto expanded = expand(member, manifest, out, depth + 1);
        if (!expanded) return expanded;
      }
      return ok();
    }
    for (const auto& permission : manifest->permissions) {
      if (permission.identifier != identifier) continue;
      out.allow.insert(out.allow.end(), permission.allow.begin(), permission.allow.end());
      out.deny.insert(out.deny.end(), permission.deny.begin(), permission.deny.end());
      return ok();
    }
    return err("unknown permission " + std::string(reference));
  }

 private:
  // The application's own manifest is the one with the empty name.
  const Manifest* find_manifest(std::string_view name) const {
    for (const auto& manifest : manifests_) {
      if (manifest.name == name) return &manifest;
    }
    return nullptr;
  }

  const std::vector<Manifest>& manifests_;
};

// One of the two lists is enough, and labels are compared whole. A grant that names neither
// windows nor webviews matches nobody.
bool window_matches(const Grant& grant, const Caller& caller) {
  const auto has = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::find(patterns.begin(), patterns.end(), label) != patterns.end();
  };
  return has(grant.windows, caller.window) || has(grant.webviews, caller.webview);
}

// Local and remote never mix: a local caller needs a local context, and a remote one needs a
// context whose pattern accepts its address.
bool context_matches(const Grant& grant, const Caller& caller) {
  if (caller.is_local()) return grant.context.is_local();
  return grant.context.remote && grant.context.remote->matches(caller.origin_url);
}

// The pointers lead into the table, so they hold only as long as the table is left unchanged. The
// transparent comparator lets find take the string_view directly.
std::vector<const Grant*> matching(const std::map<std::string, std::vector<Grant>, std::less<>>& table,
                                   std::string_view command, const Caller& caller) {
  std::vector<const Grant*> grants;
  const auto it = table.find(command);
  if (it == table.end()) return grants;
  for (const auto& grant : it->second) {
    if (context_matches(grant, caller) && window_matches(grant, caller)) grants.push_back(&grant);
  }
  return grants;
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  const auto bad = [&] { return err("invalid URL pattern: " + std::string(text)); };
  const auto scheme_end = text.find("://*.");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return bad();
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  pattern.scheme_ = lower(text.substr(0, scheme_end));
  auto rest = text.substr(scheme_end + 5);
  // The port wildcard has to go before the check below, which refuses a colon or star that
  // remains. A fixed port such as ":8080" is therefore an error.
  if (rest.ends_with(":*")) {
    pattern.any_port_ = true;
    rest.remove_suffix(2);
  }
  if (rest.empty() || rest.find_first_of(":/?#*@") != std::string_view::npos) return bad();
  pattern.domain_ = lower(rest);
  return pattern;
}

bool UrlPattern::matches(std::string_view url) const {
  const auto parsed = parse_strictly(url);
  if (!parsed || parsed->scheme != scheme_) return false;
  // The leading dot keeps the match on a label boundary. With the domain "example.com",
  // "app.example.com" matches, while "badexample.com" and "example.com" itself do not.
  const std::string suffix = "." + domain_;
  if (parsed->host.size() <= suffix.size() || !parsed->host.ends_with(suffix)) return false;
  if (any_port_ || parsed->port.empty()) return true;
  // "0443" is the default port too, as a browser reads it.
  return std::stoul(parsed->port) == std::stoul(std::string(default_port(scheme_)));
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

Result<Authority> Authority::build(std::vector<Manifest> manifests, std::vector<Capability> capabilities) {
  Authority authority;
  // Sorted before the loop, so the grants of a command are appended in the order of the capability
  // identifiers and not in the order of the input.
  std::sort(capabilities.begin(), capabilities.end(),
            [](const Capability& a, const Capability& b) { return a.identifier < b.identifier; });
  authority.capabilities_ = std::move(capabilities);
  // The manifests serve only this resolution: the grants refer to the capabilities, never to them.
  Resolver resolver(manifests);

  for (const auto& capability : authority.capabilities_) {
    // Pointers to earlier contexts are kept while emplace_back adds more, so contexts_ must be a
    // container whose elements stay in place when it grows.
    std::vector<const ExecutionContext*> contexts;
    if (capability.local) contexts.push_back(&authority.contexts_.emplace_back());
    for (const auto& url : capability.remote_urls) {
      auto pattern = UrlPattern::parse(url);
      if (!pattern) return pattern.error();
      contexts.push_back(&authority.contexts_.emplace_back(ExecutionContext{std::move(pattern.value())}));
    }
    for (const auto& entry : capability.permissions) {
      Expanded expanded;
      auto result = resolver.expand(entry.identifier, nullptr, expanded);
      if (!result) return Error(result.error_text() + " (capability " + capability.identifier + ")");
      std::optional<std::size_t> scope_id;
      if (entry.scope_allow || entry.scope_deny) {
        authority.scopes_.push_back({entry.scope_allow.value_or(std::vector<nlohmann::json>{}),
                                     entry.scope_deny.value_or(std::vector<nlohmann::json>{})});
        // The size is taken after the push, so ids start at 1 and scope n sits at index n - 1. An
        // entry with neither scope list keeps an empty id.
        scope_id = authority.scopes_.size();
      }
      const auto add = [&](std::map<std::string, std::vector<Grant>, std::less<>>& table,
                           const std::vector<std::string>& commands) {
        for (const auto& command : commands) {
          auto& grants = table[command];
          // One grant for each pair of command and context: a local capability with two remote
          // URLs adds three grants per command.
          for (const auto* context : contexts) {
            grants.push_back({capability.identifier, *context, capability.windows, capability.webviews, scope_id});
          }
        }
      };
      add(authority.allowed_, expanded.allow);
      add(authority.denied_, expanded.deny);
    }
  }
  // The table stays as built for the program's life: no room kept for growth.
  for (auto* table : {&authority.allowed_, &authority.denied_}) {
    for (auto& [command, grants] : *table) grants.shrink_to_fit();
  }
  return authority;
}

// A denial has to match the caller's context and window just as a grant does, so denying a command
// to one window leaves the others alone. On success the list is never empty, and its pointers must
// not outlive this Authority.
Result<std::vector<const Grant*>> Authority::check(std::string_view command, const Caller& caller) const {
  if (!matching(denied_, command, caller).empty()) return err(not_allowed_text(command));
  auto grants = matching(allowed_, command, caller);
  if (grants.empty()) return err(not_allowed_text(command));
  return grants;
}

// Counts grants from the allowed table alone, one per command and context; denials are left out.
std::size_t Authority::grant_count() const {
  std::size_t count = 0;
  for (const auto& [command, grants] : allowed_) count += grants.size();
  return count;
}

}  // namespace framework::acl
