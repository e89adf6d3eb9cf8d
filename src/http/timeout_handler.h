// A time limit around one handler.
//
// The wrapped handler runs on a thread of its own with a request context that
// also ends `limit` after the start. What it writes is held back and sent
// only when it returns in time. If the limit passes first, the client gets
// 503 with `body` (typed `content_type`; when that is empty no type is set,
// so it is detected) and whatever
// the handler writes afterwards is dropped; if the client goes away first,
// the handler's context ends at once and no body is written. The wrapper does
// not wait for a handler that overran; that handler goes on until it returns.
//
// The reply's write deadline is moved to `limit` + `write_slack` from the
// start, so that a reply produced just inside the limit can still be sent.
// The returned handler is thread-safe as long as `handler` is.
#pragma once

#include <string>

#include "base/context.h"
#include "http/response_writer.h"

namespace quillery::http {

Handler timeoutHandler(Handler handler, Clock::duration limit, std::string body,
                       Clock::duration write_slack = std::chrono::seconds(60),
                       std::string content_type = "");

}  // namespace quillery::http
