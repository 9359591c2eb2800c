#include "zelvorin/client/app.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <thread>

#include "zelvorin/client/console_logger.h"

namespace zelvorin::client {
namespace {

// Each fault runs in a child process (gtest's death-test fork).
TEST(FaultHandlerTest, FaultsEndTheProcessWithCode101AndAReport) {
  EXPECT_EXIT(
      {
        std::set_terminate(report_fault_and_exit);
        std::terminate();
      },
      ::testing::ExitedWithCode(101),
      "^zelvorin-client-gui: internal fault: terminate called without an active exception\n$");

  // An exception that escapes a thread, as a refused thread start would.
  EXPECT_EXIT(
      {
        std::set_terminate(report_fault_and_exit);
        std::thread([] { throw std::runtime_error("no thread for you"); }).join();
      },
      ::testing::ExitedWithCode(101), "^zelvorin-client-gui: internal fault: no thread for you\n$");

  // Installing the logger twice is a programming fault like any other.
  EXPECT_EXIT(
      {
        std::set_terminate(report_fault_and_exit);
        install_console_logger();
        install_console_logger();
      },
      ::testing::ExitedWithCode(101), "internal fault");
}

}  // namespace
}  // namespace zelvorin::client
