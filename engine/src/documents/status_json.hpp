#pragma once
// The status document of one held torrent. Call with the registry lock held.
#include <nlohmann/json.hpp>

#include "registry/entry.hpp"

namespace cv::engine {

// added_form: stat 0 "Torrent added" while metadata is unknown (the answer of
// an add); otherwise stat 1 "Torrent getting info". Stat 3 with metadata.
nlohmann::json status_json(const Entry& entry, bool added_form);
// status_json plus "active_readers" when above 0.
nlohmann::json entry_json(const Entry& entry, bool added_form);

// Total size of the metadata without the pad files of v2 metadata.
std::int64_t torrent_payload_size(const lt::torrent_info& info);

}  // namespace cv::engine
