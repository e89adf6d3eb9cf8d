/*
 * Serves the login form, checks a posted password and logs a visitor out. The return address in
 * "next" passes through Access::SafeNext before it reaches the form or a Location header. access_
 * judges the password, and the handlers turn its outcome into a redirect or into the form again
 * with an error status.
 */
#include <ctemplate/template.h>

#include "server/render.h"
#include "http/reply.h"
#include "server/server.h"

namespace quillery::server {

using http::ReplyError;
using http::Request;
using http::ResponseWriter;

namespace {

// With an empty error the MESSAGE section stays hidden, as ctemplate shows a section only when
// asked.
std::string loginForm(std::string_view next, std::string_view error) {
  ctemplate::TemplateDictionary dict("login");
  dict.SetValue("NEXT", ctemplate::TemplateString(next.data(), next.size()));
  if (!error.empty()) {
    dict.SetValueAndShowSection("MESSAGE", ctemplate::TemplateString(error.data(), error.size()),
                                "ERROR");
  }
  std::string out;
  RenderTemplate("login", dict, &out);
  return out;
}

}  // namespace

void Server::handleLoginPage(ResponseWriter& w, const Request& r) {
  w.header().Set("Cache-Control", "no-store");
  renderPage(w, page_assets_, "Log in", loginForm(Access::SafeNext(r.FormValue("next")), ""));
}

void Server::handleLogin(ResponseWriter& w, const Request& r) {
  w.header().Set("Cache-Control", "no-store");
  std::string next = Access::SafeNext(r.FormValue("next"));
  // With no password set there is nothing to check, so the visitor goes straight on.
  if (!access_.password_set()) {
    w.header().Set("Location", next);
    ReplyError(w, "303 See Other", 303);
    return;
  }
  auto got = access_.Login(r, r.FormValue("password"));
  switch (got.outcome) {
    case Access::LoginResult::kOK:
      w.header().Add("Set-Cookie", got.set_cookie);
      w.header().Set("Location", got.next);
      ReplyError(w, "303 See Other", 303);
      return;
    case Access::LoginResult::kLocked: {
      w.header().Set("Retry-After", std::to_string(got.retry_after));
      std::string page;
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      // Status and header fields precede the body in HTTP, so both are settled before renderPage
      // writes.
      w.WriteHeader(429);
      // The page itself, with the reason; the status tells scripts.
      renderPage(w, page_assets_, "Log in",
                 loginForm(next, "Too many wrong passwords. Try again in a minute."));
      return;
    }
    case Access::LoginResult::kWrong:
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(401);
      renderPage(w, page_assets_, "Log in", loginForm(next, "Wrong password."));
      return;
  }
}

void Server::handleLogout(ResponseWriter& w, const Request& r) {
  w.header().Add("Set-Cookie", access_.LogoutCookie(r));
  // Without a password a login form would serve no purpose, so the redirect leads home.
  w.header().Set("Location", access_.password_set() ? "/login" : "/");
  ReplyError(w, "303 See Other", 303);
}

}  // namespace quillery::server
