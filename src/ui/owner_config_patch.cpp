/*
 * Checks the owner's JSON configuration request and turns it into a patch of optional members,
 * where an unset member means "leave as is" and an empty string is a real new value.
 * apply_owner_config_patch goes through the members in a fixed order and returns the first fault
 * as text for the client. The order matters where two members write the same slot: the clearing
 * flags come after the keys and the password, so they win. patch_to_json then writes out just the
 * members that were set.
 */
#include "ui/owner_config_patch.hpp"

#include <limits>

#include "auth/char_class.hpp"
#include "lib/white_space.hpp"
#include "net_guard/url.hpp"

namespace corvanta::ui {

namespace {

using Fault = std::string;

// The member when present; a present member of the wrong type is a fault.
Result<std::optional<std::string>, Fault> text_member(const nlohmann::json& body, const char* name) {
  // Has three outcomes: a fault, an empty optional for an absent member, or the text. A JSON null
  // is present but not a string, so it is a fault and not a way to clear a value.
  auto it = body.find(name);
  if (it == body.end()) return std::optional<std::string>();
  if (!it->is_string()) return err(std::string(name) + " must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Works like text_member; the string "true" and the number 1 are faults.
Result<std::optional<bool>, Fault> flag_member(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end()) return std::optional<bool>();
  if (!it->is_boolean()) return err(std::string(name) + " must be a boolean");
  return std::optional<bool>(it->get<bool>());
}

std::string trimmed(const std::string& s) { return std::string(trim_white_space(s)); }

std::string without_trailing(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

bool has_control_char(std::string_view s) {
  // Code points below 32 and from 127 to 159 (U+0080..U+009F are C2 80..C2 9F).
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast, the bytes of non-ASCII letters could be negative
    // and would count as below 32.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// Declares `var` in the surrounding scope and returns from the calling function on a fault. It
// expands to several statements, so it needs a block of its own; the braces around single-member
// steps also let each reuse the name `v`. Afterwards `*v` is the optional and `**v` its value.
#define CV_TRY(var, expr)            \
  auto var = (expr);                 \
  if (!var) return err(std::move(var).error())

// The patch is a local value handed out only at the end, so a fault in a late step discards
// everything accepted before it.
Result<OwnerConfigPatch, std::string> apply_owner_config_patch(const nlohmann::json& body) {
  if (!body.is_object()) return err(std::string("expected JSON object"));
  OwnerConfigPatch p;

  // 1. Indexer URLs: blank changes nothing.
  for (auto [name, slot] : {std::pair{"jackettUrl", &p.jackettUrl}, std::pair{"prowlarrUrl", &p.prowlarrUrl}}) {
    CV_TRY(v, text_member(body, name));
    if (!*v) continue;
    std::string t = trimmed(**v);
    if (t.empty()) continue;
    auto url = net_guard::Url::parse(t);
    if (!url) return err("invalid " + std::string(name));
    // The scheme is lowered only for the comparison; the slot receives the trimmed text as the
    // owner typed it.
    std::string scheme = ascii_lower(url->scheme());
    if (scheme != "http" && scheme != "https")
      return err(std::string(name) + " must use http or https");
    *slot = t;
  }
  // 2. Indexer keys, also blank.
  for (auto [name, slot] : {std::pair{"jackettKey", &p.jackettKey}, std::pair{"prowlarrKey", &p.prowlarrKey}}) {
    CV_TRY(v, text_member(body, name));
    // A blank key is stored as an empty string, so unlike a blank URL it does replace the old
    // value.
    if (*v) *slot = trimmed(**v);
  }
  // 3. User name.
  {
    CV_TRY(v, text_member(body, "authUsername"));
    if (*v) {
      std::string t = trimmed(**v);
      // Only a name that was sent and is blank falls back to "admin"; an absent one stays unset.
      p.authUsername = t.empty() ? "admin" : t;
    }
  }
  // 4. Password: kept as sent (the store hashes its trimmed form).
  {
    CV_TRY(v, text_member(body, "authPassword"));
    if (*v) {
      // White space alone becomes an empty password, while " secret " keeps its spaces. The
      // override flag is set in both cases, so the patch also records that an empty password was
      // chosen.
      p.authPassword = trimmed(**v).empty() ? std::string() : **v;
      p.authPasswordOverridden = true;
    }
  }
  // 5. Clearing the indexer keys.
  for (auto [name, slot] : {std::pair{"clearJackettKey", &p.jackettKey}, std::pair{"clearProwlarrKey", &p.prowlarrKey}}) {
    CV_TRY(v, flag_member(body, name));
    // Given both jackettKey "abc" and clearJackettKey true, the result is an empty key. A false
    // flag changes nothing.
    if (*v && **v) *slot = std::string();
  }
  // 6. Clearing the password.
  for (const char* name : {"clearAuthPassword", "clearPassword"}) {
    CV_TRY(v, flag_member(body, name));
    // Either name is enough, and it overrides a password sent in the same request.
    if (*v && **v) {
      p.authPassword = std::string();
      p.authPasswordOverridden = true;
    }
  }
  // 7. Integers.
  struct IntRule {
    const char* name;
    std::optional<std::int64_t>* slot;
    // Both bounds are inclusive. They need 64 bits because the upper limit of CacheSize,
    // 17179869184, does not fit in 32.
    std::int64_t min, max;
  };
  for (const IntRule& r : {IntRule{"CacheSize", &p.CacheSize, 33554432, 17179869184},
                           IntRule{"ReaderReadAhead", &p.ReaderReadAhead, 5, 100},
                           IntRule{"DownloadRateLimit", &p.DownloadRateLimit, 0, 10000000},
                           IntRule{"UploadRateLimit", &p.UploadRateLimit, 0, 10000000},
                           IntRule{"ConnectionsLimit", &p.ConnectionsLimit, 1, 10000}}) {
    auto it = body.find(r.name);
    if (it == body.end()) continue;
    std::string range = std::string(r.name) + " must be between " + std::to_string(r.min) +
                        " and " + std::to_string(r.max);
    // This test must come first, because is_number_integer is also true for unsigned numbers. A
    // value above the signed range would turn negative in the cast, so it is refused before that:
    // 9223372036854775808 gives "must be an integer", while 101 for ReaderReadAhead gives the
    // range message.
    if (it->is_number_unsigned()) {
      // Above the signed range, or simply too large.
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return err(std::string(r.name) + " must be an integer");
      auto n = static_cast<std::int64_t>(it->get<std::uint64_t>());
      if (n < r.min || n > r.max) return err(range);
      *r.slot = n;
    } else if (it->is_number_integer()) {
      // Negative numbers arrive here; -1 for DownloadRateLimit fails the range check.
      auto n = it->get<std::int64_t>();
      if (n < r.min || n > r.max) return err(range);
      *r.slot = n;
    } else {
      // Fractions end up here too, even 5.0, which JSON parsing stores as a floating-point number.
      return err(std::string(r.name) + " must be an integer");
    }
  }
  // 8. Network mode.
  {
    CV_TRY(v, text_member(body, "networkMode"));
    if (*v) {
      std::string t = trimmed(**v);
      // The comparison is exact, so "IP" is refused. An empty text is accepted and stored as such.
      if (!t.empty() && t != "coordinator" && t != "custom" && t != "ip")
        return err(std::string("networkMode must be coordinator, custom, or ip"));
      p.networkMode = t;
    }
  }
  // 9. Coordinator and custom URLs: https with a host, no trailing "/".
  for (auto [name, slot] : {std::pair{"coordinatorUrl", &p.coordinatorUrl}, std::pair{"customUrl", &p.customUrl}}) {
    CV_TRY(v, text_member(body, name));
    if (!*v) continue;
    // Trimming comes first, so that a slash followed by a space is still found at the end. Blank
    // text, or slashes alone, gives an empty string, which skips the checks and empties the slot.
    std::string t = without_trailing(trimmed(**v), '/');
    if (!t.empty()) {
      auto url = net_guard::Url::parse(t);
      if (!url) return err("invalid " + std::string(name));
      if (ascii_lower(url->scheme()) != "https" || url->host().empty())
        return err(std::string(name) + " must use https://");
    }
    *slot = t;
  }
  // 10. Direct domain.
  {
    CV_TRY(v, text_member(body, "directDomain"));
    if (*v) {
      // "Example.COM." becomes "example.com". The checks then require at least one inner dot, so
      // "localhost" is refused; an empty domain passes.
      std::string t = ascii_lower(without_trailing(trimmed(**v), '.'));
      if (!t.empty() && (t.size() > 253 || t.find('.') == std::string::npos || !auth::all_domain_chars(t)))
        return err(std::string("invalid directDomain"));
      p.directDomain = t;
    }
  }
  // 11. How HTTPS is served in custom mode.
  {
    CV_TRY(v, text_member(body, "httpsVia"));
    if (*v) {
      std::string t = trimmed(**v);
      if (!t.empty() && t != "proxy" && t != "certs")
        return err(std::string("httpsVia must be proxy or certs"));
      p.httpsVia = t;
    }
  }
  // 12. Certificate files.
  for (auto [name, slot] : {std::pair{"tlsCertFile", &p.tlsCertFile}, std::pair{"tlsKeyFile", &p.tlsKeyFile}}) {
    CV_TRY(v, text_member(body, name));
    if (!*v) continue;
    std::string t = trimmed(**v);
    // Only the characters of the path are checked; whether the file exists or can be read is not
    // tested here.
    if (has_control_char(t)) return err("invalid " + std::string(name));
    *slot = t;
  }
  // 13. Listen port.
  if (auto it = body.find("listenPort"); it != body.end()) {
    // Starts as false, so strings, fractions and null fall through to the same message as a port
    // out of range.
    bool ok = false;
    std::int64_t n = 0;
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      // Judged on the unsigned value, so a huge number is already refused even if the cast below
      // makes it negative.
      ok = u <= 65535;
      n = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      n = it->get<std::int64_t>();
      ok = n >= 0 && n <= 65535;
    }
    if (!ok) return err(std::string("listenPort must be between 0 and 65535"));
    // The range check above makes this narrowing lossless.
    p.listenPort = static_cast<std::uint16_t>(n);
  }
  return p;
}

#undef CV_TRY

// Absent members must stay absent in the output, as writing them would turn "leave as is" into a
// new value.
nlohmann::ordered_json patch_to_json(const OwnerConfigPatch& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto put = [&](const char* name, const auto& member) {
    // Tests whether the member is set, not what it holds, so a rate limit of 0 or an emptied key
    // is still written. The parameter is generic because the members are optionals of different
    // types.
    if (member) out[name] = *member;
  };
  put("jackettUrl", p.jackettUrl);
  put("prowlarrUrl", p.prowlarrUrl);
  put("jackettKey", p.jackettKey);
  put("prowlarrKey", p.prowlarrKey);
  put("authUsername", p.authUsername);
  put("authPassword", p.authPassword);
  put("authPasswordOverridden", p.authPasswordOverridden);
  put("CacheSize", p.CacheSize);
  put("ReaderReadAhead", p.ReaderReadAhead);
  put("DownloadRateLimit", p.DownloadRateLimit);
  put("UploadRateLimit", p.UploadRateLimit);
  put("ConnectionsLimit", p.ConnectionsLimit);
  put("networkMode", p.networkMode);
  put("coordinatorUrl", p.coordinatorUrl);
  put("directDomain", p.directDomain);
  put("customUrl", p.customUrl);
  put("httpsVia", p.httpsVia);
  put("tlsCertFile", p.tlsCertFile);
  put("tlsKeyFile", p.tlsKeyFile);
  put("listenPort", p.listenPort);
  return out;
}

}  // namespace corvanta::ui
