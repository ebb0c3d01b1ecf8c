#pragma once
// The two exchanges of an oidc token refresh: OpenID Connect discovery of
// the token endpoint, and the OAuth 2.0 refresh-token grant (RFC 6749
// section 6).

#include <optional>
#include <string>

#include "platform/auth/idp_client.h"

namespace brindlow::auth {

// The token endpoint from "<issuer>/.well-known/openid-configuration".
// Errors: the transport's text, "oidc: failed to query metadata endpoint %s:
// %q", "oidc: failed to decode provider discovery object: %v", "oidc:
// discovery object doesn't contain a token_endpoint".
Result<std::string> discoverTokenEndpoint(IdpClient& client, const std::string& issuerUrl);

struct RefreshGrant {
  std::string clientId;
  std::string clientSecret;
  std::string refreshToken;
};

struct TokenAnswer {
  std::string accessToken;
  std::string refreshToken;            // the one sent when the answer has none
  std::optional<std::string> idToken;  // nullopt: "id_token" absent or not a text
};

// Basic authentication first, the client's id and secret as form fields on
// a second try. Errors are the "oauth2: ..." texts (without the "failed to
// refresh token: " in front).
Result<TokenAnswer> refreshToken(IdpClient& client, const std::string& tokenEndpoint, const RefreshGrant& grant);

}  // namespace brindlow::auth
