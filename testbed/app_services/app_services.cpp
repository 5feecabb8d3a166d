/*
 * Runs small HTTP and HTTPS servers in one process, one per address, that answer in place of the
 * web services an application calls. Start builds each server, gives it handlers that point back
 * at the shared Impl, and passes it to Listen, which binds it and starts its thread. The handlers
 * run on server threads, so what they write to Impl is either an atomic counter or the list
 * guarded by mu. Destroying the object, or a failure halfway through Start, stops and joins the
 * servers started so far before the state they use goes away.
 */
#include "testbed/app_services/app_services.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "kelbo/data/auth/testing/identity_double.h"
#include "testbed/service/testbed_config.h"

namespace kelbo::testbed {

namespace nt = netns_testing;

namespace {

constexpr int kHttpsPort = 443;
constexpr int kHttpPort = 80;
// The speed test asks for ranges of a 100 MB file; the bytes themselves do not matter.
constexpr size_t kSpeedFileSize = 100u * 1000u * 1000u;
constexpr size_t kChunk = 64 * 1024;

// One listening server and the thread that serves it.
struct Listener {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
};

}  // namespace

struct AppServices::Impl {
  AppServicesOptions options;
  std::unique_ptr<app::testing::IdentityDouble> identity;
  int identity_port = 0;
  std::vector<Listener> listeners;

  mutable std::mutex mu;  // guards geo_askers; a leaf
  std::vector<std::string> geo_askers;
  std::atomic<int> identity_requests{0}, geo_requests{0}, speed_requests{0}, website_requests{0};

  // The order matters. Each server is told to stop before the first join, so they wind down
  // together; a thread uses its Server through a plain pointer, so it is joined before the
  // listeners are cleared; the identity double goes last because forwarding handlers may call it
  // until then.
  ~Impl() {
    for (auto& l : listeners) l.server->stop();
    for (auto& l : listeners) {
      if (l.thread.joinable()) l.thread.join();
    }
    listeners.clear();
    identity.reset();
  }

  std::unique_ptr<httplib::Server> Tls() const {
    return std::make_unique<httplib::SSLServer>(options.cert_path.c_str(),
                                                options.key_path.c_str());
  }
  base::Status Listen(std::unique_ptr<httplib::Server> server, const std::string& address,
                      int port);

  void ProxyToIdentity(const httplib::Request& req, httplib::Response& res);
  void AnswerGeo(const httplib::Request& req, httplib::Response& res);
  void AnswerWebsite(const httplib::Request& req, httplib::Response& res);
};

// Binding happens here, on the caller's thread, so an address that cannot be bound comes back as
// an error and the socket is made in the namespace Start has entered. Only the serving loop runs
// on the new thread.
base::Status AppServices::Impl::Listen(std::unique_ptr<httplib::Server> server,
                                       const std::string& address, int port) {
  if (!server->is_valid())
    return base::Fail("app services: the TLS certificate or key of " + address + " is unusable");
  if (!server->bind_to_port(address, port))
    return base::Fail("app services: cannot listen on " + address + ":" + std::to_string(port));
  Listener l;
  // The Server object stays where it is while its owner moves into the Listener and then the
  // vector, so the thread can keep this pointer.
  httplib::Server* raw = server.get();
  l.server = std::move(server);
  l.thread = std::thread([raw] { raw->listen_after_bind(); });
  listeners.push_back(std::move(l));
  return {};
}

// The identity double speaks plain HTTP on loopback, as in the account tests; the application
// reaches it over TLS like the real service, through this forwarder.
void AppServices::Impl::ProxyToIdentity(const httplib::Request& req, httplib::Response& res) {
  // Counted before forwarding, so a request that ends in 502 is counted too.
  ++identity_requests;
  httplib::Client to("127.0.0.1", identity_port);
  httplib::Headers headers;
  for (const auto& [name, value] : req.headers) {
    if (name == "Authorization" || name == "X-Firebase-AppCheck" || name == "Content-Type")
      headers.emplace(name, value);
  }
  // The target carries the query string as well as the path, which the double needs for parameters
  // such as the key of a sign-up.
  httplib::Result r = req.method == "POST" ? to.Post(req.target, headers, req.body,
                                                     req.get_header_value("Content-Type"))
                                           : to.Get(req.target, headers);
  if (!r) {
    res.status = 502;
    return;
  }
  res.status = r->status;
  res.set_content(r->body, r->get_header_value("Content-Type"));
}

void AppServices::Impl::AnswerGeo(const httplib::Request& req, httplib::Response& res) {
  ++geo_requests;
  {
    // Requests may be served at the same time; the lock covers only the list. The places need
    // none, as nothing changes the options after Start.
    std::lock_guard lk(mu);
    geo_askers.push_back(req.remote_addr);
  }
  GeoPlace place{"Testland", "XT", "Home"};
  if (auto it = options.places.find(req.remote_addr); it != options.places.end())
    place = it->second;
  nlohmann::json j = {{"status", "success"},      {"query", req.remote_addr},
                      {"country", place.country}, {"countryCode", place.country_code},
                      {"regionName", place.city}, {"city", place.city},
                      {"isp", "Kelbo testbed"}};
  res.set_content(j.dump(), "application/json");
}

void AppServices::Impl::AnswerWebsite(const httplib::Request& req, httplib::Response& res) {
  ++website_requests;
  if (req.path == "/linux/update.json") {
    // No newer build: the update check finds the application current.
    res.set_content(R"({"minBuild":0,"latestBuild":0,"latestVersion":""})", "application/json");
    return;
  }
  res.set_content(
      "<!doctype html><title>Kelbo testbed</title><p>The testbed's website: " + req.path + "</p>\n",
      "text/html");
}

AppServices::AppServices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AppServices::~AppServices() = default;

base::Result<std::unique_ptr<AppServices>> AppServices::Start(const nt::Netns* ns,
                                                              const AppServicesOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  std::optional<nt::ScopedNetns> in;
  // Sockets and the threads that serve them belong to the namespace of the thread that makes
  // them.
  if (ns) {
    in.emplace(*ns);
    if (!in->ok()) return base::Fail("app services: cannot enter " + ns->name());
  }
  // The handlers capture this pointer, not the unique_ptr, which moves into the AppServices at the
  // end while the Impl itself stays in place.
  Impl* raw = impl.get();

  impl->identity = std::make_unique<app::testing::IdentityDouble>();
  const std::string url = impl->identity->url();
  impl->identity_port = std::stoi(url.substr(url.rfind(':') + 1));
  auto identity = impl->Tls();
  identity->Get(".*", [raw](const auto& req, auto& res) { raw->ProxyToIdentity(req, res); });
  identity->Post(".*", [raw](const httplib::Request& req, httplib::Response& res) {
    raw->ProxyToIdentity(req, res);
  });
  if (auto st = impl->Listen(std::move(identity), kIdentityAddress, kHttpsPort); !st)
    return std::unexpected(st.error());

  auto geo = std::make_unique<httplib::Server>();
  geo->Get("/json.*", [raw](const auto& req, auto& res) { raw->AnswerGeo(req, res); });
  if (auto st = impl->Listen(std::move(geo), kGeoIpAddress, kHttpPort); !st)
    return std::unexpected(st.error());

  auto speed = impl->Tls();
  speed->Get("/100MB.bin", [raw](const httplib::Request&, httplib::Response& res) {
    ++raw->speed_requests;
    // The library calls the provider again with what is left until the length is served, so each
    // call may write less than asked. The whole file takes 1526 writes of at most 64 KiB; a range
    // of bytes 0-9 takes one write of 10.
    res.set_content_provider(kSpeedFileSize, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string zeros(kChunk, '\0');
                               (void)offset;
                               return sink.write(zeros.data(), std::min(length, kChunk));
                             });
  });
  speed->Post("/__up", [raw](const httplib::Request&, httplib::Response& res,
                             const httplib::ContentReader& read) {
    ++raw->speed_requests;
    // Reads the upload to its end and discards it; returning true asks for the next piece.
    read([](const char*, size_t) { return true; });
    res.set_content("", "text/plain");
  });
  if (auto st = impl->Listen(std::move(speed), kSpeedTestAddress, kHttpsPort); !st)
    return std::unexpected(st.error());

  // The website, and the same on the public resolver's address: the application's
  // connectivity check opens TCP 443 there.
  for (const char* address : {kWebsiteAddress, kPublicResolver}) {
    auto web = impl->Tls();
    web->Get(".*", [raw](const auto& req, auto& res) { raw->AnswerWebsite(req, res); });
    if (auto st = impl->Listen(std::move(web), address, kHttpsPort); !st)
      return std::unexpected(st.error());
  }
  return std::unique_ptr<AppServices>(new AppServices(std::move(impl)));
}

app::testing::IdentityDouble& AppServices::Identity() { return *impl_->identity; }

// An unknown service name gives -1, which a caller can tell from a service that has had no
// requests.
int AppServices::Requests(const std::string& service) const {
  if (service == "identity") return impl_->identity_requests.load();
  if (service == "geoip") return impl_->geo_requests.load();
  if (service == "speed") return impl_->speed_requests.load();
  if (service == "website") return impl_->website_requests.load();
  return -1;
}

std::vector<std::string> AppServices::GeoAskers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->geo_askers;
}

}  // namespace kelbo::testbed
