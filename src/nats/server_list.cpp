/*
 * Keeps the list of servers a client may connect to: the configured ones first, in their given
 * order, then those a cluster announces. Servers are told apart by name_key(), which normalises
 * address literals and the case of host names, and by the endpoint keys their names resolved to,
 * which set_resolved() stores. announce() rebuilds the whole list from one announcement and
 * returns where the server in use now sits. reconnect_order() turns the list into one pass of
 * tries.
 */
#include "nats/server_list.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"

namespace qmt::nats {
namespace {

// How a server is known by the name it was given: an address literal in its canonical
// text, a host name without regard to case.
std::string name_key(const ServerAddress& address) {
  // A literal goes through endpoint_key() so that it compares equal to a resolved address: "::1"
  // with port 4222 becomes "[::1]:4222".
  std::error_code error;
  const auto literal = asio::ip::make_address(address.host, error);
  if (!error) return endpoint_key(literal.to_string(), address.port);
  // A host name only has its case folded, so "Host-A" and "host-a" on one port share a key.
  std::string key = address.host;
  for (char& c : key) c = ascii::to_lower(c);
  return key + ":" + std::to_string(address.port);
}

}  // namespace

std::string endpoint_key(const std::string& address, std::uint16_t port) {
  // Any colon marks an IPv6 literal, which is bracketed so that its port stays separable.
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

ServerList::ServerList(std::vector<ServerAddress> configured) : configured_(configured.size()) {
  servers_.reserve(configured.size());
  for (auto& address : configured) {
    // The certificate name is copied before the address is moved away; a configured server is
    // verified against its own host.
    std::string tls_host = address.host;
    servers_.push_back(KnownServer{std::move(address), std::move(tls_host)});
  }
}

std::size_t ServerList::announce(const std::vector<std::string>& urls, std::size_t origin) {
  std::unordered_set<std::string> known;
  // Both the name and every address it resolved to count as known, so an announced alias of a
  // known server is skipped.
  const auto remember = [&known](const KnownServer& server) {
    known.insert(name_key(server.address));
    known.insert(server.resolved.begin(), server.resolved.end());
  };
  std::vector<KnownServer> next;
  next.reserve(std::min(kMaxKnownServers, configured_ + 1 + urls.size()));
  // Configured servers keep their places, so indices below configured_ never change.
  for (std::size_t i = 0; i < configured_; ++i) {
    remember(servers_[i]);
    next.push_back(std::move(servers_[i]));
  }
  std::size_t origin_now = origin;
  // An announced origin moves to just after the configured ones; it is kept even when the new list
  // no longer names it.
  if (origin >= configured_) {
    remember(servers_[origin]);
    origin_now = next.size();
    next.push_back(std::move(servers_[origin]));
  }
  // Servers announced before keep what the client learnt of them.
  std::unordered_map<std::string, std::size_t> announced_before;
  // Announced servers missing from this announcement are left out of next, so they are dropped.
  for (std::size_t i = configured_; i < servers_.size(); ++i) {
    if (i != origin) announced_before.emplace(name_key(servers_[i].address), i);
  }

  // Copied before the loop, because pushes into next may reallocate it.
  const ServerAddress credentials = next[origin_now].address;
  const std::string origin_tls_host = next[origin_now].tls_host;
  for (const auto& url : urls) {
    // With kMaxKnownServers configured servers, nothing announced is added at all.
    if (next.size() >= kMaxKnownServers) break;
    auto parsed = parse_server(url);
    if (!parsed) continue;
    ServerAddress address = std::move(parsed).value();
    const std::string key = name_key(address);
    // A repeated URL, or one matching a configured, origin or resolved key, is skipped here.
    if (!known.insert(key).second) continue;
    // Reuse keeps the server's lame_duck flag, resolved keys and certificate name; erasing it
    // keeps it from being moved twice.
    if (const auto found = announced_before.find(key); found != announced_before.end()) {
      remember(servers_[found->second]);
      next.push_back(std::move(servers_[found->second]));
      announced_before.erase(found);
      continue;
    }
    // An announced address literal needs the certificate name of the server that
    // announced it.
    std::string tls_host = is_address_literal(address.host) ? origin_tls_host : address.host;
    address.user = credentials.user;
    address.password = credentials.password;
    address.has_user_info = credentials.has_user_info;
    address.has_password = credentials.has_password;
    next.push_back(KnownServer{std::move(address), std::move(tls_host)});
  }
  servers_ = std::move(next);
  return origin_now;
}

void ServerList::set_resolved(std::size_t index, std::vector<std::string> keys) {
  servers_[index].resolved = std::move(keys);
}

std::vector<std::size_t> ServerList::reconnect_order(std::size_t lost,
                                                     std::minstd_rand& random) const {
  std::vector<std::size_t> fresh;
  std::vector<std::size_t> lame;
  for (std::size_t index = 0; index < servers_.size(); ++index) {
    // The two groups are shuffled apart, so lame duck servers always come after every other
    // server.
    if (index != lost) (servers_[index].lame_duck ? lame : fresh).push_back(index);
  }
  std::shuffle(fresh.begin(), fresh.end(), random);
  std::shuffle(lame.begin(), lame.end(), random);
  fresh.insert(fresh.end(), lame.begin(), lame.end());
  fresh.push_back(lost);
  return fresh;
}

}  // namespace qmt::nats
