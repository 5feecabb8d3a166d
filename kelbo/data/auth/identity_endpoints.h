// Where the identity service, its token endpoint and the service's cloud functions live, and
// the web API key that every identity call carries. The shipped values are build settings;
// tests point the clients at their own doubles.
#pragma once

#include <string>

namespace kelbo::app {

struct IdentityEndpoints {
  std::string identityBase;   // scheme and host of the identity REST endpoint, no path
  std::string tokenBase;      // scheme and host of the token endpoint, no path
  std::string apiKey;         // the web API key, sent as the query parameter "key"
  std::string functionsBase;  // the cloud functions endpoint, no trailing "/"

  // The values this build was configured with.
  static IdentityEndpoints fromBuild();
};

}  // namespace kelbo::app
