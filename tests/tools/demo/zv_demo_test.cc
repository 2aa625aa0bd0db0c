// The demo host as a user runs it: its help, its refusal of bad arguments,
// and a run through the SDK against the test access node on loopback that
// starts the proxy, prints the per-path records and stops on a signal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/access_node.h"
#include "support/two_link_netns.h"

namespace {

// The case that uses this token with a taken proxy port reports a port failure and not a refusal.
// The links test checks that the token never appears in the demo's output.
const char kToken[] = "tok-good";
// Written to the password file and checked to be absent from every run's output.
const char kPassword[] = "pw-never-shown";

// Creates a file that only this process can name and writes `text` into it. Returns its path, or
// "" when the file cannot be made or fully written. The caller unlinks it.
std::string temp_file(const std::string &text) {
    char path[] = "/tmp/zv_demo_test_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    // A short write blanks the path, so the caller gets "" just as when mkstemp fails.
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) path[0] = 0;
    close(fd);
    return path;
}

// A missing or unreadable file reads as "".
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A free TCP port on loopback (free when asked).
int free_port() {
    // Binding to port 0 lets the kernel pick a port; getsockname reads the choice back. The result
    // is 0 when either call fails. Closing the socket frees the port again, so another process
    // could take it before the demo binds it.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && getsockname(fd, (sockaddr *)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// zv_demo as a child process, its stdout and stderr in one file, which a
// failed check prints with how the run ended (a sanitizer's report or a
// crash shows there). The environment holds only what the case gives (plus
// PATH and the sanitizers' options).
class Demo {
  public:
    // The output file is made at construction, so output() and report() work even if start() is
    // never called.
    Demo() : out_(temp_file("")) {}
    // pid_ is still set when the run was never waited for or outlived wait()'s 20 s. The child is
    // then killed and reaped, so no process outlives the case.
    ~Demo() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(out_.c_str());
    }

    // Both vectors are built before the fork, so the child only opens a file, redirects and execs.
    void start(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        std::vector<std::string> argv = {ZV_DEMO_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envv = env;
        // A fixed PATH keeps the runner's environment out of the child. Only the sanitizer options
        // are passed through, so their reports still land in the output file.
        envv.push_back("PATH=/usr/bin:/bin");
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char *v = getenv(name)) envv.push_back(std::string(name) + "=" + v);
        pid_ = fork();
        if (pid_ == 0) {
            // Mode "w" truncates, so each start begins with an empty output file.
            FILE *f = fopen(out_.c_str(), "w");
            if (!f) _exit(127);
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
            std::vector<char *> a, e;
            // The child owns its copies of argv and envv after the fork, so data() gives the char
            // pointers execve wants.
            for (std::string &s : argv) a.push_back(s.data());
            for (std::string &s : envv) e.push_back(s.data());
            a.push_back(nullptr);
            e.push_back(nullptr);
            // execve does not search PATH, so ZV_DEMO_BIN must be a path. When the exec fails, the
            // status is 127, and report() shows it.
            execve(a[0], a.data(), e.data());
            _exit(127);
        }
    }

    // Waits for the exit; its status, or -1 when killed or still running
    // after 20 s.
    int wait() {
        int st = 0;
        // Checks every 10 ms, 2000 times: 2000 × 10 ms = 20 s.
        for (int i = 0; i < 2000 && waitpid(pid_, &st, WNOHANG) == 0; i++) usleep(10000);
        // A second non-blocking check tells a timeout apart from an exit. pid_ stays set, so the
        // destructor kills the child.
        if (waitpid(pid_, &st, WNOHANG) == 0) {
            ended_ = "still running after 20 s";
            return -1;
        }
        // The child is reaped, so the destructor must not signal it.
        pid_ = -1;
        if (WIFSIGNALED(st)) {
            ended_ = "killed by signal " + std::to_string(WTERMSIG(st));
            return -1;
        }
        ended_ = "exited with status " + std::to_string(WEXITSTATUS(st));
        return WEXITSTATUS(st);
    }

    int run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        start(args, env);
        return wait();
    }

    // Polls the output until cond holds, for at most 15 s.
    bool output_until(const std::function<bool(const std::string &)> &cond) {
        // Rereads the whole file every 20 ms; 750 × 20 ms = 15 s.
        for (int i = 0; i < 750; i++) {
            if (cond(output())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Meant for a started child that has not been reaped.
    void signal(int sig) { kill(pid_, sig); }
    std::string output() const { return read_file(out_); }
    // For a failed check: how the run ended and all it wrote.
    std::string report() const { return ended_ + "; stdout and stderr:\n" + output(); }

  private:
    std::string out_;
    pid_t pid_ = -1;
    std::string ended_ = "not ended";
};

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// Help must succeed with status 0 and name every flag and both environment variables.
TEST(DemoHostTest, HelpExplainsEveryFlag) {
    Demo d;
    ASSERT_EQ(0, d.run({"--help"})) << d.report();
    const std::string out = d.output();
    for (const char *flag : {"--node", "--token-file", "--mode", "--port", "--user",
                             "--password-file", "--node-cert", "--interval", "--wifi", "--cellular",
                             "--log-level", "--help", "ZV_DEMO_TOKEN", "ZV_DEMO_PASSWORD"})
        EXPECT_TRUE(has(out, flag)) << flag << " missing from:\n" << out;
}

// Each case runs the demo with only its arguments and environment. It must exit 2, print its
// message and point to --help. The token, whether from the file or from ZV_DEMO_TOKEN, must never
// be echoed.
TEST(DemoHostTest, BadArgumentsGetAMessageAndStatus2) {
    const std::string token = temp_file("tok-secret-1\n");
    // One empty file serves as an empty token, an empty password and a certificate file without
    // PEM.
    const std::string empty = temp_file("");
    const std::string node = "--node=127.0.0.1:4433";
    const std::string tf = "--token-file=" + token;
    const std::string env_token = "ZV_DEMO_TOKEN=tok-secret-1";
    // An empty ZV_DEMO_TOKEN counts as no token. The last case takes its token from the
    // environment, so that only the interface check can fail.
    struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *message;
    } cases[] = {
        {{}, {}, "--node ADDR:PORT is required"},
        {{"--bogus"}, {}, "unknown argument: --bogus"},
        {{"--node"}, {}, "--node needs a value"},
        {{"--node", "127.0.0.1"}, {}, "--node must be ADDR:PORT"},
        {{"--node", ":4433"}, {}, "--node must be ADDR:PORT"},
        {{"--node", "127.0.0.1:0"}, {}, "--node must be ADDR:PORT"},
        {{"--node", "127.0.0.1:65536"}, {}, "--node must be ADDR:PORT"},
        {{"--node", "127.0.0.1:44x"}, {}, "--node must be ADDR:PORT"},
        {{"--node", "10.0.0.1:1,10.0.0.2:1"}, {}, "--node must be ADDR:PORT"},
        {{node, node, tf}, {}, "--node given twice"},
        {{node}, {}, "no token"},
        {{node}, {"ZV_DEMO_TOKEN="}, "no token"},
        {{node, "--token-file", "/nonexistent/token"}, {}, "cannot read /nonexistent/token"},
        {{node, "--token-file", empty}, {}, "is empty"},
        {{node, tf, "--mode", "3"}, {}, "unknown --mode \"3\""},
        {{node, tf, "--mode", "turbo"}, {}, "unknown --mode \"turbo\""},
        {{node, tf, "--mode", "bonding"}, {}, "unknown --mode \"bonding\""},
        {{node, tf, "--port", "0"}, {}, "--port must be 1-65535"},
        {{node, tf, "--port", "65536"}, {}, "--port must be 1-65535"},
        {{node, tf, "--port", "-1"}, {}, "--port must be 1-65535"},
        {{node, tf, "--listen", "127.0.0.1"}, {}, "--listen is not supported"},
        {{node, tf, "--user", "u"}, {}, "--user needs a password"},
        {{node, tf, "--password-file", token}, {}, "a proxy password needs --user"},
        {{node, tf, "--user", "u", "--password-file", empty}, {}, "1-255 bytes"},
        {{node, tf, "--node-cert", "/nonexistent/node.pem"}, {}, "cannot read /nonexistent/node.pem"},
        {{node, tf, "--node-cert", empty}, {}, "holds no PEM certificate"},
        {{node, tf, "--interval", "0"}, {}, "--interval must be 1-3600"},
        {{node, tf, "--log-level", "6"}, {}, "--log-level must be 0, 2, 3, 4 or 5"},
        {{node, tf, "--log-level", "1"}, {}, "--log-level must be 0, 2, 3, 4 or 5"},
        {{node, tf, "--wifi", "nosuchif0"}, {}, "--wifi: no interface \"nosuchif0\""},
        {{node, "--wifi", "lo", "--cellular", "lo"}, {env_token}, "name the same interface"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const std::string &a : c.args) line += a + " ";
        // The joined arguments name the failing case in the test's report.
        SCOPED_TRACE(line);
        // A fresh Demo per case gives each run its own output file.
        Demo d;
        EXPECT_EQ(2, d.run(c.args, c.env)) << d.report();
        const std::string out = d.output();
        EXPECT_TRUE(has(out, c.message)) << out;
        EXPECT_TRUE(has(out, "--help")) << out;
        EXPECT_FALSE(has(out, "tok-secret-1")) << out;
    }
    unlink(token.c_str());
    unlink(empty.c_str());
}

class DemoRunTest : public ::testing::Test {
  protected:
    // The node listens on loopback with default options. The files hold the token and the
    // password, each followed by a newline.
    void SetUp() override {
        ASSERT_TRUE(node_.start(AccessNode::Options{})) << "access node did not start";
        token_ = temp_file(std::string(kToken) + "\n");
        password_ = temp_file(std::string(kPassword) + "\n");
    }
    void TearDown() override {
        unlink(token_.c_str());
        unlink(password_.c_str());
    }
    // The port is the one the access node reports.
    std::string node() const { return "127.0.0.1:" + std::to_string(node_.port()); }

    AccessNode node_;
    std::string token_, password_;
};

// In namespaces with two links (wl0 as Wi-Fi, ww0 as cellular): starts,
// reports the proxy running, brings up both links, prints the SDK's records
// ending with the "tun" total, and stops with status 0 on either signal;
// neither secret is ever printed.
class DemoLinksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TWO_LINK_NETNS_OR_SKIP(net_, "zvdm",
                               {"10.78.1.2/24", "10.78.2.2/24", "10.78.1.1/24", "10.78.2.1/24",
                                "10.78.9.1/32", "10.78.9.1/32"});
        AccessNode::Options o;
        o.listen = {"10.78.9.1:0"};
        o.netns = net_.node;
        // Created empty first, so the path exists before the node starts.
        node_cert_ = temp_file("");
        o.args = {"--write-cert", node_cert_};
        ASSERT_TRUE(node_.start(o)) << "access node did not start";
        token_ = temp_file(std::string(kToken) + "\n");
        password_ = temp_file(std::string(kPassword) + "\n");
    }
    void TearDown() override {
        // Each path is checked because SetUp may skip or fail before it creates the files.
        if (!token_.empty()) unlink(token_.c_str());
        if (!password_.empty()) unlink(password_.c_str());
        if (!node_cert_.empty()) unlink(node_cert_.c_str());
    }
    // The demo host inside the client namespace (a child keeps the
    // namespace of the thread that forked it).
    void StartIn(Demo &d, const std::vector<std::string> &args) {
        // d.start must fork while `in` is alive, so the child starts in the client namespace.
        InNetns in(net_.client);
        ASSERT_TRUE(in.ok());
        d.start(args);
    }

    TwoLinkNetns net_;
    AccessNode node_;
    std::string token_, password_, node_cert_;
};

TEST_F(DemoLinksTest, RunsPrintsTheRecordsAndStopsOnASignal) {
    const std::string node = "10.78.9.1:" + std::to_string(node_.port());
    // Each signal gets a fresh demo, since either one must stop the host cleanly.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Demo d;
        // Port 1080 is fixed; the client namespace has a loopback of its own, so no other test
        // holds it.
        StartIn(d, {"--node", node, "--token-file", token_, "--port", "1080", "--user",
                    "demo-user", "--password-file", password_, "--mode", "redundant", "--wifi",
                    "wl0", "--cellular", "ww0", "--node-cert", node_cert_});
        // Waits until the proxy runs, both links are up and record rows for wl0, ww0 and the tun
        // total have appeared. The padding in the expected strings must match the demo's column
        // layout.
        EXPECT_TRUE(d.output_until([&](const std::string &out) {
            return has(out, "status started") && has(out, "SOCKS5 proxy on 127.0.0.1:1080") &&
                   has(out, "link wl0 (wifi): up") && has(out, "link ww0 (mobile): up") &&
                   has(out, "\n  wl0        wifi ") && has(out, "\n  ww0        mobile ") &&
                   has(out, "\n  tun        acc ");
        })) << d.output();
        d.signal(sig);
        // Status 0 must come within wait()'s 20 s.
        EXPECT_EQ(0, d.wait()) << d.report();
        const std::string out = d.output();
        EXPECT_TRUE(has(out, sig == SIGINT ? "stopping on SIGINT" : "stopping on SIGTERM"))
            << out;
        EXPECT_TRUE(has(out, "stopped")) << out;
        EXPECT_FALSE(has(out, kToken)) << out;
        EXPECT_FALSE(has(out, kPassword)) << out;
    }
}

// A token the node refuses, or a proxy port already taken: the host says
// what failed and exits with status 1.
TEST_F(DemoRunTest, FailedStartExitsWith1) {
    // Given the expected code 105 below, the node refuses this token.
    const std::string refused = temp_file("tok-refused\n");
    // The socket listens on a kernel-chosen loopback port and stays open through both cases, so
    // the demo cannot bind its proxy there.
    const int taken_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(taken_fd, (sockaddr *)&a, sizeof a));
    ASSERT_EQ(0, listen(taken_fd, 1));
    ASSERT_EQ(0, getsockname(taken_fd, (sockaddr *)&a, &len));
    const std::string taken = std::to_string(ntohs(a.sin_port));
    // Refused token with a free port: code 105. Accepted token with the taken port: code 109. Each
    // case changes only one input.
    struct {
        std::string token_file, port, message;
    } cases[] = {
        {refused, std::to_string(free_port()), "the acceleration failed: code 105:"},
        {token_, taken, "the acceleration failed: code 109:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Demo d;
        // A start that fails must end the host with status 1, not 2, which is kept for bad
        // arguments.
        EXPECT_EQ(1, d.run({"--node", node(), "--token-file", c.token_file, "--port", c.port}))
            << d.report();
        EXPECT_TRUE(has(d.output(), c.message)) << d.output();
    }
    // Closed only after both cases, so the port stays taken for the second one.
    close(taken_fd);
    unlink(refused.c_str());
}

}  // namespace
