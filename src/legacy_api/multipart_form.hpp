#pragma once
// A bounded reader of multipart/form-data bodies held in memory. It reads
// one part at a time, so a caller sees the parts in order and may stop at
// the first one it refuses. Hostile input costs linear time: the delimiter
// search never looks at a byte twice, header lines and header blocks are
// bounded, and so is the number of parts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::legacy_api {

struct MultipartLimits {
  std::size_t max_parts = 256;
  std::size_t max_header_line = 8192;     // bytes of one header line, CRLF excluded
  std::size_t max_header_block = 16384;   // bytes of all header lines of one part
  std::size_t max_header_lines = 32;
};

// The boundary of a multipart/form-data Content-Type (1 to 70 characters of
// the boundary alphabet, quoted or not); 400 otherwise.
Result<std::string, ApiError> multipart_boundary(std::string_view content_type);

struct MultipartPart {
  std::optional<std::string> name;      // from Content-Disposition: form-data
  std::optional<std::string> filename;
  std::string_view content;             // a view into the body
};

class MultipartReader {
 public:
  // `body` must outlive the reader and the parts it returns.
  MultipartReader(std::string_view body, std::string_view boundary, MultipartLimits limits = {});

  // The next part; none once the closing delimiter was read. A malformed or
  // truncated body gives a 400 error, and every later call the same one.
  Result<std::optional<MultipartPart>, ApiError> next();

 private:
  std::size_t find_delimiter(std::size_t from) const;  // npos when absent
  Result<std::optional<MultipartPart>, ApiError> fail(std::string what);

  std::string_view body_;
  std::string delimiter_;         // "\r\n--" + boundary
  std::vector<std::size_t> kmp_;  // failure function of delimiter_
  MultipartLimits limits_;
  std::size_t pos_ = 0;           // at "--boundary" of the next delimiter line
  std::size_t parts_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::optional<ApiError> error_;
};

}  // namespace corvanta::legacy_api
