/*
 * Applies a request to add, update, remove or disable search sources, changing the settings in
 * place and collecting the changed members in a JSON patch. apply_sources_patch runs the steps in
 * a fixed order, each seeing the result of the ones before, and stops at the first error. Earlier
 * steps are not undone, so settings and patch are complete only on success. Built-in members go
 * into the patch at once, while changes to the custom list and side effects on the disabled ids
 * are noted in Marks and written at the end.
 */
#include "search/sources_patch.hpp"

#include <algorithm>

#include "lib/white_space.hpp"
#include "search/flavour.hpp"
#include "search/sources.hpp"
#include "search/url_edit.hpp"

namespace corvanta::search {
namespace {

using Json = nlohmann::json;

ApiError source_error(std::string_view message) { return api_bad_request(message); }

// A text member whose trimmed form is non-empty, trimmed.
std::optional<std::string> text_field(const Json& object, const char* key) {
  // Missing, mistyped and blank all count as not given.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string_view t = trim_white_space(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// These ids are matched ahead of the custom list, so a custom source stored under one could not be
// updated or removed.
bool reserved_id(std::string_view id) { return id == kEnvSourceId || id == kJackettId || id == kProwlarrId; }

// Ties a built-in id to the settings members that hold its URL and key, and to the names those
// have in the patch. The pointers to members work on whichever CorvantaSettings is passed.
struct Builtin {
  std::string_view name, kind;
  std::string CorvantaSettings::*url;
  std::string CorvantaSettings::*key;
  const char* url_key;
  const char* key_key;
};

std::optional<Builtin> builtin(std::string_view id) {
  if (id == kJackettId)
    return Builtin{"Jackett", "jackett", &CorvantaSettings::jackettUrl, &CorvantaSettings::jackettKey, "jackettUrl",
                   "jackettKey"};
  if (id == kProwlarrId)
    return Builtin{"Prowlarr", "prowlarr", &CorvantaSettings::prowlarrUrl, &CorvantaSettings::prowlarrKey,
                   "prowlarrUrl", "prowlarrKey"};
  return std::nullopt;
}

// The result points into the vector, so it is good only until customSources grows or shrinks.
CustomSearchSource* find_custom(CorvantaSettings& s, std::string_view id) {
  auto it = std::find_if(s.customSources.begin(), s.customSources.end(),
                         [&](const CustomSearchSource& c) { return c.id == id; });
  return it == s.customSources.end() ? nullptr : &*it;
}

Status<ApiError> check_duplicate_source_url(const ServerConfig& config, CorvantaSettings& s,
                                            const std::string& url, const std::optional<std::string>& id) {
  const auto canonical = canonical_source_url(url);
  if (!canonical) return ok_unit();
  if (id) {
    std::optional<std::string> current;
    if (auto b = builtin(*id)) {
      if (!trim_white_space(s.*(b->url)).empty()) current = s.*(b->url);
    } else if (const CustomSearchSource* c = find_custom(s, *id)) {
      current = c->url;
    }
    // A source may keep its own URL even if another already shares it, so changing just the name
    // or key is not blocked. A trailing slash added to the path still counts as the same URL.
    if (current && canonical_source_url(*current) == canonical) return ok_unit();
  }
  // The list includes switched-off sources, so a disabled one still holds its URL.
  for (const SearchSource& other : list_search_sources(config, s)) {
    if (id && other.id == *id) continue;
    if (canonical_source_url(other.url) == canonical) return err(source_error("source with this URL already exists"));
  }
  return ok_unit();
}

CustomSearchSource new_custom_source(std::string id, const SourceInput& input, std::optional<std::string> key) {
  return CustomSearchSource{std::move(id), input.name, input.kind, input.url, std::move(key), true, "owner"};
}

void apply_source_edit(CustomSearchSource& source, const SourceInput& input) {
  source.name = input.name;
  source.kind = input.kind;
  source.url = input.url;
  // Clearing wins over a new key. With neither, the stored key stays: the panel is told just
  // hasKey, so it cannot send the old key back.
  if (input.clearApiKey) source.apiKey.reset();
  else if (input.apiKey) source.apiKey = input.apiKey;
}

void clear_builtin_source(CorvantaSettings& s, const Builtin& b, Json& patch) {
  s.*(b.url) = "";
  s.*(b.key) = "";
  patch[b.url_key] = "";
  patch[b.key_key] = "";
}

// Removes every occurrence; true when any was there.
bool remove_all(std::vector<std::string>& list, const std::string& value) {
  const auto before = list.size();
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
  return list.size() != before;
}

// What the steps touched. disabled_changed covers ids added or removed as a side effect;
// disabled_written says set_disabled has already put the full list in the patch.
struct Marks {
  bool custom_changed = false;
  bool disabled_changed = false;
  bool disabled_written = false;
};

Status<ApiError> add_source(const ServerConfig& config, CorvantaSettings& s, const Json& member, Marks& marks) {
  if (!member.is_object()) return err(source_error("addSource must be an object"));
  auto input = parse_source_input(member);
  if (!input) return err(std::move(input).error());
  if (auto dup = check_duplicate_source_url(config, s, input->url, input->id); !dup) return dup;
  if (input->id) {
    if (reserved_id(*input->id)) return err(source_error("reserved source id"));
    // Adding under an id already in use edits that source, leaving its enabled flag and origin as
    // they are.
    if (CustomSearchSource* existing = find_custom(s, *input->id)) {
      apply_source_edit(*existing, *input);
      marks.custom_changed = true;
      return ok_unit();
    }
  }
  std::string id = input->id ? *input->id : next_custom_source_id(s);
  std::optional<std::string> key = input->clearApiKey ? std::nullopt : input->apiKey;
  s.customSources.push_back(new_custom_source(std::move(id), *input, std::move(key)));
  marks.custom_changed = true;
  return ok_unit();
}

Status<ApiError> update_source(const ServerConfig& config, CorvantaSettings& s, const Json& member, Json& patch,
                               Marks& marks) {
  if (!member.is_object()) return err(source_error("updateSource must be an object"));
  auto input = parse_source_input(member);
  if (!input) return err(std::move(input).error());
  if (!input->id) return err(source_error("source id is required"));
  const std::string id = *input->id;
  if (id == kEnvSourceId) return err(source_error("environment search source cannot be edited"));
  if (auto dup = check_duplicate_source_url(config, s, input->url, id); !dup) return dup;
  if (auto b = builtin(id)) {
    if (trim_white_space(s.*(b->url)).empty()) return err(api_not_found("source not found"));
    // Taken as a copy before clear_builtin_source blanks the stored one; both outcomes below need
    // it.
    std::string key = input->clearApiKey ? std::string() : input->apiKey ? *input->apiKey : s.*(b->key);
    // With its fixed name and kind the source stays built-in. Anything else has no place in those
    // two settings, so it becomes a custom source: renaming Jackett, or leaving out the kind,
    // which parse_source_input turns into "auto", empties jackettUrl and jackettKey and adds, say,
    // custom-1.
    if (input->name == b->name && input->kind == b->kind) {
      s.*(b->url) = input->url;
      s.*(b->key) = key;
      patch[b->url_key] = input->url;
      patch[b->key_key] = key;
      return ok_unit();
    }
    clear_builtin_source(s, *b, patch);
    std::string new_id = next_custom_source_id(s);
    std::optional<std::string> trimmed_key;
    if (!trim_white_space(key).empty()) trimmed_key = std::string(trim_white_space(key));
    s.customSources.push_back(new_custom_source(new_id, *input, std::move(trimmed_key)));
    marks.custom_changed = true;
    // Carries the off state over to the new id, so "jackett" in the list becomes "custom-1" and a
    // rename does not switch the source back on.
    if (remove_all(s.disabledSourceIds, id)) {
      if (std::find(s.disabledSourceIds.begin(), s.disabledSourceIds.end(), new_id) == s.disabledSourceIds.end())
        s.disabledSourceIds.push_back(new_id);
      marks.disabled_changed = true;
    }
    return ok_unit();
  }
  CustomSearchSource* existing = find_custom(s, id);
  if (!existing) return err(api_not_found("source not found"));
  apply_source_edit(*existing, *input);
  marks.custom_changed = true;
  return ok_unit();
}

Status<ApiError> remove_source(CorvantaSettings& s, const Json& member, Json& patch, Marks& marks) {
  if (!member.is_string()) return ok_unit();
  const std::string id(trim_white_space(member.get_ref<const std::string&>()));
  if (id.empty()) return ok_unit();
  if (id == kEnvSourceId) return err(source_error("environment search source cannot be removed"));
  if (auto b = builtin(id)) {
    clear_builtin_source(s, *b, patch);
  } else {
    // Readable and unreadable elements share one id space. An id found in neither is no error and
    // leaves both lists as they were.
    const auto before = s.customSources.size() + s.unreadableSources.size();
    std::erase_if(s.customSources, [&](const CustomSearchSource& c) { return c.id == id; });
    std::erase_if(s.unreadableSources, [&](const UnreadableSearchSource& u) { return unreadable_source_id(u) == id; });
    if (s.customSources.size() + s.unreadableSources.size() != before) marks.custom_changed = true;
  }
  // next_custom_source_id hands out freed ids again, so a leftover entry would switch off a later
  // source with the same number.
  if (remove_all(s.disabledSourceIds, id)) marks.disabled_changed = true;
  return ok_unit();
}

void set_disabled(CorvantaSettings& s, const Json& member, Json& patch, Marks& marks) {
  if (!member.is_array()) return;
  std::vector<std::string> list;
  for (const Json& e : member) {
    if (!e.is_string()) continue;
    const std::string_view t = trim_white_space(e.get_ref<const std::string&>());
    if (!t.empty()) list.emplace_back(t);
  }
  for (CustomSearchSource& c : s.customSources) {
    // Being absent from the list has to mean on. list_search_sources also tests the source's own
    // flag, so a stored false is lifted here or the source would stay off.
    if (!c.enabled && std::find(list.begin(), list.end(), c.id) == list.end()) {
      c.enabled = true;
      marks.custom_changed = true;
    }
  }
  s.disabledSourceIds = list;
  patch["disabledSourceIds"] = std::move(list);
  marks.disabled_written = true;
}

}  // namespace

Result<SourceInput, ApiError> parse_source_input(const Json& object) {
  std::string url;
  if (auto it = object.find("url"); it != object.end() && it->is_string())
    url = std::string(trim_white_space(it->get_ref<const std::string&>()));
  // Any scheme is parsed so that a wrong one gets its own message below. The parsed form serves
  // for the checks and the default name; the trimmed text as given is what gets stored.
  auto parsed = EditableUrl::parse_any_scheme(indexer_base_url(url));
  if (!parsed) return err(source_error("invalid source URL"));
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return err(source_error("source URL must use http or https"));
  SourceInput input;
  if (auto it = object.find("clearApiKey"); it != object.end()) {
    if (!it->is_boolean()) return err(source_error("clearApiKey must be a boolean"));
    input.clearApiKey = it->get<bool>();
  }
  if (auto name = text_field(object, "name")) {
    input.name = std::move(*name);
  } else {
    std::string host = parsed->host();
    input.name = host.empty() ? "Indexer" : std::move(host);
  }
  input.kind = text_field(object, "kind").value_or("auto");
  input.id = text_field(object, "id");
  input.url = std::move(url);
  input.apiKey = text_field(object, "apiKey");
  return input;
}

std::string next_custom_source_id(const CorvantaSettings& s) {
  for (std::size_t n = 1;; ++n) {
    std::string id = "custom-" + std::to_string(n);
    const auto& sources = s.customSources;
    const auto& kept = s.unreadableSources;
    // Takes the lowest free number: with custom-1 and custom-3 present it gives custom-2. Ids of
    // unreadable elements count as taken, since remove_source would drop both holders of a shared
    // id.
    if (std::none_of(sources.begin(), sources.end(), [&](const CustomSearchSource& c) { return c.id == id; }) &&
        std::none_of(kept.begin(), kept.end(), [&](const UnreadableSearchSource& u) { return unreadable_source_id(u) == id; }))
      return id;
  }
}

Status<ApiError> apply_sources_patch(const ServerConfig& config, CorvantaSettings& s, const Json& request,
                                     Json& patch) {
  Marks marks;
  if (auto it = request.find("addSource"); it != request.end())
    if (auto st = add_source(config, s, *it, marks); !st) return st;
  if (auto it = request.find("updateSource"); it != request.end())
    if (auto st = update_source(config, s, *it, patch, marks); !st) return st;
  if (auto it = request.find("removeSourceId"); it != request.end())
    if (auto st = remove_source(s, *it, patch, marks); !st) return st;
  if (auto it = request.find("disabledSourceIds"); it != request.end()) set_disabled(s, *it, patch, marks);
  // set_disabled runs last, so a list it wrote is already final.
  if (marks.disabled_changed && !marks.disabled_written) patch["disabledSourceIds"] = s.disabledSourceIds;
  if (marks.custom_changed) {
    // Written once, after the last step, so the patch holds the final list; parsing the dumped
    // text gives the Json type that patch uses.
    patch["customSources"] = Json::parse(custom_sources_to_json(s).dump());
  }
  return ok_unit();
}

}  // namespace corvanta::search
