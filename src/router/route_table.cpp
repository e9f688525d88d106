/*
 * Picks a route for a request path, runs its handler and turns failures into bare status answers.
 * Patterns are cut into segments when added; dispatch matches the raw path against them, checks
 * the method, attaches the path parameters and body limit to the request, and wraps a body still
 * to be read so that the limit holds while the handler reads. Matching ignores the method, so a
 * path answering both GET and POST needs one route naming both. Routes are searched in the order
 * they were added, literal ones ahead of patterns.
 */
#include "router/route_table.hpp"

#include <cstdio>
#include <exception>

#include "auth/access_rules.hpp"
#include "lib/percent.hpp"

namespace corvanta::router {

namespace {

// Yields at least one segment, and a trailing slash adds an empty one: "/" gives [""], "/a/b"
// gives ["a", "b"], "/a/" gives ["a", ""]. So "/a" and "/a/" are different routes.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(const std::string& seg) {
  return seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
}
bool is_wildcard(const std::string& seg) { return is_param(seg) && seg[1] == '*'; }
bool has_params(const std::vector<std::string>& segs) {
  for (const auto& s : segs)
    if (is_param(s)) return true;
  return false;
}

// Walks pattern and path together, cutting the path at raw slashes and decoding only captured
// values, so an encoded slash stays inside its segment. Literal segments are compared undecoded.
std::optional<PathParams> match_segments(const std::vector<std::string>& pattern,
                                         std::string_view path) {
  PathParams params;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    // Takes all that is left and returns at once, so a wildcard belongs at the end: pattern
    // segments after it would not be looked at.
    if (is_wildcard(seg)) {
      if (path.empty()) return std::nullopt;
      params.values[seg.substr(2, seg.size() - 3)] = percent_decode_bytes(path, false);
      return params;
    }
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    const bool last = i + 1 == pattern.size();
    // Pattern and path must run out together: for "/a/{id}", the path "/a" fails at the first
    // segment and "/a/7/x" at the second.
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    if (is_param(seg)) {
      if (piece.empty()) return std::nullopt;
      params.values[seg.substr(1, seg.size() - 2)] = percent_decode_bytes(piece, false);
    } else if (piece != seg) {
      return std::nullopt;
    }
    path = last ? std::string_view() : path.substr(slash + 1);
  }
  return params;
}

// The request body seen through the route's limit.
class LimitedBody final : public mux::BodySource {
 public:
  LimitedBody(mux::RequestBody inner, std::size_t limit) : inner_(std::move(inner)), limit_(limit) {}
  boost::asio::awaitable<Result<std::string, mux::BodyError>> next() override {
    // A size known to be over the limit is refused without asking for the next chunk.
    if (auto hint = inner_.size_hint(); hint && *hint > limit_) co_return too_large();
    auto r = co_await inner_.next();
    if (!r.ok()) co_return r;
    // seen_ never exceeds limit_, so the subtraction cannot wrap. With a limit of 10 and 8 seen, a
    // chunk of 2 passes and one of 3 fails.
    if (r->size() > limit_ - seen_) co_return too_large();
    seen_ += r->size();
    co_return r;
  }
  std::optional<std::uint64_t> size_hint() const override { return inner_.size_hint(); }

 private:
  Result<std::string, mux::BodyError> too_large() const {
    return err(mux::BodyError{mux::BodyErrorKind::TooLarge,
                              "request body exceeds " + std::to_string(limit_) + " byte limit"});
  }
  mux::RequestBody inner_;
  std::size_t limit_;
  std::size_t seen_ = 0;
};

// HEAD gets the GET response's status and headers without its body.
void strip_body_for_head(mux::Response& resp) {
  // A produced body has a known size only if length is set; without it no content-length is added.
  if (resp.body.producer) {
    if (resp.body.length && !resp.headers.contains("content-length"))
      resp.headers.set("content-length", std::to_string(*resp.body.length));
    resp.body.producer.reset();
  } else if (!resp.headers.contains("content-length")) {
    resp.headers.set("content-length", std::to_string(resp.body.bytes.size()));
  }
  resp.body.bytes.clear();
  resp.body.length.reset();
}

}  // namespace

bool Methods::accepts(std::string_view method) const {
  if (names.empty()) return true;
  for (const auto& n : names)
    if (n == method) return true;
  return false;
}
Methods get() { return Methods{{"GET"}}; }
Methods post() { return Methods{{"POST"}}; }
Methods get_post() { return Methods{{"GET", "POST"}}; }

mux::Response empty_response(unsigned status) {
  mux::Response r;
  r.status = status;
  return r;
}

void RouteTable::add(std::string pattern, Methods methods, mux::Handler handler,
                     std::optional<std::size_t> body_limit) {
  Route r;
  r.segments = split_path(pattern);
  r.pattern = std::move(pattern);
  r.methods = std::move(methods);
  r.handler = std::move(handler);
  r.body_limit = body_limit.value_or(kDefaultBodyLimit);
  routes_.push_back(std::move(r));
}

void RouteTable::merge(RouteTable other) {
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
}

std::optional<RouteTable::Match> RouteTable::match(std::string_view path) const {
  // Literal routes first, so that a fixed path wins over a pattern.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < routes_.size(); ++i) {
      if (has_params(routes_[i].segments) != (pass == 1)) continue;
      if (auto params = match_segments(routes_[i].segments, path))
        return Match{i, std::move(*params)};
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<mux::Response> RouteTable::dispatch(mux::Request req) const {
  auto found = match(auth::target_path(req.target));
  if (!found) co_return empty_response(404);
  const Route& route = routes_[found->route];
  const bool head = req.method == "HEAD";
  if (!route.methods.accepts(req.method) && !(head && route.methods.accepts("GET")))
    co_return empty_response(405);

  req.ext.insert(std::move(found->params));
  req.ext.insert(BodyLimit{route.body_limit});
  if (!req.body.ended())
    req.body = mux::RequestBody(std::make_shared<LimitedBody>(std::move(req.body), route.body_limit));

  // Copied now because req is moved into the handler and the log line still needs both.
  const std::string method = req.method;
  const std::string target = req.target;
  std::optional<mux::Response> resp;
  try {
    resp.emplace(co_await route.handler(std::move(req)));
  } catch (const std::exception& e) {
    // Query tokens and link signatures are blanked: log lines never carry credentials.
    std::fprintf(stderr, "[corvanta] handler fault on %s %s: %s\n", method.c_str(),
                 auth::loggable_target(target).c_str(), e.what());
    resp.emplace(empty_response(500));
  }
  if (head) strip_body_for_head(*resp);
  co_return std::move(*resp);
}

}  // namespace corvanta::router
