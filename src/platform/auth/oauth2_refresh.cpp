/*
 * Runs OpenID Connect discovery and the OAuth 2.0 refresh-token grant over an IdpClient.
 * discoverTokenEndpoint fetches the issuer's configuration document and returns its
 * token_endpoint. refreshToken posts the grant, first with Basic client credentials and, after any
 * failure, again with them as form fields. parseAnswer reads each answer as either a form or JSON.
 * oneAttempt then turns it into a TokenAnswer or an "oauth2: ..." error.
 */
#include "platform/auth/oauth2_refresh.h"

#include <nlohmann/json.hpp>

#include "platform/auth/form.h"
#include "platform/base/base64.h"
#include "platform/base/quote.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace brindlow::auth {

namespace {

using nlohmann::json;

// RFC 6749 5.1: the answer is read up to this size; the rest is ignored.
constexpr size_t kMaxTokenAnswerBytes = 1u << 20;

// The fields of an answer, as texts; JSON members that are not texts are
// absent except where noted.
struct Fields {
  std::map<std::string, std::string> text;
  // Tells an id_token sent as a string (even an empty one) apart from one that is absent or is a
  // JSON non-string.
  bool idTokenIsText = false;
  // has treats an empty value as absent; get returns "" for a missing key.
  bool has(const std::string& k) const { return text.count(k) && !text.at(k).empty(); }
  std::string get(const std::string& k) const { return text.count(k) ? text.at(k) : ""; }
};

Result<Fields> parseAnswer(const IdpReply& reply) {
  Fields f;
  // Form and text/plain bodies are parsed as forms; any other content type, including none, is
  // tried as JSON.
  if (http::isMediaType(reply.contentType, "application/x-www-form-urlencoded") ||
      http::isMediaType(reply.contentType, "text/plain")) {
    auto form = parseForm(reply.body);
    if (!form) return Error(std::string("oauth2: cannot parse response: ") + form.error().what());
    f.text = std::move(*form);
    // Every form value is text, so the key being present is enough.
    f.idTokenIsText = f.text.count("id_token") > 0;
    return f;
  }
  json doc;
  try {
    doc = json::parse(reply.body);
  } catch (const json::parse_error& e) {
    return Error("oauth2: cannot parse json: invalid JSON at byte " + std::to_string(e.byte));
  } catch (const json::out_of_range&) {
    // A number too large for a double.
    return Error("oauth2: cannot parse json: number out of range");
  }
  if (!doc.is_object()) return Error("oauth2: cannot parse json: the answer is not a JSON object");
  for (const char* key : {"access_token", "token_type", "refresh_token", "error", "error_description", "error_uri",
                          "id_token"}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (it->is_string()) {
      f.text[key] = it->get<std::string>();
      if (std::string(key) == "id_token") f.idTokenIsText = true;
    } else if (std::string(key) != "id_token" && !it->is_null()) {
      return Error(std::string("oauth2: cannot parse json: ") + key + " is not a string");
    }
  }
  return f;
}

// "oauth2: "code" "description" "uri"".
std::string errorCodeText(const Fields& f) {
  // Called only when "error" is present; the description and the URI are appended only when they
  // are not empty.
  std::string text = "oauth2: " + quote(f.get("error"));
  if (f.has("error_description")) text += " " + quote(f.get("error_description"));
  if (f.has("error_uri")) text += " " + quote(f.get("error_uri"));
  return text;
}

Result<TokenAnswer> oneAttempt(IdpClient& client, const std::string& endpoint, const RefreshGrant& grant,
                               bool basicAuth) {
  std::map<std::string, std::string> form{{"grant_type", "refresh_token"}, {"refresh_token", grant.refreshToken}};
  std::string authorization;
  if (basicAuth) {
    // RFC 6749 2.3.1: both parts form-encoded before the basic scheme.
    authorization = "Basic " + base64Encode(http::queryEscape(grant.clientId) + ":" +
                                            http::queryEscape(grant.clientSecret));
  } else {
    // An empty id or secret is left out of the form rather than sent as an empty field.
    if (!grant.clientId.empty()) form["client_id"] = grant.clientId;
    if (!grant.clientSecret.empty()) form["client_secret"] = grant.clientSecret;
  }
  bool readFailed = false;
  auto reply = client.postForm(endpoint, encodeForm(form), authorization, kMaxTokenAnswerBytes, &readFailed);
  if (!reply) {
    // Only body-read failures get the prefix; errors from the URL or the round trip come back
    // unchanged.
    if (readFailed) return Error(std::string("oauth2: cannot fetch token: ") + reply.error().what());
    return reply.error();
  }
  // For a non-2xx answer, the provider's error code is used when the body parses and names one.
  // Otherwise the status and the raw body (at most 1 MiB) are reported.
  if (reply->status < 200 || reply->status > 299) {
    auto f = parseAnswer(*reply);
    if (f && f->has("error")) return Error(errorCodeText(*f));
    return Error("oauth2: cannot fetch token: " + reply->statusText + "\nResponse: " + reply->body);
  }
  auto f = parseAnswer(*reply);
  if (!f) return f.error();
  // A 2xx answer carrying an error field still fails.
  if (f->has("error")) return Error(errorCodeText(*f));
  if (!f->has("access_token")) return Error("oauth2: server response missing access_token");
  TokenAnswer answer;
  answer.accessToken = f->get("access_token");
  // When the answer has no refresh token, or an empty one, the token that was sent is kept.
  answer.refreshToken = f->has("refresh_token") ? f->get("refresh_token") : grant.refreshToken;
  if (f->idTokenIsText) answer.idToken = f->get("id_token");
  return answer;
}

}  // namespace

Result<std::string> discoverTokenEndpoint(IdpClient& client, const std::string& issuerUrl) {
  std::string base = issuerUrl;
  if (!base.empty() && base.back() == '/') base.pop_back();
  auto reply = client.get(base + "/.well-known/openid-configuration");
  if (!reply) return reply.error();
  if (reply->status != 200) {
    std::string body = reply->body;
    // Bodies longer than 80 bytes are cut to their first 80 followed by "...".
    if (body.size() > 80) body = body.substr(0, 80) + "...";
    return Error("oidc: failed to query metadata endpoint " + reply->statusText + ": " + quote(body));
  }
  json doc;
  try {
    doc = json::parse(reply->body);
  } catch (const json::parse_error& e) {
    return Error("oidc: failed to decode provider discovery object: invalid JSON at byte " +
                 std::to_string(e.byte));
  } catch (const json::out_of_range&) {
    return Error("oidc: failed to decode provider discovery object: number out of range");
  }
  if (!doc.is_object()) return Error("oidc: failed to decode provider discovery object: not a JSON object");
  auto it = doc.find("token_endpoint");
  // This check comes before the get<std::string> calls below, which would otherwise throw on a
  // non-string value.
  if (it != doc.end() && !it->is_string() && !it->is_null())
    return Error("oidc: failed to decode provider discovery object: token_endpoint is not a string");
  // Absent, null and empty all count as a missing endpoint.
  if (it == doc.end() || it->is_null() || it->get<std::string>().empty())
    return Error("oidc: discovery object doesn't contain a token_endpoint");
  return it->get<std::string>();
}

Result<TokenAnswer> refreshToken(IdpClient& client, const std::string& tokenEndpoint, const RefreshGrant& grant) {
  auto first = oneAttempt(client, tokenEndpoint, grant, true);
  // Any failure of the first attempt, transport errors included, leads to the form-field attempt;
  // the first error is dropped, so the caller sees the second one.
  if (first) return first;
  return oneAttempt(client, tokenEndpoint, grant, false);
}

}  // namespace brindlow::auth
