#pragma once
// The settings of the two kinds of pool: the process-wide default pool, and
// a dedicated pool made for a client configuration with TLS settings, a
// proxy or a credential plugin of its own.

#include <string_view>

#include "platform/base/error.h"
#include "platform/kubeconfig/client_config.h"
#include "platform/transport/pool.h"

namespace brindlow::transport {

// True when the configuration needs no pool of its own.
bool usesDefaultPool(const kubeconfig::ClientConfig& config);

// Fixed settings; proxies from the environment; no HTTP/2 health check.
PoolSettings defaultPoolSettings();

// Settings for a dedicated pool, reading DISABLE_HTTP2,
// HTTP2_READ_IDLE_TIMEOUT_SECONDS, HTTP2_PING_TIMEOUT_SECONDS and the
// NO_PROXY CIDR blocks now, with their log lines. Throws brindlow::Error for
// bad TLS settings or a bad proxy URL.
PoolSettings dedicatedPoolSettings(const kubeconfig::ClientConfig& config);

// A whole decimal number with an optional sign, or the error
// `strconv.Atoi: parsing "<text>": invalid syntax` (or value out of range).
Result<int> parseWholeNumber(std::string_view text);

// The variable as a whole number; its default, with a warning line, when it
// is set but not one.
int http2SecondsFromEnvironment(const char* name, int defaultValue);

}  // namespace brindlow::transport
