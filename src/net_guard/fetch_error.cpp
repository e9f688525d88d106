/*
 * Turns a guarded request's error into an HTTP API error by switching on its kind, with the
 * message passed through unchanged.
 */
#include "net_guard/fetch_error.hpp"

namespace corvanta::net_guard {

ApiError api_error_from_fetch(const FetchError& error) {
  switch (error.kind) {
    case FetchErrorKind::Blocked:
    case FetchErrorKind::TooLarge:
      return api_error(400, error.message);
    case FetchErrorKind::Crowded:
      return api_busy(429, error.message, kFetchRetryAfterSecs);
    case FetchErrorKind::Busy:
      return api_busy(503, error.message, kFetchRetryAfterSecs);
    // Both leave the switch for the 502 below.
    case FetchErrorKind::BadStatus:
    case FetchErrorKind::Upstream:
      break;
  }
  return api_error(502, error.message);
}

}  // namespace corvanta::net_guard
