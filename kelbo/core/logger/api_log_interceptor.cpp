/*
 * Turns each request, answer and failure of the HTTP client into one line for CrashLog::write(),
 * with location() supplying the address part. The options, response and error are only read, so
 * the exchange itself goes on unchanged.
 */
#include "kelbo/core/logger/api_log_interceptor.h"

#include <string>

#include "kelbo/core/logger/crash_log.h"

namespace kelbo::core {
namespace {

std::string location(const toolkit::RequestOptions& o) { return o.host + o.path; }

}  // namespace

void ApiLogInterceptor::onRequest(toolkit::RequestOptions& options) {
  CrashLog::write("API → " + options.method + " " + location(options));
}

void ApiLogInterceptor::onResponse(toolkit::Response& response) {
  CrashLog::write("API ← " + std::to_string(response.statusCode) + " " + response.request.method +
                  " " + location(response.request));
}

void ApiLogInterceptor::onError(toolkit::HttpException& error) {
  // An error that carries no response, such as a refused connection, has no status to print.
  const std::string status =
      error.response() ? std::to_string(error.response()->statusCode) : std::string("-");
  CrashLog::write("API ✗ " + status + " " + error.request().method + " " +
                  location(error.request()) + " (" + error.kindName() + ": " + error.message() +
                  ")");
}

}  // namespace kelbo::core
