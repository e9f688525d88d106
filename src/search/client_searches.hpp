#pragma once
// At most a few searches at once per client, so that one viewer or local peer
// cannot keep every indexer request of the server busy. A search holds its
// place from its start to its answer. Clients are told apart by address; an
// IPv6 /64 counts as one client.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net_guard/address.hpp"

namespace corvanta::search {

inline constexpr std::size_t kSearchesPerClient = 4;

class ClientSearches {
  struct State {
    std::size_t per_client = kSearchesPerClient;
    std::mutex mu;
    std::map<std::string, std::size_t> running;
  };

 public:
  // A held place; given back when dropped.
  class Place {
   public:
    Place(std::shared_ptr<State> state, std::string client)
        : state_(std::move(state)), client_(std::move(client)) {}
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    std::shared_ptr<State> state_;
    std::string client_;
  };

  explicit ClientSearches(std::size_t per_client = kSearchesPerClient);
  // A place for one more search of this client, or none when it runs its
  // share already.
  std::optional<Place> enter(const net_guard::address& client);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvanta::search
