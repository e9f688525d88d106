#pragma once
// The route table: path patterns with "{name}" (one segment) and "{*name}"
// (the non-empty rest, slashes included), accepted methods per route, HEAD on
// every GET route, a request-body limit per route (1 MiB unless the route
// sets its own), 404 for an unknown path and 405 for a method the path does
// not accept, both with an empty body.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/http_message.hpp"

namespace corvanta::router {

inline constexpr std::size_t kDefaultBodyLimit = 1u << 20;
inline constexpr std::size_t kUploadBodyLimit = 16842752;  // 16 MiB + 64 KiB

// Path parameters of the matched route, percent-decoded.
struct PathParams {
  std::map<std::string, std::string> values;
  const std::string* get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
  }
};

// The body limit of the matched route; reading past it fails with TooLarge.
struct BodyLimit {
  std::size_t bytes = kDefaultBodyLimit;
};

// Methods a route accepts; an empty list means every method.
struct Methods {
  std::vector<std::string> names;
  static Methods any() { return {}; }
  bool accepts(std::string_view method) const;
};
Methods get();
Methods post();
Methods get_post();

class RouteTable {
 public:
  void add(std::string pattern, Methods methods, mux::Handler handler,
           std::optional<std::size_t> body_limit = std::nullopt);
  // Takes over every route of `other`.
  void merge(RouteTable other);

  struct Match {
    std::size_t route = 0;
    PathParams params;
  };
  // The first route whose pattern matches the raw path.
  std::optional<Match> match(std::string_view path) const;

  // Dispatches to the matching route, or answers 404 or 405.
  boost::asio::awaitable<mux::Response> dispatch(mux::Request req) const;
  std::size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;
    Methods methods;
    mux::Handler handler;
    std::size_t body_limit = kDefaultBodyLimit;
  };
  std::vector<Route> routes_;
};

// 404 and 405 as the router sends them.
mux::Response empty_response(unsigned status);

}  // namespace corvanta::router
