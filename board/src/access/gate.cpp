#include "access/gate.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "access/tokens.h"
#include "reception/address.h"

namespace venkoip::board {

namespace {

// Enough for every user of a board, small enough to be no memory to speak of.
constexpr std::size_t kVerifiedLimit = 1024;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The name of a Host header without its port; an IPv6 literal keeps its brackets.
std::string_view WithoutPort(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(0, end + 1);
  }
  std::size_t colon = host.find(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

bool IsAddress(std::string_view name) {
  if (name.starts_with('[') && name.ends_with(']')) {
    name = name.substr(1, name.size() - 2);
    return name.find(':') != std::string_view::npos && parse_ip(name).has_value();
  }
  return name.find(':') == std::string_view::npos && parse_ip(name).has_value();
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

// The cost of a bcrypt hash ("$2b$12$..." is 12), or 0 when it is no bcrypt hash.
int BcryptCost(std::string_view hash) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return 0;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return 0;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  return cost >= 4 && cost <= 31 ? cost : 0;
}

bool Crypt(const std::string& password, const std::string& hash) {
  crypt_data data{};
  const char* result = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  return result != nullptr && std::string_view(result).size() == hash.size() &&
         CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
}

}  // namespace

bool HostAllowed(std::string_view host, const std::vector<std::string>& names) {
  std::string_view name = WithoutPort(host);
  if (name.empty()) return false;
  if (EqualFold(name, "localhost") || IsAddress(name)) return true;
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& allowed) { return EqualFold(name, allowed); });
}

Gate::Gate(std::optional<WebConfig> config, std::vector<std::string> hosts, TokenLookup tokens)
    : config_(std::move(config)), hosts_(std::move(hosts)), tokens_(std::move(tokens)) {
  if (!config_) return;
  // An unknown user's refusal costs what a known user's costs: the decoy has the cost of
  // the dearest hash of the configuration (10, that of the usual tools, when none says), so
  // that the time of a refusal does not tell which names exist.
  int cost = 0;
  for (const auto& [name, hash] : config_->users) cost = std::max(cost, BcryptCost(hash));
  if (cost == 0) cost = 10;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting)) {
    throw std::runtime_error("libcrypt cannot make a bcrypt setting");
  }
  crypt_data data{};
  const char* decoy = crypt_rn("decoy", setting, &data, sizeof data);
  if (!decoy || decoy[0] == '*') throw std::runtime_error("libcrypt cannot hash with bcrypt");
  decoy_hash_ = decoy;
}

bool Gate::HostAllowed(std::string_view host) const { return board::HostAllowed(host, hosts_); }

GateVerdict Gate::Check(std::string_view authorization, const IpAddress& peer) {
  return Verdict(authorization, &peer);
}

std::optional<Caller> Gate::Authenticate(std::string_view authorization) {
  return Verdict(authorization, nullptr).caller;
}

GateVerdict Gate::Verdict(std::string_view authorization, const IpAddress* peer) {
  GateVerdict verdict;
  verdict.presented = !authorization.empty();
  // A board without a web configuration lets in every caller that presents nothing; a
  // credential that is presented is checked all the same, so that a wrong or removed token
  // fails on every board, not only once the script moves to one that asks for it.
  if (!config_ && authorization.empty()) {
    verdict.caller = Caller{"", Role::kAdmin};
    return verdict;
  }
  std::size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return verdict;
  std::string_view scheme = authorization.substr(0, space);
  std::string_view value = authorization.substr(space + 1);
  while (value.starts_with(' ')) value.remove_prefix(1);
  // Without a web configuration there are no users, so no password is right.
  if (EqualFold(scheme, "Basic")) {
    if (config_) verdict.caller = Basic(value, peer, verdict);
  } else if (EqualFold(scheme, "Bearer") && !value.empty()) {
    verdict.caller = tokens_(TokenHash(value));
  }
  return verdict;
}

std::optional<Caller> Gate::Basic(std::string_view encoded, const IpAddress* peer,
                                  GateVerdict& verdict) {
  std::optional<std::string> pair = Base64Decode(encoded);
  if (!pair) return std::nullopt;
  std::size_t colon = pair->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string name = pair->substr(0, colon);
  const std::string password = pair->substr(colon + 1);
  auto user = config_->users.find(name);
  const std::string key = TokenHash(*pair);
  if (user != config_->users.end()) {
    std::lock_guard<std::mutex> guard(verified_mutex_);
    if (verified_.contains(key)) return Caller{name, Role::kAdmin};
  }
  // Every other pair costs a check: within this address's budget of failures, and in one
  // of the few slots. An unknown name is checked against the decoy, so that it costs what a
  // known one costs.
  // The budget is read while a slot is held, so that at most kSlots checks of an address
  // can pass it at once.
  PasswordBudget::Slot slot(budget_);
  if (!slot.Held()) {
    verdict.status = 503;
    verdict.retry_after = 1;
    return std::nullopt;
  }
  if (peer != nullptr) {
    if (const int wait = budget_.RetryAfter(*peer, PasswordBudget::Clock::now())) {
      verdict.status = 429;
      verdict.retry_after = wait;
      return std::nullopt;
    }
  }
  const bool known = user != config_->users.end();
  const bool right = Crypt(password, known ? user->second : decoy_hash_) && known;
  if (!right) {
    if (peer != nullptr) budget_.Failed(*peer, PasswordBudget::Clock::now());
    return std::nullopt;
  }
  std::lock_guard<std::mutex> guard(verified_mutex_);
  if (verified_.size() >= kVerifiedLimit) verified_.clear();
  verified_.insert(key);
  return Caller{name, Role::kAdmin};
}

}  // namespace venkoip::board
