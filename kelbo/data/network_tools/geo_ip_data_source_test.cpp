// The geolocation client against a loopback stand-in of the service: good answers, refusals
// and hostile answers of every shape.
#include "kelbo/data/network_tools/geo_ip_data_source.h"

#include <gtest/gtest.h>

#include "kelbo/data/network_tools/tools_server.h"
#include "kelbo/toolkit/clock.h"
#include "kelbo/toolkit/test_support.h"

namespace kelbo::app {
namespace {

using namespace std::chrono_literals;
using toolkit::testing::await;

// The 20 s receive limit is shorter than the 60 s answer cap, so a silent server would never get a
// test as far as the cap; the trickling test has to keep bytes coming.
std::shared_ptr<toolkit::HttpClient> sharedLikeClient() {
  toolkit::BaseOptions o;
  o.connectTimeout = 15s;
  o.sendTimeout = 20s;
  o.receiveTimeout = 20s;
  return std::make_shared<toolkit::HttpClient>(o);
}

class GeoIpDataSourceTest : public ::testing::Test {
 protected:
  // Declared before `source`, whose initializer asks it for its address; members are built in the
  // order of declaration and destroyed in reverse.
  testing::ToolsServer server;
  GeoIpDataSource source{sharedLikeClient(), server.baseUrl()};

  // The error text of a lookup that must fail.
  std::string failure() {
    // Each call makes a new lookup. EXPECT is used rather than ASSERT because ASSERT can only
    // return from a void function. A lookup still pending after 10 s has no error either, so it
    // also lands in the branch below and gives an empty text.
    auto f = source.fetch();
    EXPECT_TRUE(toolkit::runLoopUntil([&] { return f.isDone(); }, 10s));
    if (!f.hasError()) {
      ADD_FAILURE() << "the lookup succeeded";
      return {};
    }
    try {
      f.get();
    } catch (...) {
      return toolkit::describeError(std::current_exception());
    }
    return {};
  }
};

TEST_F(GeoIpDataSourceTest, ReadsTheAnswer) {
  server.serveGeo(200, R"({"status":"success","query":"203.0.113.7","country":"France",
    "countryCode":"FR","regionName":"Île-de-France","city":"Paris","isp":"Example","lat":48.8})");
  const GeoInfo info = await(source.fetch());
  // Only four fields are compared: the region and the provider are checked for type and then
  // dropped, and "lat" is ignored.
  EXPECT_EQ(info, (GeoInfo{"203.0.113.7", "France", "FR", "Paris"}));
  EXPECT_EQ(info.cityCountry(), "Paris, France");
  EXPECT_EQ(info.locationLabel(), "Paris");
  EXPECT_EQ(server.requests("/json"), 1);
}

// The content type plays no part, since the body is taken as bytes and parsed whatever its label.
// The missing city becomes "", so both texts fall back to the country.
TEST_F(GeoIpDataSourceTest, JsonServedAsTextIsRead) {
  server.serveGeo(200, R"({"status":"success","query":"198.51.100.1","country":"Japan"})",
                  "text/plain");
  const GeoInfo info = await(source.fetch());
  EXPECT_EQ(info.query, "198.51.100.1");
  EXPECT_EQ(info.city, "");
  EXPECT_EQ(info.cityCountry(), "Japan");
  EXPECT_EQ(info.locationLabel(), "Japan");
}

TEST(GeoInfoTest, DerivedTexts) {
  EXPECT_EQ((GeoInfo{"", "", "", ""}).cityCountry(), "");
  EXPECT_EQ((GeoInfo{"", "", "", "Lyon"}).cityCountry(), "Lyon");
  EXPECT_EQ((GeoInfo{"", "", "", "Lyon"}).locationLabel(), "Lyon");
  // Nulls read as empty texts.
  const GeoInfo nulls = GeoInfo::fromJson(nlohmann::json::parse(
      R"({"query":null,"country":null,"countryCode":null,"city":null,"regionName":null})"));
  EXPECT_EQ(nulls, (GeoInfo{"", "", "", ""}));
}

// Each row breaks one stage of the lookup: the HTTP status, the size limit, the parsing, the
// "status" value or the type of a field. The rows with a bad field need "status":"success", or the
// lookup would stop before reading the field.
TEST_F(GeoIpDataSourceTest, EveryBadAnswerFailsWithAClearError) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    std::string expected;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      {"refused", 200, R"({"status":"fail","message":"private range","query":"10.0.0.1"})",
       "application/json", "geo lookup failed: private range"},
      {"refused without a message", 200, R"({"status":"fail"})", "application/json",
       "geo lookup failed: null"},
      {"status of the wrong type", 200, R"({"status":true,"message":7})", "application/json",
       "geo lookup failed: 7"},
      {"region is a number", 200, R"({"status":"success","query":"x","regionName":12})",
       "application/json", "\"regionName\" is not text"},
      {"isp is an object", 200, R"({"status":"success","query":"x","isp":{"a":1}})",
       "application/json", "\"isp\" is not text"},
      {"city is a list", 200, R"({"status":"success","city":["Paris"]})", "application/json",
       "\"city\" is not text"},
      {"an array", 200, R"([{"status":"success"}])", "application/json", "not an object"},
      {"not JSON", 200, "<html>hello</html>", "text/html", "not JSON"},
      {"malformed JSON", 200, R"({"status":"success",)", "application/json", "not JSON"},
      {"empty body", 200, "", "application/json", "not JSON"},
      {"server error", 500, "<h1>oops</h1>", "text/html", "badResponse"},
      {"huge body", 200, std::string(GeoIpDataSource::kMaxAnswerBytes + 1, ' '), "application/json",
       "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serveGeo(c.status, c.body, c.contentType);
    // The failure() after << runs only when the check fails, so a passing row makes a single
    // lookup.
    EXPECT_NE(failure().find(c.expected), std::string::npos) << failure();
  }
}

// A chunked answer announces no length, so only the count of received bytes can trip the limit.
// Four pieces of 16 KiB make exactly 65536 bytes, which is still allowed; the fifth goes over.
TEST_F(GeoIpDataSourceTest, ChunkedHugeAnswerIsCutOff) {
  server.onGeo([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       // Ends the answer past 8 MiB, so the test cannot stream
                                       // without end if the client fails to cut it off.
                                       if (offset > (8u << 20)) return false;
                                       const std::string piece(16 * 1024, '[');
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
  EXPECT_NE(failure().find("larger than"), std::string::npos);
}

TEST_F(GeoIpDataSourceTest, ConnectionCutMidAnswerFails) {
  server.onGeo([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json",
                                     [](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset > 0) return false;  // drops the connection
                                       const std::string piece = R"({"status":"succ)";
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
  // Only the presence of an error is checked, not its wording; failure() itself records a test
  // failure if the lookup succeeds.
  const std::string error = failure();
  EXPECT_FALSE(error.empty());
}

// The connection error is not about size, so readAnswer rethrows it and the caller sees the
// client's own exception type.
TEST_F(GeoIpDataSourceTest, NothingListeningFails) {
  GeoIpDataSource nowhere(sharedLikeClient(), "http://127.0.0.1:1");
  auto f = nowhere.fetch();
  ASSERT_TRUE(toolkit::runLoopUntil([&] { return f.isDone(); }, 10s));
  EXPECT_THROW(f.get(), toolkit::HttpException);
}

TEST_F(GeoIpDataSourceTest, AnAnswerThatTricklesForEverEndsAtTheCap) {
  toolkit::ScopedFakeClock clock;
  // One space every 5 ms comes to about 800 bytes in the 4 s the loop below can last, far under
  // the size limit, so that limit cannot end the lookup first. Checking closing() lets the
  // provider stop when the server shuts down.
  server.onGeo([this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [this](std::size_t, httplib::DataSink& sink) {
                                       std::this_thread::sleep_for(5ms);
                                       return !server.closing() && sink.write(" ", 1);
                                     });
  });
  auto f = source.fetch();
  // A byte every few milliseconds keeps the receive time-out from firing; only the cap ends it.
  for (int i = 0; i < 40 && !f.isDone(); ++i) {
    // Each round gives the real loop up to 100 ms and then moves the fake clock 3 s. Twenty rounds
    // reach the 60 s cap; forty leave room for delays while keeping the real wait near 4 s at
    // most.
    toolkit::runLoopUntil([&] { return f.isDone(); }, 100ms);
    clock.advance(3s);
  }
  ASSERT_TRUE(f.hasError());
  // The error stays in the future, so get() can throw it twice: once to check the type and once to
  // read the text.
  EXPECT_THROW(f.get(), toolkit::TimeoutException);
  try {
    f.get();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("no complete answer within 60 s"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace kelbo::app
