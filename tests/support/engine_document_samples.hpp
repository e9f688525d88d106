#pragma once
// Documents exactly as the engine renders them; the engine's tests check it
// writes these, the bridge's tests that it reads them.
namespace samples {

inline constexpr const char* kStatusAdded =
    R"({"hash":"0123456789abcdef0123456789abcdef01234567","stat":0,"stat_string":"Torrent added","timestamp":1700000000,"title":"My Title"})";
inline constexpr const char* kStatusHeld =
    R"({"hash":"0123456789abcdef0123456789abcdef01234567","stat":1,"stat_string":"Torrent getting info","timestamp":1700000000,"title":"My Title"})";
inline constexpr const char* kStatusWorking =
    R"({"active_peers":3,"active_readers":2,"bytes_read":70000,"bytes_read_data":50000,)"
    R"("bytes_read_useful_data":33516,"connected_seeders":1,"download_speed":1500,"file_stats":[)"
    R"({"id":1,"path":"show/a.nfo"},{"id":2,"length":20000,"path":"show/b/ep2.mkv"},)"
    R"({"id":3,"length":30000,"path":"show/b/ep10.mkv"}],"half_open_peers":2,)"
    R"("hash":"0123456789abcdef0123456789abcdef01234567","name":"show","pending_peers":4,)"
    R"("pieces_dirtied_bad":1,"pieces_dirtied_good":2,"stat":3,"stat_string":"Torrent working",)"
    R"("timestamp":1700000000,"title":"My Title","torrent_size":50000,"total_peers":9})";

}  // namespace samples
