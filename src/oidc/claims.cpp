/*
 * Decides what a signed-in user may do from the token's claims: whether the e-mail domain is
 * admitted, which groups sit at a dotted path, and the strongest role they map to. The functions
 * share no state.
 */
#include "oidc/claims.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace tessaran::oidc {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

int rank(std::string_view role) {
  if (role == "admin") return 3;
  if (role == "editor") return 2;
  if (role == "viewer") return 1;
  return 0;
}

}  // namespace

bool domain_allowed(const std::optional<std::string>& email, std::optional<bool> email_verified,
                    const std::vector<std::string>& allowed_domains) {
  if (allowed_domains.empty()) return true;
  // Comparing the optional with false holds only for a present false, so a token with no
  // email_verified claim passes this check.
  if (!email || email_verified == false) return false;
  const std::size_t at = email->rfind('@');
  if (at == std::string::npos) return false;
  const std::string_view domain = std::string_view(*email).substr(at + 1);
  return std::any_of(allowed_domains.begin(), allowed_domains.end(), [&](const std::string& entry) {
    return equal_ignoring_ascii_case(util::trim_unicode_whitespace(entry), domain);
  });
}

std::vector<std::string> extract_groups(const boost::json::object& claims, std::string_view groups_claim) {
  const boost::json::object* current = &claims;
  const boost::json::value* found = nullptr;
  std::size_t start = 0;
  // The bound is <= so that the piece after the last dot is read: for "realm_access.roles", start
  // goes 0, then 13, then 19, past the size of 18.
  while (start <= groups_claim.size()) {
    std::size_t end = groups_claim.find('.', start);
    if (end == std::string_view::npos) end = groups_claim.size();
    const std::string_view piece = groups_claim.substr(start, end - start);
    start = end + 1;
    // Empty pieces, from a leading, trailing or doubled dot, are skipped, so an empty path reads
    // nothing and gives no groups.
    if (piece.empty()) continue;
    if (current == nullptr) return {};
    found = current->if_contains(piece);
    if (found == nullptr) return {};
    current = found->if_object();
  }
  if (found == nullptr) return {};
  if (const boost::json::string* s = found->if_string()) return {std::string(s->data(), s->size())};
  std::vector<std::string> groups;
  if (const boost::json::array* list = found->if_array()) {
    for (const auto& item : *list) {
      if (const boost::json::string* s = item.if_string()) groups.emplace_back(s->data(), s->size());
    }
  }
  return groups;
}

std::optional<std::string> resolve_role(const std::vector<std::string>& groups,
                                        const std::map<std::string, std::string>& role_map,
                                        const std::optional<std::string>& default_role) {
  const std::string* best = nullptr;
  for (const std::string& group : groups) {
    const auto it = role_map.find(group);
    if (it == role_map.end()) continue;
    // With >=, among mapped roles of equal rank the later group's role wins, and a lower rank
    // never displaces a higher one.
    if (best == nullptr || rank(it->second) >= rank(*best)) best = &it->second;
  }
  if (best == nullptr) return default_role;
  return *best;
}

}  // namespace tessaran::oidc
