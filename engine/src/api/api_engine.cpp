// Engine lifetime, statistics, live limits and the release functions.
#include <nlohmann/json.hpp>

#include "api/api_common.hpp"
#include "documents/render.hpp"
#include "log.hpp"

using namespace cv::engine;
using namespace cv::engine::api;

namespace cv::engine::api {

// The block comes from malloc because cv_string_free hands it to std::free. A 5-byte text takes 6
// bytes, the last one the NUL.
char* copy_text(std::string_view text) noexcept {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace cv::engine::api

namespace {

void wedged_message() { engine_log("watchdog: the session is wedged"); }

}  // namespace

extern "C" {

// Settings are layered: the environment fills one Config, the keys of config_json are written over
// it, and the result is then frozen as const and shared by the holder, the runtime and later every
// stream handle.
int32_t cv_engine_start(const char* config_json, EngineHolder** out_engine,
                        char** out_err) noexcept {
  clear_out(out_engine);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    if (out_engine == nullptr) return fail(out_err, kInvalid, "out_engine is null");
    auto from_env = config_from_env();
    if (!from_env.ok()) return fail(out_err, kInvalid, from_env.error);
    Config config = std::move(from_env.value);
    RuntimeOptions options;
    options.on_wedged = &wedged_message;
    options.restore_records = true;
    if (config_json != nullptr && *config_json != '\0') {
      // The last argument turns exceptions off, so malformed text comes back as a discarded value
      // and answers 1; a throw would reach guarded and answer 5.
      const auto doc = nlohmann::json::parse(config_json, nullptr, false);
      if (doc.is_discarded()) return fail(out_err, kInvalid, "invalid config_json");
      std::string error;
      if (!parse_engine_config(doc, config, error)) return fail(out_err, kInvalid, error);
      // The contains test must come before the lookup: operator[] on a const JSON object has no
      // defined result for a missing key.
      if (doc.is_object() && doc.contains("restore_records")) {
        const auto& flag = doc["restore_records"];
        if (!flag.is_boolean()) return fail(out_err, kInvalid, "restore_records must be boolean");
        options.restore_records = flag.get<bool>();
      }
    }
    auto shared = std::make_shared<const Config>(std::move(config));
    auto started = EngineRuntime::start(shared, std::move(options));
    // A start that reports success without a runtime is refused too, so a handle that is given out
    // always holds one.
    if (!started.ok() || !started.value) return fail(out_err, kInternal, started.error);
    // The out-pointer is written only after the allocation, so a throwing new still leaves it null
    // as cleared above.
    auto* holder = new EngineHolder{shared, std::move(started.value)};
    *out_engine = holder;
    return kOk;
  });
}

// There is no status to report through, so exceptions end in the log; one that left a noexcept
// function would terminate the process.
void cv_engine_begin_stop(EngineHolder* engine) noexcept {
  try {
    if (auto* runtime = runtime_of(engine)) runtime->begin_stop();
  } catch (const std::exception& e) {
    engine_log(std::string("cv_engine_begin_stop threw: ") + e.what());
  } catch (...) {
    engine_log("cv_engine_begin_stop threw unknown exception");
  }
}

void cv_engine_stop(EngineHolder* engine) noexcept {
  if (engine == nullptr) return;
  try {
    if (engine->runtime) {
      // Repeated here for callers that never called cv_engine_begin_stop: waiters are told to give
      // up before the stop.
      engine->runtime->begin_stop();
      engine->runtime->stop();
    }
  } catch (const std::exception& e) {
    engine_log(std::string("cv_engine_stop threw: ") + e.what());
    return;
  } catch (...) {
    engine_log("cv_engine_stop threw unknown exception");
    return;
  }
  try {
    // The runtime goes while the holder still has its configuration. The Config itself lives on as
    // long as anything else shares it.
    engine->runtime.reset();
    engine->config.reset();
    delete engine;
  } catch (const std::exception& e) {
    engine_log(std::string("cv_engine_stop threw: ") + e.what());
  } catch (...) {
    engine_log("cv_engine_stop threw unknown exception");
  }
}

int32_t cv_engine_get_stats(EngineHolder* engine, char** out_json, char** out_err) noexcept {
  clear_out(out_json);
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || out_json == nullptr) return fail(out_err, kInvalid, kInvalidArguments);
    auto text = render_document(runtime->stats().stats_json());
    if (!text.ok()) return fail(out_err, kInternal, text.error);
    *out_json = copy_text(text.value);
    return kOk;
  });
}

int32_t cv_engine_update_config(EngineHolder* engine, const char* config_json,
                                char** out_err) noexcept {
  clear_out(out_err);
  return guarded(out_err, [&]() -> std::int32_t {
    auto* runtime = runtime_of(engine);
    if (runtime == nullptr || config_json == nullptr)
      return fail(out_err, kInvalid, kInvalidArguments);
    // A refused patch comes back as a result and answers 1; only an exception becomes 5.
    const auto applied = runtime->update_limits(config_json);
    if (!applied.ok()) return fail(out_err, kInvalid, applied.error);
    return kOk;
  });
}

// Both release functions must stay paired with malloc, as used by copy_text and
// cv_engine_export_torrent.
void cv_string_free(char* text) noexcept { std::free(text); }
void cv_buffer_free(uint8_t* buf) noexcept { std::free(buf); }

}  // extern "C"
