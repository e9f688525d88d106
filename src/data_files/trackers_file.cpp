/*
 * Keeps trackers.txt in step with the retrackers mode and returns its path for the engine.
 * prepare_trackers_file builds the wanted text, compares it with what is on disk and writes only
 * when there is no readable text or the service's own text differs. Write errors are not reported;
 * the closing check for a regular file decides whether a path is returned.
 */
#include "data_files/trackers_file.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "lib/white_space.hpp"
#include "platform/platform.hpp"

namespace corvanta {

namespace fs = std::filesystem;

namespace {

// The trailing space is part of the match. Both generated texts have to start with this marker, or
// a later mode change would leave them untouched as the owner's.
constexpr std::string_view kOwnMarker = "# corvanta ";

constexpr std::array<std::string_view, 10> kTrackers = {
    "udp://tracker.opentrackr.org:1337/announce",
    "udp://open.stealth.si:80/announce",
    "udp://tracker.torrent.eu.org:451/announce",
    "udp://exodus.desync.com:6969/announce",
    "udp://open.demonii.com:1337/announce",
    "udp://explodie.org:6969/announce",
    "udp://tracker.dler.org:6969/announce",
    "udp://tracker.openbittorrent.com:6969/announce",
    "udp://tracker.theoks.net:6969",
    "udp://tracker.tiny-vps.com:6969",
};

// The file's text, or none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buf).str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void write_in_place(const fs::path& data_dir, const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

std::span<const std::string_view> default_tracker_urls() { return kTrackers; }

std::string default_trackers_text() {
  std::string text = "# corvanta default trackers\n";
  for (auto url : kTrackers) {
    text += url;
    text += '\n';
  }
  return text;
}

std::string disabled_trackers_text() { return "# corvanta trackers disabled\n"; }

std::string wanted_trackers_text(std::int64_t retrackers_mode) {
  return retrackers_mode == 0 ? disabled_trackers_text() : default_trackers_text();
}

std::optional<fs::path> prepare_trackers_file(const fs::path& data_dir,
                                              std::int64_t retrackers_mode,
                                              const std::optional<std::string>& engine_trackers_file) {
  // A value of only white space counts as unset, so the file is still prepared.
  if (engine_trackers_file && !trim_white_space(*engine_trackers_file).empty()) return std::nullopt;
  fs::path path = data_dir / "trackers.txt";
  std::string wanted = wanted_trackers_text(retrackers_mode);
  auto current = read_text(path);
  if (!current) {
    write_in_place(data_dir, path, wanted);
  } else if (current->starts_with(kOwnMarker) && *current != wanted) {
    // Going from mode 1 to 0 finds the default list, which carries the marker and differs from the
    // wanted line, so it is replaced; going from 1 to 2 wants the same text and writes nothing.
    write_in_place(data_dir, path, wanted);
  }
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

std::optional<fs::path> prepare_trackers_file(const fs::path& data_dir,
                                              std::int64_t retrackers_mode) {
  return prepare_trackers_file(data_dir, retrackers_mode, platform::env("ENGINE_TRACKERS_FILE"));
}

}  // namespace corvanta
