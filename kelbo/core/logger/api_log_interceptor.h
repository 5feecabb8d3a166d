// Writes one diagnostic line for each request, answer and failure of the shared HTTP client.
// A line names the method, the host and the path only: never the scheme, port, query,
// headers or body, so keys and tokens carried there stay out of the log.
#pragma once

#include "kelbo/toolkit/http_types.h"

namespace kelbo::core {

class ApiLogInterceptor : public toolkit::Interceptor {
 public:
  // "API → GET host/path"
  void onRequest(toolkit::RequestOptions& options) override;
  // "API ← 200 GET host/path"
  void onResponse(toolkit::Response& response) override;
  // "API ✗ 404 GET host/path (badResponse: <message>)", "-" in place of a missing status.
  void onError(toolkit::HttpException& error) override;
};

}  // namespace kelbo::core
