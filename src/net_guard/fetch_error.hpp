#pragma once
// The error of every guarded outbound request: what was refused or failed,
// with the text callers show or log.
#include <cstdint>
#include <string>

#include "lib/api_error.hpp"

namespace corvanta::net_guard {

enum class FetchErrorKind {
  Blocked,    // target refused, or the URL could not be used
  TooLarge,   // the response body passed its byte limit
  BadStatus,  // a status the caller does not accept (`status` holds it)
  Upstream,   // the request itself failed
  Crowded,    // the requesting client runs its share of requests already
  Busy,       // no waiting place left, or none of the wait's time
};

// When a refused client may try again: a slot is held at most one
// transfer's time-out, and most are given back far sooner.
inline constexpr std::uint32_t kFetchRetryAfterSecs = 5;

struct FetchError {
  FetchErrorKind kind = FetchErrorKind::Upstream;
  std::string message;
  std::uint16_t status = 0;  // only for BadStatus

  static FetchError blocked(std::string text) { return {FetchErrorKind::Blocked, std::move(text), 0}; }
  static FetchError too_large(std::string text) { return {FetchErrorKind::TooLarge, std::move(text), 0}; }
  static FetchError upstream(std::string text) { return {FetchErrorKind::Upstream, std::move(text), 0}; }
  static FetchError crowded(std::string text) { return {FetchErrorKind::Crowded, std::move(text), 0}; }
  static FetchError busy(std::string text) { return {FetchErrorKind::Busy, std::move(text), 0}; }
  static FetchError bad_status(std::uint16_t status, std::string text) {
    return {FetchErrorKind::BadStatus, std::move(text), status};
  }
};

// Blocked and TooLarge are the caller's fault (400), Crowded is a client's
// limit (429 like the other per-client limits), Busy the shared bound's
// (503), both with Retry-After; the others are the far side's (502). The
// text is kept.
ApiError api_error_from_fetch(const FetchError& error);

}  // namespace corvanta::net_guard
