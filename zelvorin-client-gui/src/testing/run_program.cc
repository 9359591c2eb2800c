/*
 * Runs a child with posix_spawn, standard error on a pipe and standard output as asked, then reads
 * the pipes under one deadline before reaping the child. The parent must drop its write ends after
 * spawning and before drain, or drain never sees the end of the stream; on a time-out the child is
 * killed before it is reaped. operator<< turns a ProgramRun into a failure message with both
 * outputs escaped.
 */
#include "testing/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "zelvorin/platform/text.h"
#include "zelvorin/platform/unique_fd.h"

namespace zelvorin::client::testing {
namespace {

using Fd = platform::UniqueFd;

struct Pipe {
  Fd read_end;
  Fd write_end;
};

bool make_pipe(Pipe& pipe) {
  int ends[2];
  // O_CLOEXEC keeps every pipe end out of the child except the ones duplicated onto descriptors 1
  // and 2, since dup2 clears that flag on its target.
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.read_end = Fd(ends[0]);
  pipe.write_end = Fd(ends[1]);
  return true;
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The pointers borrow from `texts` and `first`, so they stay valid only while those strings live
// unchanged; `first`, when given, becomes argv[0], and a null pointer ends the array.
std::vector<char*> c_strings(const std::vector<std::string>& texts, const std::string* first) {
  std::vector<char*> pointers;
  if (first != nullptr) pointers.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Reads both pipes until both report the end of the stream or the deadline
// passes. Returns false on the deadline.
bool drain(Fd& out, Fd& err, ProgramRun& run, std::chrono::steady_clock::time_point deadline) {
  std::string* sinks[2] = {&run.out, &run.err};
  Fd* sources[2] = {&out, &err};
  for (;;) {
    pollfd polled[2];
    nfds_t count = 0;
    int index_of[2];
    for (int i = 0; i < 2; ++i) {
      // A stream at its end has been reset and is skipped; index_of maps each poll slot back to
      // out (0) or err (1).
      if (sources[i]->get() < 0) continue;
      polled[count] = {sources[i]->get(), POLLIN, 0};
      index_of[count++] = i;
    }
    if (count == 0) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(polled, count, static_cast<int>(left.count()));
    // On EINTR `ready` is negative, so no read happens and the next round polls again with the
    // time left.
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      // A hang-up or error also sets revents; the read then returns 0 or fails, and the stream is
      // closed.
      if (polled[k].revents == 0) continue;
      char buffer[8192];
      const ssize_t got = ::read(polled[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[index_of[k]]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        sources[index_of[k]]->reset();
      }
    }
  }
}

void write_escaped(std::ostream& os, const std::string& bytes) {
  os << '"';
  for (unsigned char c : bytes) {
    if (c == '\n') {
      os << "\\n";
    } else if (c == '"' || c == '\\') {
      os << '\\' << c;
    } else if (c < 0x20 || c >= 0x7f) {
      os << "\\x" << platform::kHexDigits[c >> 4] << platform::kHexDigits[c & 0x0F];
    } else {
      os << c;
    }
  }
  os << '"';
}

}  // namespace

ProgramRun run_program(const ProgramInvocation& invocation) {
  ProgramRun run;
  Pipe out, err;
  if (!make_pipe(out) || !make_pipe(err)) {
    run.start_error = std::strerror(errno);
    return run;
  }
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (invocation.standard_output) {
    case StandardOutput::kPipe:
      ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
      break;
    case StandardOutput::kFullDevice:
      ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
      break;
    case StandardOutput::kClosed:
      ::posix_spawn_file_actions_addclose(actions.get(), STDOUT_FILENO);
      break;
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addchdir_np(actions.get(), invocation.working_folder.c_str());

  std::vector<char*> argv = c_strings(invocation.args, &invocation.program);
  // No first string: the environment is exactly invocation.env, with nothing inherited.
  std::vector<char*> envp = c_strings(invocation.env, nullptr);
  pid_t pid;
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  const int rc = ::posix_spawn(&pid, invocation.program.c_str(), actions.get(), nullptr,
                               argv.data(), envp.data());
  if (rc != 0) {
    run.start_error = std::strerror(rc);
    return run;
  }
  // Only the child may hold the write ends, or the reads never see the end.
  out.write_end.reset();
  err.write_end.reset();

  const auto deadline = std::chrono::steady_clock::now() + invocation.timeout;
  if (!drain(out.read_end, err.read_end, run, deadline)) {
    run.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves exit_code at -1 and sets signal instead, SIGKILL after a
  // time-out.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

std::ostream& operator<<(std::ostream& os, const ProgramRun& run) {
  // A child that never started has no exit status or output to show.
  if (!run.start_error.empty()) return os << "not started: " << run.start_error;
  os << "exit code " << run.exit_code;
  if (run.signal != 0) os << ", signal " << run.signal;
  if (run.timed_out) os << ", timed out";
  os << "\n  stdout: ";
  write_escaped(os, run.out);
  os << "\n  stderr: ";
  write_escaped(os, run.err);
  return os;
}

}  // namespace zelvorin::client::testing
