// Fetching again after a failure: a fixed number of attempts with a pause
// that doubles after each wait. Thread-safe as the client is.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "browser/browser_client.h"

namespace quillery::browser {

// GetContent with up to maxAttempts attempts, the first pause baseDelay;
// only the end of the context stops the retries early. Each failure before
// the last is logged at warn ("chapter fetch failed, retrying" with url,
// attempt, max_attempts, retry_in and err); the result is the page or the
// last attempt's error (the context's error when it ended a pause).
Result<std::string> retryGetContent(const Context& ctx, const Logger& log, BrowserClient& client,
                                    const ContentRequest& req, int maxAttempts,
                                    std::chrono::nanoseconds baseDelay);

}  // namespace quillery::browser
