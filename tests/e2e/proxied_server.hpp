#pragma once
// A server of the suite's own behind a trusted loopback proxy
// (TRUST_PROXY=1), so that each case can speak for client addresses of its
// own with X-Forwarded-For. Started before the suite's first case, stopped
// after its last.
#include <gtest/gtest.h>

#include "e2e/e2e_world.hpp"

namespace cv::e2e {

class ProxiedServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new ts::LoopbackRun();
    run_->env["TRUST_PROXY"] = "1";
    server_ = new ts::ServerProcess(server_binary(), *run_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete run_;
    server_ = nullptr;
    run_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->output(); }

  inline static ts::LoopbackRun* run_ = nullptr;
  inline static ts::ServerProcess* server_ = nullptr;
};

}  // namespace cv::e2e
