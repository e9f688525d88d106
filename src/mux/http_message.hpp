#pragma once
// The request and response seen by handlers, the same for HTTP/1.1 and
// HTTP/2, plain or TLS. Handlers are awaitable functions from Request to
// Response; bodies in both directions are streams of chunks.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "lib/result.hpp"
#include "mux/cancel_signal.hpp"

namespace corvanta::mux {

// Header list in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  const std::string* get(std::string_view name) const;  // first match or null
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every match
  void remove(std::string_view name);
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// Request extensions set by the listener.
struct IsTls {
  bool value = false;
};
struct PeerAddr {
  boost::asio::ip::tcp::endpoint value;
};
struct LocalAddr {
  boost::asio::ip::tcp::endpoint value;
};

// Typed extensions of one request: the listener's three are plain members,
// any other type (added by later layers) lives in a small type-keyed list.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    if constexpr (std::is_same_v<T, IsTls>) {
      is_tls_ = value;
    } else if constexpr (std::is_same_v<T, PeerAddr>) {
      peer_ = value;
    } else if constexpr (std::is_same_v<T, LocalAddr>) {
      local_ = value;
    } else {
      auto p = std::make_shared<T>(std::move(value));
      for (auto& [type, ptr] : others_) {
        if (type == typeid(T)) {
          ptr = std::move(p);
          return;
        }
      }
      others_.emplace_back(typeid(T), std::move(p));
    }
  }
  template <class T>
  const T* get() const {
    if constexpr (std::is_same_v<T, IsTls>) {
      return is_tls_ ? &*is_tls_ : nullptr;
    } else if constexpr (std::is_same_v<T, PeerAddr>) {
      return peer_ ? &*peer_ : nullptr;
    } else if constexpr (std::is_same_v<T, LocalAddr>) {
      return local_ ? &*local_ : nullptr;
    } else {
      for (const auto& [type, ptr] : others_)
        if (type == typeid(T)) return static_cast<const T*>(ptr.get());
      return nullptr;
    }
  }

 private:
  std::optional<IsTls> is_tls_;
  std::optional<PeerAddr> peer_;
  std::optional<LocalAddr> local_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> others_;
};

enum class BodyErrorKind { Stalled, Closed, TooLarge, Protocol };
struct BodyError {
  BodyErrorKind kind;
  std::string message;  // "request body stalled" for Stalled
};

// Source of request body bytes, implemented by each protocol session.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk; an empty chunk means the body has ended.
  virtual boost::asio::awaitable<Result<std::string, BodyError>> next() = 0;
  // Declared length, when the client gave one.
  virtual std::optional<std::uint64_t> size_hint() const = 0;
};

// The request body seen by handlers. A default one is empty.
class RequestBody {
 public:
  RequestBody() = default;
  explicit RequestBody(std::shared_ptr<BodySource> source) : source_(std::move(source)) {}
  boost::asio::awaitable<Result<std::string, BodyError>> next();
  // The whole body, failing with TooLarge once more than limit bytes come.
  boost::asio::awaitable<Result<std::string, BodyError>> read_all(std::size_t limit);
  std::optional<std::uint64_t> size_hint() const;
  bool ended() const { return !source_ || ended_; }

 private:
  std::shared_ptr<BodySource> source_;
  bool ended_ = false;
};

// Producer of a streamed response body. The session asks for one chunk at a
// time and only when the previous one is on its way (back-pressure).
class BodyProducer {
 public:
  virtual ~BodyProducer() = default;
  // The next chunk; an empty chunk ends the body; an error aborts the
  // response (HTTP/1.1: connection closed; HTTP/2: stream reset). Must
  // return soon after `gone` is cancelled.
  virtual boost::asio::awaitable<Result<std::string>> next(CancelSignal& gone) = 0;
  // A chunk the session has sent, handed back so its memory can carry the
  // next one.
  virtual void recycle(std::string&& /*sent*/) {}
};

struct ResponseBody {
  std::string bytes;                       // used when producer is null
  std::shared_ptr<BodyProducer> producer;  // streamed body
  std::optional<std::uint64_t> length;     // streamed: Content-Length if known
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // origin form: path and query
  std::string authority;  // Host header (HTTP/1.1) or :authority (HTTP/2)
  int version = 11;       // 10, 11 or 20
  Headers headers;
  RequestBody body;
  Extensions ext;
  // Set when the client goes away before the response is finished.
  CancelSignalPtr gone = std::make_shared<CancelSignal>();

  std::string_view path() const;
  std::string_view query() const;  // without '?', empty when none
  // The cancel signal, with watching for a vanished client switched on.
  CancelSignal& client_gone() const {
    gone->request_watch();
    return *gone;
  }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  ResponseBody body;

  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response stream(unsigned status, std::shared_ptr<BodyProducer> producer,
                         std::optional<std::uint64_t> length = std::nullopt);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace corvanta::mux
