/*
 * Asks the local execution service whether a program may run. request_execution loads the
 * encrypted runtime configuration to learn the service's port and connects to the loopback
 * address. It then sends one compact JSON request ended by a line feed, reads a single answer line
 * within byte and time limits, and decodes that line as an ExecutionDecision. Each step returns
 * its failure at once, so a configuration that cannot be loaded means no connection is tried, and
 * a failed send means nothing is read.
 */
#include "zelvorin/client/execution_exchange.h"

#include <cerrno>
#include <utility>

#include "zelvorin/json/document.h"
#include "zelvorin/platform/text.h"
#include "zelvorin/platform/user.h"
#include "zelvorin/runtime_config/encrypted_config.h"

namespace zelvorin::client {

namespace json = json;

void serialize_execution_request(const ExecutionRequest& request, std::string& out) {
  out += json::write_compact(request);
}

Result<ExecutionDecision> decode_execution_decision_json(std::string_view text) {
  return json::decode_text<ExecutionDecision>(text);
}

// Puts the failed address in front of a connect error while the system error stays below it: for a
// refused connection os_error() still gives ECONNREFUSED.
Result<platform::TcpStream> add_connect_context(Result<platform::TcpStream> connection,
                                                std::string_view address) {
  return with_context(std::move(connection), "no s'ha pogut connectar a " + std::string(address));
}

Result<ExecutionDecision> request_execution(std::string executable_path,
                                            std::vector<std::string> args,
                                            const ExchangeLimits& limits) {
  auto config = runtime_config::load_runtime_config();
  if (!config) return fail(std::move(config.error()));

  const std::string address = "127.0.0.1:" + std::to_string(config->local_service_port);
  auto connection =
      add_connect_context(platform::TcpStream::connect(address, limits.connect_timeout), address);
  if (!connection) return fail(std::move(connection.error()));

  // The user is asked for only once the service is known to be there.
  const ExecutionRequest request{
      .executable_path = std::move(executable_path),
      .args = std::move(args),
      .requested_by = platform::current_user_name().value_or("unknown"),
  };
  std::string line;
  serialize_execution_request(request, line);
  // The request stays a single line because compact JSON escapes line feeds inside strings as \n,
  // so this is its only raw line feed.
  line += '\n';

  // Time-outs and the length limit are this client's own bounds and get its
  // own messages; every other failure passes up as the system reports it.
  if (auto sent = connection->write_all(line, limits.send_timeout); !sent) {
    if (sent.error().os_error() == ETIMEDOUT) {
      return fail(ChainedError::message("temps d'espera esgotat enviant la peticio a " + address));
    }
    return fail(std::move(sent.error()));
  }

  platform::LineReader reader(*connection);
  auto answer = reader.read_line(limits.max_answer_bytes, limits.answer_timeout);
  if (!answer) {
    if (answer.error().os_error() == ETIMEDOUT) {
      return fail(
          ChainedError::message("temps d'espera esgotat esperant la resposta de " + address));
    }
    if (answer.error().os_error() == EMSGSIZE) {
      return fail(ChainedError::message("resposta del servei massa llarga, limit de bytes " +
                                        std::to_string(limits.max_answer_bytes)));
    }
    return fail(std::move(answer.error()));
  }
  // Only the first line is decoded, and white space around it is trimmed first, such as the \r of
  // a \r\n ending. A service that closes without sending gives an empty line, which fails as an
  // end-of-input JSON error.
  return decode_execution_decision_json(platform::trim_unicode_white_space(*answer));
}

}  // namespace zelvorin::client
