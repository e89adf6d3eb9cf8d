/*
 * Turns the fetch records into JSON request bodies and reads scrape answers back into records. The
 * ToJSON overloads set keys in the order they are to be written and nest through one another,
 * leaving most optional keys out at their default values. Decoding walks down from the top level
 * to the result lists and their elements, passing along a path such as data[0].results[2] so that
 * an error names the spot. The first value of a wrong type ends the walk, and no partial answer is
 * returned.
 */
#include "browser/records.h"

#include "base/format.h"

namespace quillery::browser {

Json ToJSON(const WaitForSelector& w) {
  Json j = Json::object();
  j["selector"] = w.Selector;
  // Only 0 drops the key; a negative timeout would be written as it stands.
  if (w.Timeout != 0) j["timeout"] = w.Timeout;
  return j;
}

Json ToJSON(const browser::GotoOptions& g) {
  Json j = Json::object();
  if (g.Timeout != 0) j["timeout"] = g.Timeout;
  if (!g.WaitUntil.empty()) j["waitUntil"] = g.WaitUntil;
  return j;
}

Json ToJSON(const ContentRequest& r) {
  Json j = Json::object();
  j["url"] = r.URL;
  if (r.WaitFor) j["waitForSelector"] = ToJSON(*r.WaitFor);
  if (r.WaitForTimeout != 0) j["waitForTimeout"] = r.WaitForTimeout;
  if (!r.RejectResourceTypes.empty()) j["rejectResourceTypes"] = r.RejectResourceTypes;
  // Only the presence of the optional is tested, so settings left at their defaults still write an
  // empty object, {}.
  if (r.GotoOptions) j["gotoOptions"] = ToJSON(*r.GotoOptions);
  if (r.BestAttempt) j["bestAttempt"] = true;
  return j;
}

Json ToJSON(const ScrapeElement& e) {
  Json j = Json::object();
  j["selector"] = e.Selector;
  if (e.Timeout != 0) j["timeout"] = e.Timeout;
  return j;
}

Json ToJSON(const ScrapeRequest& r) {
  Json j = Json::object();
  j["url"] = r.URL;
  if (r.Elements) {
    Json list = Json::array();
    for (const auto& e : *r.Elements) list.push_back(ToJSON(e));
    j["elements"] = std::move(list);
  } else {
    j["elements"] = nullptr;
  }
  if (r.WaitFor) j["waitForSelector"] = ToJSON(*r.WaitFor);
  if (r.GotoOptions) j["gotoOptions"] = ToJSON(*r.GotoOptions);
  return j;
}

namespace {

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "null";
  }
}

// For {"data":[{"selector":3}]} the text reads: json: cannot read number as string at
// data[0].selector.
Error typeError(const Json& v, std::string_view want, std::string_view where) {
  return Errorf("json: cannot read %s as %s at %s", typeName(v), want, where);
}

// Looks up key in an object; nullptr when absent or null.
const Json* field(const Json& obj, const char* key) {
  // The result points into obj, so it must not be used after obj is changed or destroyed. Callers
  // make sure that obj is an object first.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null key counts as success and leaves *out alone, so the caller's default stays.
// The type is checked before the value is taken, and a mismatch also leaves *out untouched.
Status readString(const Json& obj, const char* key, std::string_view where, std::string* out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(typeError(*v, "string", where));
  *out = v->get<std::string>();
  return {};
}

// Follows readString's rule for absent keys. A fraction such as 1.5 fails instead of being
// rounded, and digits inside a string are not converted.
Status readInt(const Json& obj, const char* key, std::string_view where, int64_t* out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(u);
      return {};
    }
  }
  return Fail(typeError(*v, "integer", where));
}

Result<ScrapeElement> readElement(const Json& v, const std::string& where) {
  ScrapeElement e;
  // A null entry becomes an empty element instead of being dropped, so the records keep the
  // positions of the JSON list.
  if (v.is_null()) return e;
  if (!v.is_object()) return Fail(typeError(v, "object", where));
  if (auto s = readString(v, "selector", where + ".selector", &e.Selector); !s) {
    return Fail(s.error());
  }
  if (auto s = readInt(v, "timeout", where + ".timeout", &e.Timeout); !s) return Fail(s.error());
  return e;
}

Result<ScrapeResult> readResult(const Json& v, const std::string& where) {
  ScrapeResult r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(typeError(v, "object", where));
  if (auto s = readString(v, "selector", where + ".selector", &r.Selector); !s) {
    return Fail(s.error());
  }
  // An absent or null list leaves Results empty, just as [] does.
  if (const Json* list = field(v, "results")) {
    if (!list->is_array()) return Fail(typeError(*list, "list", where + ".results"));
    for (size_t i = 0; i < list->size(); ++i) {
      auto e = readElement((*list)[i], Format("%s.results[%d]", where, i));
      if (!e) return Fail(e.error());
      r.Results.push_back(std::move(*e));
    }
  }
  return r;
}

}  // namespace

Result<ScrapeResponse> DecodeScrapeResponse(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  const Json& root = *parsed;
  ScrapeResponse resp;
  // A body of plain null is a valid answer with no data; an empty body has already failed in the
  // parser.
  if (root.is_null()) return resp;
  if (!root.is_object()) return Fail(typeError(root, "object", "top level"));
  if (const Json* data = field(root, "data")) {
    if (!data->is_array()) return Fail(typeError(*data, "list", "data"));
    for (size_t i = 0; i < data->size(); ++i) {
      auto r = readResult((*data)[i], Format("data[%d]", i));
      if (!r) return Fail(r.error());
      resp.Data.push_back(std::move(*r));
    }
  }
  return resp;
}

}  // namespace quillery::browser
