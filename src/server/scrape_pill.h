// The status pill of a scrape started from the interface: a small fragment
// that reports the job and, while it runs, polls for its own replacement.
#pragma once

#include <string>
#include <string_view>

namespace quillery::server {

// state "running" (amber, polls GET /ui/scrape/status every 3 s), "busy"
// (yellow), "done" (green); any other state is the red error form. msg is
// escaped.
std::string scrapeStatusHTML(std::string_view state, std::string_view msg);

}  // namespace quillery::server
