// The answer side of an exchange, apart from the TLS connection that carries it, so that the
// reader of hostile answer bytes can be driven by other byte sources (the fuzzer).
#pragma once

#include <chrono>
#include <string>

#include "kelbo-engine/base/error.h"
#include "kelbo-engine/hub/http.h"

namespace kelbo::hub {

class AnswerStream {
 public:
  virtual ~AnswerStream() = default;
  // Appends what arrives to `out`; false at the end of the stream. When `late` is set, a
  // wait past `until` fails with that text; otherwise only the exchange's deadline counts.
  virtual base::Result<bool> ReadMore(std::string& out, std::chrono::steady_clock::time_point until,
                                      const char* late) = 0;
};

// Reads one answer: interim 1xx heads are skipped, the final head waits until `header_until`,
// and the body is cut at `max_body`. `head_done` turns true once the final head is parsed.
base::Result<HttpResponse> ReadAnswer(AnswerStream& in, const std::string& method,
                                      std::chrono::steady_clock::time_point header_until,
                                      size_t max_body, bool& head_done);

}  // namespace kelbo::hub
