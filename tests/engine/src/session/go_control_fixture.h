// The node's real Go control service (net/rpc over gob), started once per
// test suite with one good token ("tok-good") and one name ("media.test" ->
// 10.9.8.7), and a fresh loopback TCP connection to it in fd_ for each test.
// Tests skip when the service was not built (no Go toolchain).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "node/node.h"

class GoControlServiceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string tokens = TempFile("tok-good\n");
        const std::string names = TempFile("media.test 10.9.8.7\n");
        std::string addr;
        pid_ = node_start_control(ZV_NODE_CONTROL_BIN, tokens, names, &addr);
        unlink(tokens.c_str());
        unlink(names.c_str());
        if (pid_ > 0) node_parse_addr(addr, &addr_);
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    void SetUp() override {
        if (pid_ <= 0) GTEST_SKIP() << "control service not built (no go toolchain)";
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(0, connect(fd_, (sockaddr *)&addr_, sizeof addr_));
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }

    static inline pid_t pid_ = -1;
    static inline sockaddr_in addr_{};
    int fd_ = -1;

  private:
    static std::string TempFile(const char *text) {
        char path[] = "/tmp/zv_control_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return "";
        const size_t n = strlen(text);
        if (write(fd, text, n) != (ssize_t)n) path[0] = 0;
        close(fd);
        return path;
    }
};
