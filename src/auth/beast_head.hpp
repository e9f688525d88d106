#pragma once
// RequestHead of a Beast request; the views point into `req`, which must
// outlive the result.
#include <utility>  // before Asio, for g++ 12 in C++20 mode

#include <boost/beast/http/message.hpp>
#include <string_view>

#include "auth/request_head.hpp"

namespace corvanta::auth {

template <class Fields>
RequestHead request_head_of(const boost::beast::http::header<true, Fields>& req) {
  namespace http = boost::beast::http;
  auto view = [](auto sv) { return std::string_view(sv.data(), sv.size()); };
  RequestHead head;
  head.authority = target_authority(view(req.target()));
  for (auto [it, end] = req.equal_range(http::field::host); it != end; ++it)
    head.host_headers.push_back(view(it->value()));
  for (auto [it, end] = req.equal_range(http::field::origin); it != end; ++it)
    head.origin_headers.push_back(view(it->value()));
  return head;
}

}  // namespace corvanta::auth
