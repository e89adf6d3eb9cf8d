#include "browser/retry.h"

namespace quillery::browser {

Result<std::string> retryGetContent(const Context& ctx, const Logger& log, BrowserClient& client,
                                    const ContentRequest& req, int maxAttempts,
                                    std::chrono::nanoseconds baseDelay) {
  auto pause = baseDelay;
  Error last("no attempt made");
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    auto html = client.GetContent(ctx, req);
    if (html) return html;
    last = html.error();
    if (ctx.Done()) return Fail(last);
    if (attempt < maxAttempts) {
      log.Warn("chapter fetch failed, retrying", {{"url", req.URL},
                                                  {"attempt", attempt},
                                                  {"max_attempts", maxAttempts},
                                                  {"retry_in", pause},
                                                  {"err", last}});
      if (auto st = Sleep(ctx, pause); !st) return Fail(st.error());
      pause *= 2;
    }
  }
  return Fail(last);
}

}  // namespace quillery::browser
