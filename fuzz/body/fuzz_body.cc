// The request-body readers. The input's first line is the Content-Type, the
// rest the body, read as a POST with a query string. What must hold for any
// body: a JSON body that reads writes out and reads back to the same value;
// the form holds the body's values first and the query's after them, and a
// URL-encoded body gives exactly what the query reader gives for it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/query.h"
#include "http/reply.h"
#include "http/request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? in : in.substr(nl + 1);

  if (auto json = quillery::http::DecodeJSONBody(body)) {
    auto again = quillery::http::DecodeJSONBody(json->dump());
    check(again.has_value() && *again == *json);
  }

  quillery::http::Request r;
  r.method = "POST";
  r.target = "/ui/scrape/book?url=q&x=%41";
  check(quillery::http::ParseTarget(&r));
  r.header.Set("Content-Type", type);
  r.body = std::string(body);
  quillery::http::ParseForm(&r);
  const auto& form = r.form.pairs();
  const auto& query = r.query.pairs();
  check(form.size() >= query.size());
  const size_t from_body = form.size() - query.size();
  for (size_t i = 0; i < query.size(); ++i) check(form[from_body + i] == query[i]);
  if (r.header.Get("Content-Type") == "application/x-www-form-urlencoded") {
    check(quillery::http::ParseQuery(body).pairs() ==
          std::vector<quillery::http::Values::Pair>(form.begin(), form.begin() + from_body));
  }
  return 0;
}
