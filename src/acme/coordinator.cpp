#include "acme/coordinator.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "lib/json_reader.hpp"
#include "lib/white_space.hpp"

namespace corvanta::acme {
namespace {

using nlohmann::json;

json node_body(const NodeAuth& node) {
  json body{{"nodeSecret", node.secret}};
  if (node.version == NodeIdVersion::v2) body["nodeIdVersion"] = 2;
  return body;
}

net_guard::HeaderList json_headers() { return {{"Content-Type", "application/json"}}; }

bool ok_reply(std::uint16_t status) { return status >= 200 && status <= 299; }

std::optional<std::string> optional_text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<EabResponse> parse_eab_response(std::string_view body) {
  auto read = read_json(body);
  if (!read) return err(std::move(read).error().message);
  try {
    const json& doc = *read;
    if (!doc.is_object()) return err(std::string("expected a JSON object"));
    EabResponse out;
    if (!doc.contains("domain")) return err(std::string("missing field `domain`"));
    if (!doc.contains("directoryUrl")) return err(std::string("missing field `directoryUrl`"));
    out.domain = doc.at("domain").get<std::string>();
    out.directory_url = doc.at("directoryUrl").get<std::string>();
    out.node_id = optional_text(doc, "nodeId");
    out.kid = optional_text(doc, "kid");
    out.hmac_key = optional_text(doc, "hmacKey");
    if (auto ip = optional_text(doc, "publicIp")) out.public_ip = parse_ip_address(trim_white_space(*ip));
    return out;
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

std::optional<std::uint64_t> retry_after_secs(const net_guard::HttpResponse& response) {
  auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  const std::string_view text = trim_white_space(*value);
  if (text.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return 3600;
  if (ec != std::errc()) return std::nullopt;
  return std::clamp<std::uint64_t>(secs, 60, 3600);
}

boost::asio::awaitable<Result<EabResponse, ProvisionError>> request_eab(const AcmeHttp& http, std::string base,
                                                                        NodeAuth node) {
  auto url = check_acme_url(base + "/acme/eab", http.policy());
  if (!url) co_return err(ProvisionError{url.error(), std::nullopt});
  auto answer = co_await http.send("POST", std::move(*url), json_headers(), node_body(node).dump(),
                                 kAcmeRequestLimit, Secret::carried);
  if (!answer) co_return err(ProvisionError{answer.error().describe("coordinator /acme/eab: "), std::nullopt});
  if (!ok_reply(answer->status)) {
    std::optional<std::uint64_t> delay;
    if (answer->status == 503 || answer->status == 429) delay = retry_after_secs(*answer);
    co_return err(ProvisionError{"coordinator /acme/eab failed (" + status_text(answer->status) + ")", delay});
  }
  auto parsed = parse_eab_response(answer->body);
  if (!parsed) co_return err(ProvisionError{"invalid /acme/eab payload: " + parsed.error(), std::nullopt});
  co_return std::move(*parsed);
}

boost::asio::awaitable<Status<>> publish_challenge(const AcmeHttp& http, std::string base, NodeAuth node,
                                                   std::string txt) {
  auto url = check_acme_url(base + "/acme/challenge", http.policy());
  if (!url) co_return err(url.error());
  json body = node_body(node);
  body["txt"] = std::move(txt);
  auto answer = co_await http.send("POST", std::move(*url), json_headers(), body.dump(), kAcmeRequestLimit,
                                 Secret::carried);
  if (!answer) co_return err(answer.error().describe("coordinator challenge publish: "));
  if (!ok_reply(answer->status))
    co_return err("coordinator challenge publish failed (" + status_text(answer->status) + ")");
  co_return ok_unit();
}

boost::asio::awaitable<void> clear_challenge(const AcmeHttp& http, std::string base, NodeAuth node) {
  auto url = check_acme_url(base + "/acme/challenge", http.policy());
  if (!url) co_return;
  auto ignored = co_await http.send("DELETE", std::move(*url), json_headers(), node_body(node).dump(),
                                  kAcmeRequestLimit, Secret::carried);
  (void)ignored;
}

boost::asio::awaitable<std::optional<IpAddress>> probe_public_address(const AcmeHttp& http,
                                                                      std::string coordinator_url) {
  const std::string base = coordinator_base(coordinator_url);
  if (base.empty()) co_return std::nullopt;
  auto url = check_acme_url(base + "/ip", http.policy());
  if (!url) co_return std::nullopt;
  auto answer = co_await http.send("GET", std::move(*url), {}, {}, std::chrono::seconds(4));
  if (!answer || !ok_reply(answer->status)) co_return std::nullopt;
  auto doc = read_json(answer->body);
  if (!doc || !doc->is_object()) co_return std::nullopt;
  auto ip = doc->find("ip");
  if (ip == doc->end() || !ip->is_string()) co_return std::nullopt;
  co_return parse_ip_address(trim_white_space(ip->get_ref<const std::string&>()));
}

}  // namespace corvanta::acme
