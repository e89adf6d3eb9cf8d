#include "server/upstream.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "browser/address.h"

namespace quillery::server {

namespace {

// The method as error texts name the operation: "Get", "Post".
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one exchange, reached from curl's callbacks.
struct Exchange {
  const Context* ctx = nullptr;
  CURL* easy = nullptr;
  const UpstreamClient::OnHead* on_head = nullptr;
  const UpstreamClient::OnBody* on_body = nullptr;
  Header header;              // of the answer being read
  bool has_location = false;  // in the answer being read
  bool head_done = false;     // the final answer's head was handed over
  bool stopped = false;       // a callback asked to stop

  static size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (x->head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
      x->header = Header();
      x->has_location = false;
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &code);
      // curl follows these when they name a Location and skips their bodies.
      bool followed = x->has_location &&
                      (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
      if (code < 200 || followed) return len;
      x->head_done = true;
      if (!(*x->on_head)(static_cast<int>(code), x->header)) {
        x->stopped = true;
        return 0;
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    std::string_view name = line.substr(0, colon);
    if (EqualFoldASCII(name, "location")) x->has_location = true;
    x->header.Add(name, TrimASCII(line.substr(colon + 1)));
    return len;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t len = size * n;
    if (len == 0) return 0;
    if (!(*x->on_body)(std::string_view(data, len))) {
      x->stopped = true;
      return 0;
    }
    return len;
  }

  // Aborts the transfer as soon as the caller's context ends.
  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
  }
};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct UpstreamClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

UpstreamClient::UpstreamClient() {
  GlobalInit();
  shared_ = std::make_unique<Shared>();
}

UpstreamClient::~UpstreamClient() = default;

Status UpstreamClient::CheckURL(std::string_view url) {
  GlobalInit();
  CURLU* u = curl_url();
  std::string s(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail(Errorf("parse %q: %s", url, curl_url_strerror(rc)));
  return {};
}

Result<UpstreamEnd> UpstreamClient::Do(const Context& ctx, const UpstreamRequest& req,
                                       const OnHead& on_head, const OnBody& on_body) const {
  const std::string op = OpName(req.method);
  if (auto e = ctx.Err()) return Fail(Errorf("%s %q: %w", op, req.url, *e));

  // Declared before the handle that points at them, so they outlive it.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  curl_slist* list = nullptr;
  for (const auto& h : req.headers) list = curl_slist_append(list, h.c_str());
  // curl would otherwise ask larger POSTs to wait for 100 Continue.
  if (req.method == "POST") list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  Exchange x;
  x.ctx = &ctx;
  x.on_head = &on_head;
  x.on_body = &on_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(Errorf("%s %q: cannot create a curl handle", op, req.url));
  CURL* e = easy.get();
  x.easy = e;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // Larger pieces cost fewer hand-overs to the reply; memory stays constant.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L << 10);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  std::string proxy;
  if (auto parts = browser::SplitURL(req.url)) {
    proxy = browser::ProxyFor(browser::ProxyEnv::FromEnvironment(), parts->scheme, parts->host,
                              parts->port);
  }
  // An explicit empty proxy also keeps curl from reading the environment
  // by rules of its own.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

  // A multi handle of its own lets the context's end wake the wait at once.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  CURLM* m = multi.get();
  // The connection cache is the share's, but its size limit comes from the
  // multi handle (by default four per transfer); keep a pool large enough
  // for the exchanges in flight.
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 32L);
  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_OK;
  bool canceled = false;
  {
    auto reg = ctx.OnDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return Fail(Errorf("%s %q: %s", op, req.url, curl_multi_strerror(mc)));
      }
      if (running == 0) break;
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  if (!canceled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, e);

  UpstreamEnd end;
  end.stopped = x.stopped;
  if (x.stopped || (!canceled && result == CURLE_OK)) {
    if (!x.head_done) return Fail(Errorf("%s %q: no answer", op, req.url));
    return end;
  }
  Error cause;
  if (auto ce = ctx.Err(); ce && (canceled || result == CURLE_ABORTED_BY_CALLBACK)) {
    cause = Errorf("%s %q: %w", op, req.url, *ce);
  } else {
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result);
    cause = Error(Format("%s %q: %s", op, req.url, why));
  }
  if (!x.head_done) return Fail(cause);
  end.body_error = cause;
  return end;
}

}  // namespace quillery::server
