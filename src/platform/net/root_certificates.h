#pragma once
// Certificate-authority data (PEM) as trusted roots: the one reader that both
// the start-up check and the TLS client's trust store use, so that what
// passes start-up is exactly what verification trusts.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace brindlow::net {

// The DER of every certificate the data holds that can be trusted: each
// "CERTIFICATE" block without header lines whose content is one whole X.509
// certificate, in order. Other blocks and text between blocks are passed
// over, as are certificate blocks that do not parse.
std::vector<std::string> rootCertificateDers(std::string_view pem);

// Success when rootCertificateDers(pem) is not empty; otherwise the cause,
// found by walking the data block by block: "unable to parse bytes as PEM
// block" (a stretch that is no PEM block), "failed to parse certificate:
// <why>" (the first certificate block without headers that does not parse) or
// "no valid certificate authority data seen".
Result<void> checkRootCertificates(std::string_view pem);

}  // namespace brindlow::net
