#pragma once
#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaran::oidc {

// Whether the user's e-mail domain may sign in: always with no allowed domains; otherwise the
// e-mail must be present, not marked unverified, and its part after the last "@" must equal an
// allowed entry (trimmed) ignoring ASCII case.
bool domain_allowed(const std::optional<std::string>& email, std::optional<bool> email_verified,
                    const std::vector<std::string>& allowed_domains);

// The groups at the dotted path `groups_claim` of the claims: a string gives itself, an array its
// strings in order; anything else, or a path that leads nowhere, gives none.
std::vector<std::string> extract_groups(const boost::json::object& claims, std::string_view groups_claim);

// The highest-ranked role (admin, editor, viewer) that a group maps to, by exact group name; with
// no mapped group, `default_role`.
std::optional<std::string> resolve_role(const std::vector<std::string>& groups,
                                        const std::map<std::string, std::string>& role_map,
                                        const std::optional<std::string>& default_role);

}  // namespace tessaran::oidc
