/*
 * Streams a chosen number of filler bytes for the download test. Two routes end in the same
 * response: one authenticates a device and reads the count from the query, the other takes a size
 * from the path and asks for no device. diag_payload_response pairs the count with a DiagBody,
 * which hands out one chunk per call from the shared buffer, so memory use does not grow with the
 * requested length.
 */
#include "v1/diag.hpp"

#include <algorithm>

#include <openssl/rand.h>

#include "lib/api_error.hpp"
#include "lib/percent.hpp"
#include "lib/white_space.hpp"
#include "mux/error_reply.hpp"
#include "v1/device_auth.hpp"
#include "v1/v1_json.hpp"

namespace corvanta::v1 {

namespace {

std::shared_ptr<const std::string> make_payload() {
  std::string bytes(kDiagPayloadBytes, '\0');
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  if (RAND_bytes(data, static_cast<int>(bytes.size())) != 1) {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    // Eight bytes per step fit exactly because 1048576 is a multiple of 8; with a size that is
    // not, data[i + k] would run past the end.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      std::uint64_t out = state * 0x2545F4914F6CDD1Dull;
      for (int k = 0; k < 8; ++k) data[i + k] = static_cast<unsigned char>(out >> (8 * k));
    }
  }
  return std::make_shared<const std::string>(std::move(bytes));
}

// Walks the buffer round and round until n bytes are out.
class DiagBody final : public mux::BodyProducer {
 public:
  DiagBody(std::shared_ptr<const std::string> payload, std::uint64_t n) : payload_(std::move(payload)), left_(n) {}

  boost::asio::awaitable<Result<std::string>> next(mux::CancelSignal& gone) override {
    if (gone.cancelled()) co_return err(std::string("client gone"));
    if (left_ == 0) co_return std::string();
    // The smallest of bytes left, buffer remainder and chunk size: 100000 bytes go out as 65536,
    // then 34464. The result is above 0 while left_ is, because pos_ stays below the buffer size.
    const std::size_t size = std::min<std::uint64_t>({left_, payload_->size() - pos_, kDiagChunkBytes});
    std::string chunk = payload_->substr(pos_, size);
    pos_ = (pos_ + size) % payload_->size();
    left_ -= size;
    co_return chunk;
  }

 private:
  std::shared_ptr<const std::string> payload_;
  std::size_t pos_ = 0;
  std::uint64_t left_;
};

}  // namespace

std::shared_ptr<const std::string> diag_payload() {
  static const std::shared_ptr<const std::string> payload = make_payload();
  return payload;
}

Result<std::uint64_t, std::string> diag_size_param(std::string_view query) {
  for (const auto& [key, value] : form_pairs(query)) {
    // An empty "bytes=" counts as absent, so the search goes on to a later pair or the default;
    // the first non-empty value decides.
    if (key != "bytes" || value.empty()) continue;
    auto v = parse_decimal_u64(value);
    if (!v || *v == 0) return err(std::string("bytes"));
    return std::min(*v, kDiagMaxBytes);
  }
  return kDiagDefaultBytes;
}

Result<std::uint64_t, std::string> parse_download_size(std::string_view segment) {
  auto v = parse_decimal_u64(trim_white_space(segment));
  if (!v || *v == 0) return err(std::string("size"));
  // Capping before multiplying keeps the product from overflowing: 9999 becomes 512, giving
  // 536870912 bytes.
  return std::min(*v, kDownloadMaxMiB) * kDiagPayloadBytes;
}

mux::Response diag_payload_response(std::uint64_t n) {
  auto r = mux::Response::stream(200, std::make_shared<DiagBody>(diag_payload(), n), n);
  r.headers.set("Content-Type", "application/octet-stream");
  r.headers.set("Cache-Control", "no-store");
  return r;
}

boost::asio::awaitable<mux::Response> v1_diag_download(SharedAppState app, mux::Request req) {
  auto device = co_await authenticate_device(*app, req);
  if (!device) co_return std::move(device).error();
  auto n = diag_size_param(req.query());
  if (!n) co_return v1_error_body(400, v1_bad_request(n.error()));
  co_return diag_payload_response(*n);
}

boost::asio::awaitable<mux::Response> download_test(std::string size_segment) {
  auto n = parse_download_size(size_segment);
  if (!n) {
    co_return mux::error_reply(api_bad_request("Invalid download size"));
  }
  co_return diag_payload_response(*n);
}

}  // namespace corvanta::v1
