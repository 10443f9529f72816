// The DOS layer's tests of the services that use the machine: each runs on a
// fresh virtual machine in a throw-away SIMPC_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "simpc/machine.h"

namespace dos_testkit {

// A fresh virtual machine in a throw-away SIMPC_DIR for each test.
class DosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dos_test.XXXXXX";
    root = mkdtemp(pattern);
    setenv("SIMPC_DIR", (root + "/pc").c_str(), 1);
    change([](simpc::Machine& m) { m = simpc::newMachine(true, 1000); });
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  static void change(void (*edit)(simpc::Machine&)) {
    std::string error;
    ASSERT_TRUE(simpc::updateMachine([&](simpc::Machine& m, std::vector<std::string>&) { edit(m); }, &error))
        << error;
  }
  static simpc::Machine machine() {
    simpc::Machine m{};
    std::string error;
    EXPECT_TRUE(simpc::loadMachine(&m, &error)) << error;
    return m;
  }
  static std::string log() {
    std::string text;
    std::string error;
    EXPECT_TRUE(simpc::readLog(&text, true, &error));
    return text;
  }
  std::string root;
};

}  // namespace dos_testkit
