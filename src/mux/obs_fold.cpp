/*
 * Finds folded lines incrementally: found resumes at checked_ as unread grows, and consumed moves
 * that mark back by what the parser took.
 */
#include "mux/obs_fold.hpp"

namespace corvanta::mux {

bool ObsFoldScan::found(std::string_view unread) {
  if (head_ended_) return false;
  for (std::size_t i = checked_; i < unread.size(); ++i) {
    const char c = unread[i];
    if (line_start_ && past_request_line_) {
      if (c == ' ' || c == '\t') return true;
      if (c == '\r' || c == '\n') {
        head_ended_ = true;  // what follows is the body or the next request
        return false;
      }
    }
    line_start_ = c == '\n';
    if (line_start_) past_request_line_ = true;
  }
  checked_ = unread.size();
  return false;
}

void ObsFoldScan::consumed(std::size_t n) {
  if (n < checked_) {
    checked_ -= n;
    return;
  }
  // Only whole lines are taken, so the next unread byte starts a line.
  checked_ = 0;
  line_start_ = true;
}

}  // namespace corvanta::mux
