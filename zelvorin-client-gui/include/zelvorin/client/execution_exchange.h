// The client side of the local execution service protocol.
//
// One TCP connection to 127.0.0.1 at the configured port carries one request
// line (the compact JSON of an ExecutionRequest and a line feed) and one
// answer line (an ExecutionDecision). The exchange only asks: it neither
// starts the executable nor acts on the decision.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zelvorin/chained_error.h"
#include "zelvorin/json/record.h"
#include "zelvorin/platform/tcp_stream.h"

namespace zelvorin::client {

struct ExecutionRequest {
  std::string executable_path;
  std::vector<std::string> args;
  std::string requested_by;
};

struct ExecutionDecision {
  bool allowed = false;
  std::optional<std::string> profile_id;  // Absent when missing or null.
  std::string reason;

  bool operator==(const ExecutionDecision&) const = default;
};

// Bounds on every wait of one exchange, so a service that accepts and then
// stalls cannot hold the client forever.
struct ExchangeLimits {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds answer_timeout = std::chrono::seconds(30);
  std::size_t max_answer_bytes = 1024 * 1024;
};

// Appends the request's compact JSON text to `out`.
void serialize_execution_request(const ExecutionRequest& request, std::string& out);

// Reads a decision from the whole text; only JSON white space may follow it.
// The error is the JSON reader's, with its position.
[[nodiscard]] Result<ExecutionDecision> decode_execution_decision_json(std::string_view text);

// Passes an open connection through; a failed connect gets the context
// "no s'ha pogut connectar a {address}".
[[nodiscard]] Result<platform::TcpStream> add_connect_context(
    Result<platform::TcpStream> connection, std::string_view address);

// Loads the configuration, asks the service at 127.0.0.1:<localServicePort>
// whether `executable_path` may run with `args`, and returns its decision.
// Errors of the configuration and of decoding pass up unchanged. A failed
// connect gets the context "no s'ha pogut connectar a {address}"; a request
// or an answer past its time limit, and an answer past its length limit, get
// this client's own messages; any other send or read error passes up
// unchanged. The connection is closed on every path.
[[nodiscard]] Result<ExecutionDecision> request_execution(std::string executable_path,
                                                          std::vector<std::string> args,
                                                          const ExchangeLimits& limits = {});

}  // namespace zelvorin::client

namespace zelvorin::json {

template <>
struct Schema<client::ExecutionRequest> {
  static constexpr std::string_view kName = "ExecutionRequest";
  static constexpr bool kArrayForm = false;
  static constexpr auto kFields =
      std::tuple(field("executablePath", &client::ExecutionRequest::executable_path),
                 field("args", &client::ExecutionRequest::args),
                 field("requestedBy", &client::ExecutionRequest::requested_by));
};

template <>
struct Schema<client::ExecutionDecision> {
  static constexpr std::string_view kName = "ExecutionDecision";
  static constexpr bool kArrayForm = true;
  static constexpr auto kFields =
      std::tuple(field("allowed", &client::ExecutionDecision::allowed),
                 field("profileId", &client::ExecutionDecision::profile_id),
                 field("reason", &client::ExecutionDecision::reason));
};

}  // namespace zelvorin::json
