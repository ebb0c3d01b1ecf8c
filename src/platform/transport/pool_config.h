#pragma once
// The settings of the two kinds of pool: the process-wide default pool, and
// a dedicated pool made for a client configuration with TLS settings, a
// proxy or a credential plugin of its own.

#include <string_view>

#include "platform/base/error.h"
#include "platform/kubeconfig/client_config.h"
#include "platform/transport/pool.h"

namespace brindlow::transport {

// True when the chain needs no pool of its own: no TLS client settings (the
// configuration's, or a plugin's certificate callback), no proxy URL and no
// dialler of its own (a credential plugin in use brings one).
bool usesDefaultPool(const kubeconfig::ClientConfig& config, bool pluginCertSource, bool customDialler);

// Fixed settings; proxies from the environment; no HTTP/2 health check.
PoolSettings defaultPoolSettings();

// Settings for a dedicated pool with the chain's TLS client settings and
// dialler (null: net::dialTcp), reading DISABLE_HTTP2,
// HTTP2_READ_IDLE_TIMEOUT_SECONDS, HTTP2_PING_TIMEOUT_SECONDS and the
// NO_PROXY CIDR blocks now, with their log lines. Throws brindlow::Error for
// a bad proxy URL.
PoolSettings dedicatedPoolSettings(const kubeconfig::ClientConfig& config, net::TlsClientConfig tls,
                                   Dialler dialler = nullptr);

// A whole decimal number with an optional sign, or the error
// `strconv.Atoi: parsing "<text>": invalid syntax` (or value out of range).
Result<int> parseWholeNumber(std::string_view text);

// The variable as a whole number; its default, with a warning line, when it
// is set but not one.
int http2SecondsFromEnvironment(const char* name, int defaultValue);

}  // namespace brindlow::transport
