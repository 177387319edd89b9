// The servers the client knows: those configured, in the order given, then those the
// cluster announces in its INFO. The first connection tries them in that order; a
// reconnect shuffles them.
//
// Design: owned by the connection core and used on its strand only. Each announcement
// replaces the announced servers (a cluster's INFO lists all of its servers, not changes),
// so the list follows the cluster and never only grows; it holds at most kMaxKnownServers,
// the configured ones always. A server already known, by its name or by an address its
// name resolved to, is not added again, so a reconnect never spends a try on an alias.
// Every announcement costs time linear in its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nats/address.hpp"

namespace qmt::nats {

// A real cluster has tens of servers; an announcement past this is cut short.
inline constexpr std::size_t kMaxKnownServers = 64;

struct KnownServer {
  ServerAddress address;
  std::string tls_host;  // the name a certificate must carry
  bool lame_duck = false;
  // endpoint_key() of each address the name resolved to, once it has been looked up.
  std::vector<std::string> resolved = {};
};

// "address:port" with the address in its canonical text ("::1", "127.0.0.1"), for telling
// servers apart whatever name they were reached by.
std::string endpoint_key(const std::string& address, std::uint16_t port);

class ServerList {
 public:
  explicit ServerList(std::vector<ServerAddress> configured);

  std::size_t size() const { return servers_.size(); }
  KnownServer& operator[](std::size_t index) { return servers_[index]; }
  const KnownServer& operator[](std::size_t index) const { return servers_[index]; }

  // The cluster's servers ("host:port") as the server at `origin` (the one in use)
  // announced them: they replace the announced servers, in their order, each taking the
  // credentials of `origin`. `origin` stays. Returns the index of `origin` afterwards.
  std::size_t announce(const std::vector<std::string>& urls, std::size_t origin);

  // The endpoint_key()s of the addresses the name of server `index` resolved to.
  void set_resolved(std::size_t index, std::vector<std::string> keys);

  // Every server once for a pass of a reconnect: the others in random order, servers in
  // lame duck mode after them, `lost` last. Random, so that the clients of a fleet that
  // lose the same server spread over the others instead of all taking the first one.
  std::vector<std::size_t> reconnect_order(std::size_t lost, std::minstd_rand& random) const;

 private:
  std::vector<KnownServer> servers_;
  std::size_t configured_ = 0;
};

}  // namespace qmt::nats
