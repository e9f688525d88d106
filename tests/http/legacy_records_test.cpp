// The legacy API's records: key order, absent members, strict reading of
// the settings patch and what the settings view may show.
#include <gtest/gtest.h>

#include <cmath>

#include "http_torrents/settings_records.hpp"
#include "http_torrents/status_records.hpp"
#include "http_torrents/url_redaction.hpp"

namespace corvanta::http_torrents {
namespace {

TorrentStatusDto bare_status() {
  TorrentStatusDto s;
  s.hash = "0123456789abcdef0123456789abcdef01234567";
  s.title = "T";
  s.name = "N";
  s.torrent_size = 10;
  s.timestamp = 1700000000;
  s.stat = 3;
  s.stat_string = "Torrent working";
  s.download_speed = 1.5;
  s.total_peers = -2;
  return s;
}

TEST(LegacyRecords, TorrentStatusWritesDeclaredOrderAndLeavesAbsentMembersOut) {
  EXPECT_EQ(json_text(to_json(bare_status())),
            R"({"hash":"0123456789abcdef0123456789abcdef01234567","title":"T","name":"N","torrent_size":10,)"
            R"("timestamp":1700000000,"stat":3,"stat_string":"Torrent working","loaded_size":0,"preloaded_bytes":0,)"
            R"("download_speed":1.5,"upload_speed":0.0,"total_peers":-2,"active_peers":0,"connected_seeders":0})");
  EXPECT_EQ(to_json(bare_status()).size(), 14u);

  TorrentStatusDto full = bare_status();
  full.active_readers = 2;
  full.file_stats = {{1, "d/a.mkv", 7}, {2, "d/b.nfo", 0}};
  full.poster = "p";
  full.category = "";
  full.data = "{}";
  const std::string text = json_text(to_json(full));
  EXPECT_NE(text.find(R"("connected_seeders":0,"active_readers":2,"file_stats":[{"id":1,"path":"d/a.mkv","length":7},)"
                      R"({"id":2,"path":"d/b.nfo","length":0}],"poster":"p","category":"","data":"{}"})"),
            std::string::npos)
      << text;
}

TEST(LegacyRecords, SpeedsThatAreNotFiniteAreNull) {
  TorrentStatusDto s = bare_status();
  s.download_speed = std::nan("");
  s.upload_speed = INFINITY;
  const std::string text = json_text(to_json(s));
  EXPECT_NE(text.find(R"("download_speed":null,"upload_speed":null,)"), std::string::npos) << text;
}

TEST(LegacyRecords, CacheReplyAndViewedMarks) {
  CacheStatusResponse empty;
  empty.Capacity = 536870912;
  EXPECT_EQ(json_text(to_json(empty)),
            R"({"Hash":"","Capacity":536870912,"Filled":0,"PiecesCount":0,"PiecesLength":0,"Torrent":null,)"
            R"("Pieces":{},"Readers":[]})");

  CacheStatusResponse with;
  with.Hash = "ABC";
  with.Torrent = bare_status();
  with.Pieces = {{"b", 2}, {"a", 1}};
  const std::string text = json_text(to_json(with));
  EXPECT_NE(text.find(R"("Torrent":{"hash":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Pieces":{"a":1,"b":2},"Readers":[]})"), std::string::npos) << text;

  EXPECT_EQ(json_text(to_json(ViewedItem{"h", 3})), R"({"hash":"h","file_index":3})");
}

TEST(LegacyRecords, InvalidUtf8InATextValueDoesNotFailTheReply) {
  TorrentStatusDto s = bare_status();
  s.title = "bad\xff";
  EXPECT_NE(json_text(to_json(s)).find("\"title\":\"bad\xef\xbf\xbd\""), std::string::npos);
}

struct PatchCase {
  const char* text;
  const char* error_part;  // nullptr: reads
  const char* written;     // settings_patch_to_json of the result
};

TEST(LegacyRecords, SettingsPatchReading) {
  const PatchCase cases[] = {
      {R"({"CacheSize":268435456})", nullptr, R"({"CacheSize":268435456})"},
      {R"({"FriendlyName":null})", nullptr, "{}"},
      {R"({"UseDisk":true,"cachesize":5,"Extra":{"x":[1,2]}})", nullptr, "{}"},
      {R"({"TorrentDisconnectTimeout":-1,"FriendlyName":"box","EnableRutorSearch":false,"CacheSize":1})", nullptr,
       R"({"FriendlyName":"box","CacheSize":1,"EnableRutorSearch":false,"TorrentDisconnectTimeout":-1})"},
      {R"({"ReaderReadAhead":9223372036854775807,"DownloadRateLimit":-9223372036854775808})", nullptr,
       R"({"ReaderReadAhead":9223372036854775807,"DownloadRateLimit":-9223372036854775808})"},
      {"[null,null,null,null,null,null,null,null,null]", nullptr, "{}"},
      {R"(["n",1,2,3,4,5,true,7,8])", nullptr,
       R"({"FriendlyName":"n","CacheSize":1,"ReaderReadAhead":2,"DownloadRateLimit":3,"UploadRateLimit":4,)"
       R"("RetrackersMode":5,"EnableRutorSearch":true,"ConnectionsLimit":7,"TorrentDisconnectTimeout":8})"},
      {"[null,null,null,null,null,null,null,null]", "invalid length 8", nullptr},
      {"[null,null,null,null,null,null,null,null,null,null]", "invalid length 10", nullptr},
      {R"({"CacheSize":1.5})", "invalid type: floating point", nullptr},
      {R"({"CacheSize":1.0})", "invalid type: floating point", nullptr},
      {R"({"CacheSize":1e3})", "invalid type: floating point", nullptr},
      {R"({"CacheSize":9223372036854775808})", "invalid value: integer `9223372036854775808`", nullptr},
      {R"({"ConnectionsLimit":"100"})", "invalid type: string \"100\", expected i64", nullptr},
      {R"({"EnableRutorSearch":1})", "invalid type: integer `1`, expected a boolean", nullptr},
      {R"({"FriendlyName":7})", "expected a string", nullptr},
      {R"(["n",1,2,3,4,5,"yes",7,8])", "expected a boolean", nullptr},
      {"null", "invalid type: null", nullptr},
      {"\"x\"", "invalid type: string", nullptr},
      {"12", "invalid type: integer", nullptr},
      {R"({"CacheSize":1,"CacheSize":2})", "duplicate field `CacheSize`", nullptr},
      {R"({"Extra":{"a":1,"a":2}})", "duplicate field `a`", nullptr},
      {R"({"CacheSize":1} x)", "", nullptr},
      {"{", "", nullptr},
  };
  for (const PatchCase& c : cases) {
    auto patch = settings_patch_from_text(c.text);
    if (c.error_part == nullptr) {
      ASSERT_TRUE(patch.ok()) << c.text << ": " << patch.error();
      EXPECT_EQ(settings_patch_to_json(*patch).dump(), c.written) << c.text;
    } else {
      ASSERT_FALSE(patch.ok()) << c.text;
      EXPECT_NE(patch.error().find(c.error_part), std::string::npos) << c.text << ": " << patch.error();
    }
  }
}

TEST(LegacyRecords, SettingsPatchFromAValueRoundTrips) {
  MarrowgateSettingsPatch patch;
  patch.CacheSize = 64;
  patch.EnableRutorSearch = true;
  auto back = settings_patch_from_json(nlohmann::json::parse(settings_patch_to_json(patch).dump()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, patch);
  EXPECT_EQ(settings_patch_to_json(MarrowgateSettingsPatch{}).dump(), "{}");
}

CorvantaSettings settings_with_secrets() {
  CorvantaSettings s = settings_defaults();
  s.authPassword = "verifier-SECRET-1";
  s.authPasswordOverridden = true;
  s.jackettUrl = "http://admin:SECRET-2@jackett.local:9117/api?apikey=SECRET-3&t=search";
  s.jackettKey = "SECRET-4";
  s.prowlarrUrl = "https://prowlarr.example.org/?API_KEY=SECRET-5";
  s.prowlarrKey = "SECRET-6";
  s.customUrl = "https://me.example.org/?token=SECRET-7#frag";
  s.coordinatorUrl = "https://coord.example.org/";
  CustomSearchSource source;
  source.id = "s1";
  source.name = "Mine";
  source.kind = "torznab";
  source.url = "http://10.0.0.2:9696/1/api?passkey=SECRET-8";
  source.apiKey = "SECRET-9";
  source.origin = "custom";
  s.customSources = {source};
  s.disabledSourceIds = {"env"};
  return s;
}

TEST(LegacyRecords, SettingsViewCarriesNoSecret) {
  const std::string text = json_text(to_json(settings_view(settings_with_secrets())));
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  for (const char* key : {"authPassword", "authPasswordOverridden", "jackettKey", "prowlarrKey", "apiKey"})
    EXPECT_EQ(text.find(std::string("\"") + key + "\""), std::string::npos) << key;
  EXPECT_NE(text.find(R"("jackettUrl":"http://admin:@jackett.local:9117/api?apikey=&t=search")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("customSources":[{"id":"s1","name":"Mine","kind":"torznab",)"
                      R"("url":"http://10.0.0.2:9696/1/api?passkey=","enabled":true,"origin":"custom"}])"),
            std::string::npos)
      << text;
}

TEST(LegacyRecords, SettingsViewHasThirtyKeysInOrder) {
  const auto view = to_json(settings_view(settings_defaults()));
  const char* expected[] = {"CacheSize",        "ReaderReadAhead", "PreloadCache",       "UseDisk",
                            "TorrentsSavePath", "RemoveCacheOnDrop", "ForceEncrypt",     "RetrackersMode",
                            "TorrentDisconnectTimeout", "EnableDebug", "EnableDLNA",     "EnableRutorSearch",
                            "FriendlyName",     "DownloadRateLimit", "UploadRateLimit",  "ConnectionsLimit",
                            "PeersListenPort",  "authUsername",    "jackettUrl",         "prowlarrUrl",
                            "customSources",    "disabledSourceIds", "networkMode",      "coordinatorUrl",
                            "directDomain",     "customUrl",       "httpsVia",           "tlsCertFile",
                            "tlsKeyFile",       "listenPort"};
  ASSERT_EQ(view.size(), 30u);
  std::size_t i = 0;
  for (auto it = view.begin(); it != view.end(); ++it, ++i) EXPECT_EQ(it.key(), expected[i]);
  EXPECT_EQ(view["customSources"].dump(), "[]");
  EXPECT_EQ(view["disabledSourceIds"].dump(), "[]");
  EXPECT_EQ(view["CacheSize"], 536870912);
  EXPECT_EQ(view["FriendlyName"], "corvanta");
}

TEST(LegacyRecords, UrlSecretsAreBlanked) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"http://jackett.local:9117", "http://jackett.local:9117"},
      {"http://user:pw@host/", "http://user:@host/"},
      {"http://user@host/", "http://user@host/"},
      {"http://u:p:q@host:1/x@y", "http://u:@host:1/x@y"},
      {"user:pw@host:9117/api", "user:@host:9117/api"},
      {"http://h/?q=1&apikey=abc&ApiKey=def&api_key=g&key=h&TOKEN=i&passkey=j&keys=k",
       "http://h/?q=1&apikey=&ApiKey=&api_key=&key=&TOKEN=&passkey=&keys=k"},
      {"http://h/?api%5Fkey=x&a=b", "http://h/?api%5Fkey=&a=b"},
      {"http://h/?apikey", "http://h/?apikey"},
      {"http://h/?token=a#token=b", "http://h/?token=#token=b"},
      {"http://h/#x?apikey=1", "http://h/#x?apikey=1"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url_secrets(in), out) << in;
}

}  // namespace
}  // namespace corvanta::http_torrents
