/*
 * Encodes the ExecCredential request sent to a credential plugin and decodes the JSON the plugin
 * prints, including its RFC 3339 expiry. encodeExecCredential builds the spec with optional
 * cluster fields. decodeExecCredential checks kind and apiVersion, reads the status strings, and
 * requires either a token or a full certificate and key pair. parseRfc3339 turns a timestamp into
 * a system clock point and clamps times outside the clock's range.
 */
#include "platform/auth/exec_credential.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <ctime>

#include "platform/base/base64.h"
#include "platform/base/quote.h"

namespace brindlow::auth {

namespace {

using nlohmann::json;

// "client.authentication.k8s.io/v1" as group and version; a text without
// "/" is a version of the core group.
std::string groupVersion(std::string_view apiVersion) {
  size_t slash = apiVersion.find('/');
  // A version without a slash prints with a leading "/": "v1" becomes "/v1", while
  // "client.authentication.k8s.io/v1" is left whole.
  if (slash == std::string_view::npos) return "/" + std::string(apiVersion);
  return std::string(apiVersion);
}

// Reads exactly n decimal digits starting at index at. It fails when the text is too short or any
// character is not a digit, and then leaves out unchanged.
bool digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Result<std::string> encodeExecCredential(const std::string& apiVersion, bool interactive, const ClusterInfo* cluster) {
  try {
    json spec = json::object();
    if (cluster) {
      json c = json::object();
      c["server"] = cluster->server;
      // Optional fields are written only when set, so false flags and empty strings do not appear
      // in the spec.
      if (!cluster->tlsServerName.empty()) c["tls-server-name"] = cluster->tlsServerName;
      if (cluster->insecureSkipTlsVerify) c["insecure-skip-tls-verify"] = true;
      if (!cluster->certificateAuthorityData.empty())
        c["certificate-authority-data"] = base64Encode(cluster->certificateAuthorityData);
      if (!cluster->proxyUrl.empty()) c["proxy-url"] = cluster->proxyUrl;
      if (cluster->disableCompression) c["disable-compression"] = true;
      // configJson is embedded as parsed JSON, not as a string; a parse failure is caught below
      // and reported as an encode error.
      if (!cluster->configJson.empty()) c["config"] = json::parse(cluster->configJson);
      spec["cluster"] = std::move(c);
    }
    spec["interactive"] = interactive;
    json object = {{"kind", "ExecCredential"}, {"apiVersion", apiVersion}, {"spec", std::move(spec)}};
    return object.dump() + "\n";
  } catch (const std::exception& e) {
    return Error(std::string("encode ExecCredentials: ") + e.what());
  }
}

Result<PluginAnswer> decodeExecCredential(std::string_view output, const std::string& apiVersion) {
  auto decodeError = [](const std::string& why) { return Error("decoding stdout: " + why); };
  json doc;
  try {
    doc = json::parse(output);
  } catch (const json::parse_error& e) {
    // The parser's own message quotes the input; ours gives the place only.
    return decodeError("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const json::out_of_range&) {
    // A number too large for a double: without this the plugin's output
    // ended the whole process.
    return decodeError("number out of range");
  }
  if (!doc.is_object()) return decodeError("the output is not a JSON object");
  auto text = [&](const json& obj, const char* key, std::string* out) -> bool {
    auto it = obj.find(key);
    // A missing or null key counts as empty and succeeds; only a present value that is not a
    // string fails.
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  std::string kind, version;
  if (!text(doc, "kind", &kind)) return decodeError("kind is not a string");
  if (!text(doc, "apiVersion", &version)) return decodeError("apiVersion is not a string");
  if (kind.empty()) return decodeError("Object 'Kind' is missing");
  if (version.empty()) return decodeError("Object 'apiVersion' is missing");
  // An unknown version and a known version with another kind get the same text. A known version
  // that differs from the configured one gets its own message below.
  if (version != kExecV1 && version != kExecV1beta1)
    return decodeError("no kind " + quote(kind) + " is registered for version " + quote(version));
  if (kind != "ExecCredential")
    return decodeError("no kind " + quote(kind) + " is registered for version " + quote(version));
  if (version != apiVersion)
    return Error("exec plugin is configured to use API version " + groupVersion(apiVersion) +
                 ", plugin returned version " + groupVersion(version));

  auto status = doc.find("status");
  // An absent or null status has its own message; a status that is present but not an object is a
  // decoding error.
  if (status == doc.end() || status->is_null()) return Error("exec plugin didn't return a status field");
  if (!status->is_object()) return decodeError("status is not an object");
  PluginAnswer answer;
  std::string expiry;
  if (!text(*status, "token", &answer.token)) return decodeError("status.token is not a string");
  if (!text(*status, "clientCertificateData", &answer.certPem))
    return decodeError("status.clientCertificateData is not a string");
  if (!text(*status, "clientKeyData", &answer.keyPem)) return decodeError("status.clientKeyData is not a string");
  if (!text(*status, "expirationTimestamp", &expiry))
    return decodeError("status.expirationTimestamp is not a string");
  if (!expiry.empty()) {
    answer.expiry = parseRfc3339(expiry);
    if (!answer.expiry) return decodeError("parsing time " + quote(expiry) + ": not an RFC 3339 time");
  }
  // A token alone passes, and so do a certificate and key together; a certificate without a key,
  // or a key without a certificate, is rejected by the next check.
  if (answer.token.empty() && answer.certPem.empty() && answer.keyPem.empty())
    return Error("exec plugin didn't return a token or cert/key pair");
  if (answer.certPem.empty() != answer.keyPem.empty())
    return Error("exec plugin returned only certificate or key, not both");
  return answer;
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The fixed part YYYY-MM-DDTHH:MM:SS takes 19 characters, and at least 20 are required because a
  // zone designator must follow.
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) || s[7] != '-' ||
      !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &hour) || s[13] != ':' ||
      !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second))
    return std::nullopt;
  // Each field is range-checked on its own, and second may be 60.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  size_t p = 19;
  long long nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    long long scale = 100000000;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      // Fraction digits past the ninth are read but dropped: ".1234567891" gives 123456789
      // nanoseconds.
      if (scale > 0) nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  long offsetSeconds = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!digits(s, p + 1, 2, &oh) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2, &om))
      return std::nullopt;
    // The offset is subtracted below to reach UTC: "+02:00" gives 7200, so 12:00+02:00 becomes
    // 10:00 UTC.
    offsetSeconds = (oh * 3600L + om * 60L) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, ignoring the local time zone.
  time_t t = ::timegm(&tm) - offsetSeconds;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262): a time
  // beyond that is the clock's end, not an overflow to some other time.
  using Clock = std::chrono::system_clock;
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (t > kLimit) return Clock::time_point::max();
  if (t < -kLimit) return Clock::time_point::min();
  auto point = Clock::from_time_t(t);
  return point + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace brindlow::auth
