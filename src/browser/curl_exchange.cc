// The libcurl pieces shared by the exchanges (curl_exchange.h).
#include "browser/curl_exchange.h"

#include "base/format.h"
#include "browser/address.h"

namespace quillery::browser {

// Threads that arrive during the first call wait in call_once until it finishes, so none goes on
// with libcurl half initialised.
void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The first character is kept and only ASCII capitals after it are lowered: "POST" becomes "Post".
// An empty method stays empty, as the loop starts at 1.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

Status CheckCurlURL(std::string_view url, std::string_view shown) {
  CurlGlobalInit();
  CURLU* u = curl_url();
  // curl needs a terminated string, which a string_view does not promise.
  std::string s(url);
  // The flag lets through schemes curl cannot transfer; SetExchange is what limits exchanges to
  // http and https. An address without a scheme is refused, since no default is asked for.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail(Errorf("parse %q: %s", shown, curl_url_strerror(rc)));
  return {};
}

CurlShare::CurlShare(bool tls_sessions) {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &lockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &unlockShare);
  // libcurl keeps this address for the lock callbacks, so the object must stay where it is; that
  // is why copying is deleted.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (tls_sessions) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Easy handles attached to the share must be gone by now, because libcurl refuses to free a share
// in use.
CurlShare::~CurlShare() { curl_share_cleanup(share_); }

// Each kind of shared data has its own mutex, so work on the DNS cache does not block the
// connection cache. unlockShare must compute the same index.
void CurlShare::lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlShare*>(user)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
}

void CurlShare::unlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlShare*>(user)->locks_[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
}

CurlHeaders SetExchange(CURL* e, const CurlShare& share, char* errbuf, std::string_view method,
                        const std::string& url, const std::string& body,
                        const std::vector<std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // curl would otherwise ask larger POSTs to wait for 100 Continue.
  if (method == "POST") list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // HTTP/1.1 keeps a shared connection usable by one transfer at a time.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // curl stores only the pointer, so body must stay alive and unchanged until the transfer ends.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Any method other than "POST" is sent as GET; this also turns back a handle last used for a
    // POST.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  return CurlHeaders(list);
}

void SetCallbacks(CURL* e, void* data, curl_write_callback on_body, curl_write_callback on_header,
                  curl_xferinfo_callback on_progress) {
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, data);
  if (on_header != nullptr) {
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, data);
  }
  // Progress is off by default, and on_progress would not be called without this.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, data);
}

void SetEnvironmentProxy(CURL* e, std::string_view url) {
  std::string proxy;
  if (auto parts = SplitURL(url)) {
    proxy = ProxyFor(ProxyEnv::FromEnvironment(), parts->scheme, parts->host, parts->port);
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // curl copies it
}

TransferEnd RunTransfer(const Context& ctx, CURLM* m, CURL* e) {
  TransferEnd end;
  curl_multi_add_handle(m, e);
  {
    // Wakes the poll below from whichever thread ends the Context. A wakeup that arrives before
    // the poll starts is remembered, so none is lost. The registration lives only in this block,
    // so it ends before the caller can free m.
    auto reg = ctx.OnDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      end.multi = curl_multi_perform(m, &running);
      // The result is still CURLE_OK here, so callers must look at multi first.
      if (end.multi != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return end;
      }
      // Tested before the Context, so a transfer that has just finished is not reported as
      // canceled.
      if (running == 0) break;
      if (ctx.Done()) {
        end.canceled = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  if (!end.canceled) {
    int left = 0;
    // Must come before the handle is removed, as removal invalidates its messages.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) end.result = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, e);
  return end;
}

bool EndedByContext(const Context& ctx, const TransferEnd& end) {
  // The loop may notice the end itself, or a progress callback may abort first. An abort while the
  // Context is still live does not count.
  return ctx.Err() && (end.canceled || end.result == CURLE_ABORTED_BY_CALLBACK);
}

Error TransferError(const Context& ctx, const TransferEnd& end, const char* errbuf,
                    std::string_view op, std::string_view shown) {
  // The same test as EndedByContext; change both together. Wrapping keeps the Context's error
  // reachable as the cause.
  if (auto ce = ctx.Err(); ce && (end.canceled || end.result == CURLE_ABORTED_BY_CALLBACK)) {
    return Errorf("%s %q: %w", op, shown, *ce);
  }
  std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(end.result);
  return Error(Format("%s %q: %s", op, shown, why));
}

}  // namespace quillery::browser
