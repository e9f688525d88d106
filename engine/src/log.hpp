#pragma once
// Engine diagnostics: whole lines to standard error under one process-wide
// lock. Callers put their component prefix ("registry: ", "evict: " ...)
// into the text.
#include <string_view>

namespace cv::engine {

void engine_log(std::string_view text);
// Only when ENGINE_DEBUG is a non-zero number (read once per process).
void engine_debug_log(std::string_view text);
// Only when ENGINE_TRACE is a non-zero number: "trace <ms since epoch> text".
void engine_trace_log(std::string_view text);

bool engine_debug_enabled();
bool engine_trace_enabled();

}  // namespace cv::engine
