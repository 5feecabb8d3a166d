/*
 * Funnels each HTTP call through Request, which runs one libcurl transfer on a short-lived
 * namespace thread and waits for it. Get and Post hand back whatever status the server sent;
 * Register, Access and Release treat anything but 200 as an error. Register has to succeed before
 * Access or Release, because it sets the device key, device id and counter from which SignedPost
 * builds its headers.
 */
#include "testbed/service/double_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <mutex>

#include "kelbo-engine/base/exec.h"
#include "testbed/api/request_auth.h"

namespace kelbo::testbed {

namespace {

constexpr long kRequestTimeoutMs = 15000;

// curl delivers a body in pieces, hence the append. Returning a count other than size * n would
// make curl abort the transfer.
size_t OnBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// curl calls this once per header line. The status line has no colon and is skipped; the split is
// at the first colon, so a value such as "10:20:30" keeps its own. A repeated name keeps the last
// value.
size_t OnHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto* h = static_cast<std::map<std::string, std::string>*>(out);
    (*h)[name] = base::TrimSpace(line.substr(colon + 1));
  }
  return size * n;
}

// curl runs this after creating the socket and before connecting, so the first handshake packet
// already carries the mark. If setsockopt is refused, for instance for lack of privilege, the
// error return makes the transfer fail instead of going out unmarked.
int MarkSocket(void* mark, curl_socket_t fd, curlsocktype) {
  int m = static_cast<int>(*static_cast<uint32_t*>(mark));
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) == 0 ? CURL_SOCKOPT_OK
                                                                  : CURL_SOCKOPT_ERROR;
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

DoubleClient::DoubleClient(const netns_testing::Netns& ns, std::string base_url, std::string ca_pem,
                           uint32_t mark)
    : ns_(&ns), base_(std::move(base_url)), ca_(std::move(ca_pem)), mark_(mark) {
  // curl_global_init is needed once per process, however many clients are built.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

base::Result<HttpAnswer> DoubleClient::Get(const std::string& path) const {
  return Request(false, path, "", {});
}

base::Result<HttpAnswer> DoubleClient::Post(
    const std::string& path, const std::string& body,
    const std::map<std::string, std::string>& headers) const {
  return Request(true, path, body, headers);
}

base::Result<HttpAnswer> DoubleClient::Request(
    bool post, const std::string& path, const std::string& body,
    const std::map<std::string, std::string>& headers) const {
  HttpAnswer ans;
  std::string error;
  // The thread writes `ans` and `error` by reference, so neither may be read before Join returns.
  netns_testing::NsThread t(*ns_, [&] {
    CURL* c = curl_easy_init();
    if (!c) {
      error = "curl_easy_init failed";
      return;
    }
    // The const_cast is there only because curl_blob has a non-const pointer; with CURL_BLOB_COPY
    // curl takes its own copy.
    curl_blob ca{const_cast<char*>(ca_.data()), ca_.size(), CURL_BLOB_COPY};
    std::string url = base_ + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    // Clears curl's built-in certificate directory, which would otherwise be consulted besides the
    // blob.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    // Keeps curl from using signals for timeouts, which matters off the main thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The "*" turns off proxies for all hosts, including those set in the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ans.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ans.headers);
    uint32_t mark = mark_;
    if (mark != 0) {
      curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, MarkSocket);
      curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &mark);
    }
    curl_slist* list = nullptr;
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // curl keeps this pointer without copying, so `body` must outlive curl_easy_perform. The
      // explicit size lets a body contain zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      list = curl_slist_append(list, "Content-Type: application/json");
      for (const auto& [k, v] : headers) {
        std::string line = k;
        line.append(": ").append(v);
        list = curl_slist_append(list, line.c_str());
      }
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      error = curl_easy_strerror(rc);
    } else {
      // An HTTP error such as 404 still counts as a completed transfer and gets here; `error` is
      // only for transport failures.
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ans.status);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
  });
  t.Join();
  if (!error.empty()) return base::Fail("double client: " + path + ": " + error);
  return ans;
}

base::Result<HttpAnswer> DoubleClient::SignedPost(const std::string& path,
                                                  const std::string& body) {
  if (!device_key_) return base::Fail("double client: not registered");
  // The counter goes up before the request is sent, so a failed request uses up its number. The
  // first signed request after Register carries 1.
  auto headers =
      SignedHeaders(*device_key_, device_id_, path, body, NowUnix(), ++counter_, NewNonce());
  return Post(path, body, headers);
}

base::Status DoubleClient::Register(const base::Bytes& tenant_seed) {
  auto tenant = Ed25519Key::FromSeed(tenant_seed);
  if (!tenant) return std::unexpected(tenant.error());
  auto device = Ed25519Key::Generate();
  if (!device) return std::unexpected(device.error());
  base::Json body{{"account_code", nullptr},
                  {"device",
                   {{"api_public_key", device->PublicKeyBase64()},
                    {"app_version", "testbed"},
                    {"device_check", nullptr},
                    {"os_version", "testbed"},
                    {"platform", "linux"}}}};
  // Serialized once, so the bytes that are signed are the bytes that are sent.
  std::string text = base::Dump(body);
  // There is no device id yet, so the tenant key signs under kTenantDevice with counter 0.
  auto headers =
      SignedHeaders(*tenant, kTenantDevice, "/v1/register", text, NowUnix(), 0, NewNonce());
  auto r = Post("/v1/register", text, headers);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return base::Fail("double client: register answered " + std::to_string(r->status) + ": " +
                      r->body);
  auto j = base::ParseJson(r->body);
  auto id = j ? base::GetString(*j, "device_id") : std::nullopt;
  if (!id) return base::Fail("double client: register answer has no device_id");
  // Assigned only after every check has passed, so a failed Register leaves an earlier
  // registration usable.
  device_key_ = *device;
  device_id_ = *id;
  counter_ = 0;
  return {};
}

base::Result<base::Json> DoubleClient::Access(const std::string& tunnel_public_b64) {
  auto r =
      SignedPost("/v1/access", base::Dump(base::Json{{"tunnel_public_key", tunnel_public_b64}}));
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return base::Fail("double client: access answered " + std::to_string(r->status) + ": " +
                      r->body);
  auto j = base::ParseJson(r->body);
  if (!j) return std::unexpected(j.error());
  return *j;
}

base::Status DoubleClient::Release(const std::string& tunnel_public_b64) {
  auto r = SignedPost("/v1/access/release",
                      base::Dump(base::Json{{"tunnel_public_key", tunnel_public_b64}}));
  if (!r) return std::unexpected(r.error());
  if (r->status != 200)
    return base::Fail("double client: release answered " + std::to_string(r->status));
  return {};
}

}  // namespace kelbo::testbed
