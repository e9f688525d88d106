/*
 * Header lookup and editing, pulling of the request body, splitting of the target and two response
 * builders. Headers keeps a plain vector in arrival order, so a lookup is a linear scan through
 * iequals. RequestBody::read_all pulls chunks through next, which forwards to the source until an
 * empty chunk marks the end.
 */
#include "mux/http_message.hpp"

#include <algorithm>

namespace corvanta::mux {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The pointer refers into the stored field, so a later add, set or remove can leave it dangling;
// the views from get_all share this.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return &f.value;
  return nullptr;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Must come before add, which moves name away and whose new field would itself match. The new
  // field lands at the end, not in the old place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return iequals(f.name, name); }),
                fields_.end());
}

boost::asio::awaitable<Result<std::string, BodyError>> RequestBody::next() {
  // Once the end was seen the source is not asked again; an error does not set ended_.
  if (!source_ || ended_) co_return std::string();
  auto r = co_await source_->next();
  if (r.ok() && r->empty()) ended_ = true;
  co_return r;
}

boost::asio::awaitable<Result<std::string, BodyError>> RequestBody::read_all(std::size_t limit) {
  std::string all;
  if (auto hint = size_hint(); hint && *hint > limit)
    co_return err(BodyError{BodyErrorKind::TooLarge, "request body exceeds " + std::to_string(limit) + " byte limit"});
  for (;;) {
    auto r = co_await next();
    if (!r.ok()) co_return r;
    if (r->empty()) break;
    // all never exceeds limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held, a
    // chunk of 2 fits and one of 3 fails.
    if (r->size() > limit - all.size())
      co_return err(BodyError{BodyErrorKind::TooLarge, "request body exceeds " + std::to_string(limit) + " byte limit"});
    all += *r;
  }
  co_return all;
}

std::optional<std::uint64_t> RequestBody::size_hint() const {
  if (!source_) return 0;
  return source_->size_hint();
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without '?' find gives npos and substr keeps the whole target. "/a?x=1?y" splits at the first
  // '?' into "/a" and "x=1?y".
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body.bytes = std::move(body);
  return r;
}

Response Response::stream(unsigned status, std::shared_ptr<BodyProducer> producer,
                          std::optional<std::uint64_t> length) {
  Response r;
  r.status = status;
  r.body.producer = std::move(producer);
  r.body.length = length;
  return r;
}

}  // namespace corvanta::mux
