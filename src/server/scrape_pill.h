// The status pill of a scrape started from the interface: a small fragment
// that reports the job and, while it runs, polls for its own replacement.
#pragma once

#include <string>
#include <string_view>

namespace quillery::server {

// state "running" (amber, polls GET /ui/scrape/status every second), "busy"
// (yellow), "done" (green); any other state is the red error form. msg is
// escaped. A link, when href is not empty, follows the message (the book a
// finished job saved); it swaps the page like the interface's other links.
std::string scrapeStatusHTML(std::string_view state, std::string_view msg,
                             std::string_view href = {}, std::string_view link_text = {});

}  // namespace quillery::server
