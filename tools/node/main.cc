// access_node: the test access node on the command line. See README.md.
#include <arpa/inet.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "mpq/crypto/mpq_enc_sess.h"
#include "node/node.h"
#include "peer/peer_certs.h"

// Set by the SIGINT and SIGTERM handler and read by the main loop between turns. Each turn of
// node.poll_once waits at most 100 ms, so a signal ends the loop within about that long. An atomic
// lets the handler's write and the loop's read meet without a lock.
static std::atomic<int> g_stop{0};
static void on_signal(int) { g_stop = 1; }

// ZV_NODE_CONTROL_BIN is a string literal spliced into the text at compile time. It is the same
// program that node_start_control spawns when no --control-server is given.
static const char kUsage[] =
    "usage: access_node --listen ADDR:PORT [--listen ADDR:PORT ...] [options]\n"
    "\n"
    "  --listen ADDR:PORT        UDP address to serve (repeatable; at least one)\n"
    "  --control-server ADDR:PORT  where the Go control service listens; without it\n"
    "                            the node starts its own (" ZV_NODE_CONTROL_BIN
    ")\n"
    "  --tokens FILE             tokens the control service accepts, one per line\n"
    "  --names FILE              name table of LookupIP: \"name address\" lines\n"
    "  --control-socket PATH     UNIX socket taking run-time commands (see README)\n"
    "  --cert FILE --key FILE    PEM certificate and key (default: made at start-up)\n"
    "  --write-cert FILE         write the certificate in use as PEM\n"
    "  --impair PATH|all:SPEC    impairment of a path id, SPEC as \"loss=0.1,delay=20\"\n"
    "  --loss P --delay MS --jitter MS --dup P --reorder P\n"
    "                            impairment of every path\n"
    "  --blackhole PATH          drop everything on a path id\n"
    "  --probe-ms N --silent-ms N --loss-window N --loss-threshold P\n"
    "  --rtt-threshold-ms N --recover-probes N --idle-s N\n"
    "                            path policy settings\n"
    "  --cfcw N --sfcw N --mids N  values the SHLO announces\n"
    "  --no-path-nonce           ignore the client's offer of per-path nonces: seal\n"
    "                            with path id 0 and one nonce for unnumbered packets,\n"
    "                            restart a rebuilt path's numbers at 1\n"
    "  --keep-backoff            a path keeps its time-outs' back-off until an ACK\n"
    "                            or a late send clears it: none is forgotten when\n"
    "                            the client is heard again or a path comes back\n"
    "  --seed N                  seed of the impairment randomness\n"
    "  --help                    this text\n";

// Every command-line error ends main through here with status 2. Failures after the options are
// accepted (identity, control service, node start) return 1 instead, so a caller can tell the two
// apart.
static int bad(const std::string &msg) {
    fprintf(stderr, "access_node: %s\n(see access_node --help)\n", msg.c_str());
    return 2;
}

// Strict parse: the whole string must be a number within [lo, hi]. An empty string, trailing text
// or an out-of-range result from strtod fails. With lo 0 and hi 1, "0.5" passes, while "12ms"
// stops at 'm' and "1e3" exceeds hi.
static bool number(const char *s, double lo, double hi, double *out) {
    char *end = nullptr;
    errno = 0;
    const double v = strtod(s, &end);
    if (!*s || *end || errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Reads the private key from the key file, then every certificate in the cert file in file order.
// Each certificate is kept only as its DER bytes, so the chain order is the file's order. It
// fails, with err set, if either file cannot be opened or if no key or no certificate was parsed.
static std::unique_ptr<PeerIdentity> load_identity(const std::string &cert, const std::string &key,
                                                   std::string *err) {
    std::unique_ptr<PeerIdentity> id(new PeerIdentity);
    FILE *f = fopen(key.c_str(), "r");
    if (!f) {
        *err = "cannot read " + key;
        return nullptr;
    }
    // A null result is not checked here but after the certificates are read, so a bad key and an
    // empty certificate file give the same message naming both files.
    id->key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen(cert.c_str(), "r");
    if (!f) {
        *err = "cannot read " + cert;
        return nullptr;
    }
    X509 *x;
    // Reading stops at end of file or at the first entry PEM_read_X509 cannot parse. Each X509 is
    // freed once converted, because the chain holds only DER.
    while ((x = PEM_read_X509(f, nullptr, nullptr, nullptr))) {
        id->chain.push_back(peer_cert_der(x));
        X509_free(x);
    }
    fclose(f);
    if (!id->key || id->chain.empty()) {
        *err = "no key or certificate in " + cert + " / " + key;
        return nullptr;
    }
    return id;
}

// Writes the chain back as PEM in chain order; an entry whose DER does not parse is skipped. The
// result is fclose's, so an error that shows only when buffered data is flushed still makes main
// report a failure. A file that cannot be opened gives -1.
static int write_cert(const PeerIdentity &id, const std::string &path) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return -1;
    for (const std::string &der : id.chain) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
        X509 *x = d2i_X509(nullptr, &p, (long)der.size());
        if (x) PEM_write_X509(f, x);
        X509_free(x);
    }
    return fclose(f);
}

// Order: parse options, check their combinations, make or load the identity, start the control
// service if none was named, install signal handlers, start the node, print its ports and control
// address, then loop until a signal and shut down.
int main(int argc, char **argv) {
    NodeConfig cfg;
    std::string tokens, names, cert, key, write_cert_path;
    ImpairSpec all;
    bool have_all = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        // The two flags that take no value are handled before the known list, which names only
        // options that consume the next word.
        if (a == "--no-path-nonce") {
            cfg.path_nonce = false;
            continue;
        }
        if (a == "--keep-backoff") {
            cfg.keep_backoff = true;
            continue;
        }
        // Options that take a value. Anything not in this list and not handled above is rejected
        // before argv[++i] could swallow the next argument. A known option given as the last word
        // gets "missing value".
        static const char *const known[] = {"--listen",
                                            "--control-server",
                                            "--tokens",
                                            "--names",
                                            "--control-socket",
                                            "--cert",
                                            "--key",
                                            "--write-cert",
                                            "--impair",
                                            "--blackhole",
                                            "--loss",
                                            "--dup",
                                            "--reorder",
                                            "--delay",
                                            "--jitter",
                                            "--loss-threshold",
                                            "--probe-ms",
                                            "--silent-ms",
                                            "--loss-window",
                                            "--rtt-threshold-ms",
                                            "--recover-probes",
                                            "--idle-s",
                                            "--cfcw",
                                            "--sfcw",
                                            "--mids",
                                            "--seed"};
        if (std::find(std::begin(known), std::end(known), a) == std::end(known))
            return bad("unknown option " + a);
        if (i + 1 >= argc) return bad("missing value after " + a);
        const char *v = argv[++i];
        double x;
        // Port 0 is allowed here (third argument true), so the kernel picks the port; the chosen
        // port is read back through node.ports() and printed.
        if (a == "--listen") {
            sockaddr_in sa;
            if (node_parse_addr(v, &sa, true) != 0)
                return bad(std::string("bad --listen address: ") + v);
            cfg.listen.push_back(sa);
        } else if (a == "--control-server") {
            sockaddr_in sa;
            // The address is only checked here and then kept as text: the node parses
            // cfg.control_server again each time a type-5 stream opens. Port 0 is refused.
            if (node_parse_addr(v, &sa) != 0) return bad(std::string("bad --control-server: ") + v);
            cfg.control_server = v;
        } else if (a == "--tokens") {
            tokens = v;
        } else if (a == "--names") {
            names = v;
        } else if (a == "--control-socket") {
            cfg.control_socket = v;
        } else if (a == "--cert") {
            cert = v;
        } else if (a == "--key") {
            key = v;
        } else if (a == "--write-cert") {
            write_cert_path = v;
        } else if (a == "--impair" || a == "--blackhole") {
            // --blackhole takes the path alone and stands for the spec "blackhole=1". For
            // --impair, "2:loss=0.1,delay=20" gives which "2" and spec "loss=0.1 delay=20",
            // because impair_parse splits items on whitespace.
            std::string s = v, which = s, spec = "blackhole=1", err;
            if (a == "--impair") {
                const size_t colon = s.find(':');
                if (colon == std::string::npos) return bad("--impair wants PATH:SPEC");
                which = s.substr(0, colon);
                spec = s.substr(colon + 1);
                std::replace(spec.begin(), spec.end(), ',', ' ');
            }
            // Path -1 is the map key meaning every path. A path must be a whole number from 0 to
            // 31, so "3.5" fails the x != (int)x test.
            int path = -1;
            if (which != "all") {
                if (!number(which.c_str(), 0, 31, &x) || x != (int)x)
                    return bad("path must be 0-31 or all: " + which);
                path = (int)x;
            }
            // A path that already has a spec is extended, not replaced. For example, "--impair
            // 1:loss=0.1 --blackhole 1" leaves path 1 with both loss 0.1 and blackhole on.
            ImpairSpec is = cfg.impair.count(path) ? cfg.impair[path] : ImpairSpec();
            if (impair_parse(spec, &is, &err) != 0) return bad(err);
            cfg.impair[path] = is;
        } else if (a == "--loss" || a == "--dup" || a == "--reorder") {
            if (!number(v, 0, 1, &x)) return bad(a + " wants a probability 0-1");
            (a == "--loss" ? all.loss : a == "--dup" ? all.dup : all.reorder) = x;
            have_all = true;
        } else if (a == "--delay" || a == "--jitter") {
            // Delays up to 600000 ms are accepted. The cast to uint32_t truncates, so "20.7"
            // becomes 20.
            if (!number(v, 0, 600000, &x)) return bad(a + " wants milliseconds");
            (a == "--delay" ? all.delay_ms : all.jitter_ms) = (uint32_t)x;
            have_all = true;
        } else if (a == "--loss-threshold") {
            if (!number(v, 0, 1, &x)) return bad(a + " wants a share 0-1");
            cfg.policy.loss_threshold = x;
        } else if (a == "--probe-ms" || a == "--silent-ms" || a == "--loss-window" ||
                   a == "--rtt-threshold-ms" || a == "--recover-probes" || a == "--idle-s" ||
                   a == "--cfcw" || a == "--sfcw" || a == "--mids" || a == "--seed") {
            // A whole number from 1 to 2^32-1. The round trip through uint64_t rejects fractions:
            // "1.5" gives 1, which differs from 1.5. The lower bound 1 rejects "0".
            if (!number(v, 1, 4294967295.0, &x) || x != (double)(uint64_t)x)
                return bad(a + " wants a positive whole number");
            const uint32_t n = (uint32_t)x;
            if (a == "--probe-ms")
                cfg.policy.probe_ms = n;
            else if (a == "--silent-ms")
                cfg.policy.silent_ms = n;
            else if (a == "--loss-window")
                cfg.policy.window = n;
            else if (a == "--rtt-threshold-ms")
                cfg.policy.rtt_threshold_ms = n;
            else if (a == "--recover-probes")
                cfg.policy.recover_probes = n;
            else if (a == "--idle-s")
                cfg.policy.idle_s = n;
            else if (a == "--cfcw")
                cfg.cfcw = n;
            else if (a == "--sfcw")
                cfg.sfcw = n;
            else if (a == "--mids")
                cfg.mids = n;
            else
                cfg.seed = n;
        } else {
            return bad("unknown option " + a);
        }
    }
    // Checks that need all options seen.
    if (cfg.listen.empty()) return bad("at least one --listen is needed");
    if (cert.empty() != key.empty()) return bad("--cert and --key go together");
    // The --loss, --delay, --jitter, --dup and --reorder values become the all-paths spec only if
    // no "--impair all:" or "--blackhole all" created one; otherwise they are dropped whole.
    if (have_all && !cfg.impair.count(-1)) cfg.impair[-1] = all;

    mpq_handshake_init(0);
    std::string err;
    // Without --cert a new identity is made at each start, so its certificate differs every run.
    // --write-cert lets a test pick up the one in use.
    std::unique_ptr<PeerIdentity> identity =
        cert.empty() ? PeerIdentity::make() : load_identity(cert, key, &err);
    if (!identity) {
        // err stays empty only when PeerIdentity::make failed, since load_identity sets it on each
        // of its failures.
        fprintf(stderr, "access_node: %s\n",
                err.empty() ? "cannot make a certificate" : err.c_str());
        return 1;
    }
    if (!write_cert_path.empty() && write_cert(*identity, write_cert_path) != 0) {
        fprintf(stderr, "access_node: cannot write %s\n", write_cert_path.c_str());
        return 1;
    }
    // -1 means an external control service was named: the node neither starts nor stops it.
    // Otherwise node_start_control fills cfg.control_server with the address the child printed,
    // before Node copies cfg.
    pid_t control_pid = -1;
    if (cfg.control_server.empty()) {
        control_pid = node_start_control(ZV_NODE_CONTROL_BIN, tokens, names, &cfg.control_server);
        if (control_pid < 0) {
            fprintf(stderr, "access_node: cannot start the control service %s\n",
                    ZV_NODE_CONTROL_BIN);
            return 1;
        }
    }
    // The handlers are installed before the node starts. SIGPIPE is ignored so that writing a
    // reply to a control client that already hung up returns an error instead of ending the
    // process.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Node node(cfg, identity.get());
    if (node.start(&err) != 0) {
        fprintf(stderr, "access_node: %s\n", err.c_str());
        // The spawned control service is signalled but not waited for, since the process exits at
        // once.
        if (control_pid > 0) kill(control_pid, SIGTERM);
        return 1;
    }
    // ports() lists the listeners in the order of cfg.listen, so index i pairs each configured
    // address with its bound port; this matters when port 0 was asked for.
    const auto ports = node.ports();
    for (size_t i = 0; i < ports.size(); ++i) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &cfg.listen[i].sin_addr, ip, sizeof(ip));
        printf("listening %s:%u\n", ip, ports[i]);
    }
    printf("control %s\n", cfg.control_server.c_str());
    // Flushed because stdout may be a pipe that a test reads to learn the ports and control
    // address; without the flush the lines could sit in the buffer.
    fflush(stdout);
    while (!g_stop) node.poll_once(100);
    // The stats are printed before close_all, which clears every connection.
    fputs(node.stats_text().c_str(), stderr);
    // 16 is the gQUIC code node.cc also names NODE_ERR_PEER_GOING_AWAY; every connection gets it
    // with this reason, sent without impairment.
    node.close_all(16, "node shutting down");
    if (control_pid > 0) {
        // Reaped after SIGTERM so that no zombie is left.
        kill(control_pid, SIGTERM);
        waitpid(control_pid, nullptr, 0);
    }
    return 0;
}
