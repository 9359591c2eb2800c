// local-update-host: an HTTPS update host on 127.0.0.1 for trying the
// self-update by hand, with a certification authority of one's own that the
// client is built to trust.
//
//   local-update-host --make-ca DIR
//       makes DIR/ca.pem + DIR/ca.key (a fresh authority) and DIR/host.pem +
//       DIR/host.key (a certificate for 127.0.0.1 and localhost), then ends.
//   local-update-host --root DIR [--port N] (--tls DIR | --cert FILE --key FILE)
//       serves the files under the root folder until SIGINT or SIGTERM.
//
// Only GET is answered, only regular files inside the root are served, and
// each request is reported as one line on standard output. Whatever a line
// shows of a request, a path or an error is escaped for the terminal first
// (platform::escape_for_terminal), since a client can send any bytes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/https_test_server.h"
#include "testing/test_certificates.h"
#include "zelvorin/platform/file_system.h"
#include "zelvorin/platform/text.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: local-update-host --make-ca DIR\n"
    "       local-update-host --root DIR [--port N] (--tls DIR | --cert FILE --key FILE)\n";

struct Arguments {
  std::string root;
  std::uint16_t port = 8443;
  std::string make_ca;
  std::string certificate;
  std::string key;
};

std::mutex output_mutex;

// Outside text as it may be shown on a terminal.
std::string shown(std::string_view text) { return platform::escape_for_terminal(text); }

// One whole line at once, flushed, so lines from several connections never
// mix and a reader on a pipe sees each as it happens. Written by its length:
// the caller has escaped what came from outside.
void print_line(const std::string& line) {
  const std::string whole = line + "\n";
  std::lock_guard lock(output_mutex);
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

// "local-update-host: <text>" and `rest` on standard error.
void print_error(std::string_view text, std::string_view rest = {}) {
  const std::string whole = "local-update-host: " + shown(text) + "\n" + std::string(rest);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

Result<Arguments> parse_arguments(const std::vector<std::string_view>& args) {
  Arguments parsed;
  std::string tls;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    if (i + 1 == args.size())
      return fail(ChainedError::message(std::string(name) + " needs a value"));
    const std::string value(args[++i]);
    if (name == "--root") {
      parsed.root = value;
    } else if (name == "--make-ca") {
      parsed.make_ca = value;
    } else if (name == "--tls") {
      tls = value;
    } else if (name == "--cert") {
      parsed.certificate = value;
    } else if (name == "--key") {
      parsed.key = value;
    } else if (name == "--port") {
      unsigned port = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port > 65535) {
        return fail(ChainedError::message("--port needs a number from 0 to 65535"));
      }
      parsed.port = static_cast<std::uint16_t>(port);
    } else {
      return fail(ChainedError::message("unknown option " + std::string(name)));
    }
  }
  if (!tls.empty()) {
    if (parsed.certificate.empty()) parsed.certificate = tls + "/host.pem";
    if (parsed.key.empty()) parsed.key = tls + "/host.key";
  }
  if (parsed.make_ca.empty() &&
      (parsed.root.empty() || parsed.certificate.empty() || parsed.key.empty())) {
    return fail(ChainedError::message("name the root folder and the host's certificate and key"));
  }
  return parsed;
}

Status make_ca_folder(const std::string& folder) {
  const std::string ca_pem = folder + "/ca.pem";
  const std::string ca_key = folder + "/ca.key";
  const std::string host_pem = folder + "/host.pem";
  const std::string host_key = folder + "/host.key";
  // A client may already be built to trust the authority in this folder;
  // replacing it would leave that client trusting a key that is gone.
  for (const std::string& path : {ca_pem, ca_key, host_pem, host_key}) {
    if (platform::path_exists(path)) {
      return fail(
          ChainedError::message(path + " already exists; remove it or choose another folder"));
    }
  }
  if (auto made = platform::create_dir_all(folder); !made) {
    return fail(std::move(made.error()).context("cannot make " + folder));
  }
  const TestCredentials ca = make_unknown_authority();
  ServerCertificateOptions for_loopback;
  for_loopback.valid_until = std::chrono::hours(24 * 365);
  const TestCredentials host = issue_server_certificate(ca, for_loopback);
  const std::pair<const std::string&, const std::string&> files[] = {
      {ca_pem, ca.certificate_pem},
      {ca_key, ca.private_key_pem},
      {host_pem, host.certificate_pem},
      {host_key, host.private_key_pem}};
  for (const auto& [path, text] : files) {
    if (auto written = platform::replace_file(path, text); !written) {
      return fail(std::move(written.error()).context("cannot write " + path));
    }
  }
  const std::string absolute = shown(fs::absolute(folder).lexically_normal().string());
  // The same steps as the README's walk-through: the programs that trust the
  // authority get a build folder of their own, never the one whose client
  // scripts/run.sh runs, since whoever holds ca.key can speak for any host
  // to them.
  print_line("made a certification authority and a certificate for 127.0.0.1 and localhost in " +
             absolute +
             "\n\n"
             "next ($REPO being this repository's checkout):\n"
             "  1. build the programs that are to trust the authority in a build folder of\n"
             "     their own, not build-release/ (the client that scripts/run.sh runs):\n"
             "       cmake -S $REPO -B $REPO/build-demo -DCMAKE_BUILD_TYPE=Release "
             "-DZELVORIN_BUILD_TESTS=OFF \\\n"
             "         -DZELVORIN_EXTRA_ROOT_CERTS=" +
             absolute +
             "/ca.pem\n"
             "       cmake --build $REPO/build-demo -j\"$(nproc)\" --target update-pass "
             "fake-updater local-update-host\n"
             "  2. put update/update.json and the package under a root folder and serve it:\n"
             "       $REPO/build-demo/bin/local-update-host --root ROOT --tls " +
             absolute +
             "\n"
             "  3. run one pass:\n"
             "       $REPO/build-demo/bin/update-pass https://127.0.0.1:8443/update/update.json\n"
             "ca.key signs certificates that such a program trusts: keep it on this machine, and\n"
             "delete $REPO/build-demo/ when you are done.");
  return {};
}

// Turns "%XX" escapes into bytes; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= text.size()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
    decoded += static_cast<char>(value);
    i += 2;
  }
  return decoded;
}

// Where a request goes: a regular file inside the root (status 200), a
// malformed target or one that climbs with ".." (400), or nothing to serve
// (404: missing, not a regular file, or outside the root through a symbolic
// link, which is not told apart from missing).
struct Resolved {
  int status;
  fs::path file;
};

Resolved resolve(const fs::path& root, std::string_view target) {
  const std::optional<std::string> path = percent_decode(target.substr(0, target.find('?')));
  if (!path || !path->starts_with('/') || path->find('\0') != std::string::npos) return {400, {}};
  fs::path file = root;
  std::string_view rest = std::string_view(*path).substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") return {400, {}};
    if (!segment.empty() && segment != ".") file /= segment;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  std::error_code error;
  const fs::path resolved = fs::canonical(file, error);
  if (error || !fs::is_regular_file(resolved, error)) return {404, {}};
  const auto [root_end, ignored] =
      std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  if (root_end != root.end()) return {404, {}};
  return {200, resolved};
}

// Streams the file in pieces, so a large package is never held in memory.
// Returns the bytes sent.
Result<std::uint64_t> send_file(HttpsTestConnection& connection, const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ChainedError::last_os_error());
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return fail(ChainedError::os(error.value()));
  const char* type = file.extension() == ".json" ? "application/json" : "application/octet-stream";
  if (!connection.write("HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                        "\r\nContent-Length: " + std::to_string(size) +
                        "\r\nConnection: close\r\n\r\n")) {
    return fail(ChainedError::message("the client went away"));
  }
  std::vector<char> buffer(64 * 1024);
  std::uint64_t sent = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) return fail(ChainedError::last_os_error());
    if (got == 0) return sent;
    if (!connection.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
      return fail(ChainedError::message("the client went away"));
    }
    sent += static_cast<std::uint64_t>(got);
  }
}

void answer(const fs::path& root, HttpsTestConnection& connection) {
  const std::string& head = connection.request();
  const std::string method = head.substr(0, head.find(' '));
  const std::string target = connection.target();
  const std::string line = shown(method) + " " + shown(target) + " ";
  const auto refuse = [&](int status, const std::vector<std::string>& headers,
                          const std::string& body) {
    connection.write(http_response(status, body, headers));
    print_line(line + std::to_string(status) + " " + std::to_string(body.size()) + " bytes");
  };
  if (method != "GET") return refuse(405, {"Allow: GET"}, "only GET is served\n");
  const Resolved resolved = resolve(root, target);
  if (resolved.status == 400) return refuse(400, {}, "bad path\n");
  if (resolved.status == 404) return refuse(404, {}, "not found\n");
  const auto sent = send_file(connection, resolved.file);
  print_line(
      line + "200 " +
      (sent ? std::to_string(*sent) + " bytes" : "failed: " + shown(sent.error().chain_text())));
}

Status serve(const Arguments& arguments) {
  std::error_code error;
  const fs::path root = fs::canonical(arguments.root, error);
  if (error || !fs::is_directory(root)) {
    return fail(ChainedError::message(arguments.root + " is not a folder"));
  }
  auto certificate = platform::read_file_text(arguments.certificate);
  if (!certificate)
    return fail(std::move(certificate.error()).context("cannot read " + arguments.certificate));
  auto key = platform::read_file_text(arguments.key);
  if (!key) return fail(std::move(key.error()).context("cannot read " + arguments.key));

  // Every thread the server starts inherits this mask, so the two signals
  // reach only the sigwait below.
  sigset_t end_signals;
  sigemptyset(&end_signals);
  sigaddset(&end_signals, SIGINT);
  sigaddset(&end_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);

  HttpsTestServerOptions options{
      .certificate_pem = *certificate, .private_key_pem = *key, .port = arguments.port};
  auto server = HttpsTestServer::start(
      options, [&root](HttpsTestConnection& connection) { answer(root, connection); });
  if (!server) return fail(server.error());
  print_line("serving " + shown(root.string()) + " at " + (*server)->url("/") + " (Ctrl-C ends)");
  int signal = 0;
  sigwait(&end_signals, &signal);
  (*server)->stop();
  print_line("stopped");
  return {};
}

}  // namespace
}  // namespace zelvorin::testing

int main(int argc, char** argv) {
  using namespace zelvorin::testing;
  const auto arguments = parse_arguments(std::vector<std::string_view>(argv + 1, argv + argc));
  if (!arguments) {
    print_error(arguments.error().display(), kUsage);
    return 2;
  }
  zelvorin::Status done;
  try {
    done = arguments->make_ca.empty() ? serve(*arguments) : make_ca_folder(arguments->make_ca);
  } catch (const std::exception& e) {  // The certificate helpers throw on OpenSSL failures.
    done = zelvorin::fail(zelvorin::ChainedError::message(e.what()));
  }
  if (!done) {
    print_error(done.error().chain_text());
    return 1;
  }
  return 0;
}
