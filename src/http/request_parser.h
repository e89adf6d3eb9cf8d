// RequestParser reads one HTTP request into the server's own fields: method,
// target, version, headers (values trimmed of spaces and tabs) and the whole
// body, chunked or not. Beast's own message type refuses a field over 64 KiB
// by throwing, while a browser sends every cookie of the host in one field;
// the parser's header and body limits are set by its user.
//
// One parser reads one request on one connection; not thread-safe.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header.h"

namespace quillery::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;
  std::string body;

 private:
  using ErrorCode = boost::system::error_code;
  using BeastView = boost::beast::string_view;

  static std::string_view view(BeastView s) { return {s.data(), s.size()}; }

  void on_request_impl(boost::beast::http::verb, BeastView method_str, BeastView target_str, int v,
                       ErrorCode&) override {
    method = view(method_str);
    target = view(target_str);
    version = v;
  }
  void on_response_impl(int, BeastView, int, ErrorCode&) override {}
  void on_field_impl(boost::beast::http::field, BeastView name, BeastView value,
                     ErrorCode&) override {
    std::string_view v = view(value);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    header.Add(view(name), v);
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, ErrorCode&) override {
    // The connection has refused lengths over its body limit by now.
    if (length) body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(BeastView data, ErrorCode&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, BeastView, ErrorCode&) override {}
  size_t on_chunk_body_impl(std::uint64_t, BeastView data, ErrorCode&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(ErrorCode&) override {}
};

}  // namespace quillery::http
