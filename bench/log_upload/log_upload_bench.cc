// Upload throughput of the log plug-in's HTTP layer over loopback HTTPS into
// the registration service's PUT sink, next to `curl -T` of the same file to
// the same sink in the same run; and the peak resident memory each needs,
// next to the file size.
//
// Usage: log_upload_bench [MiB] [rounds]; the service is the one built beside it.
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>

#include "logplugin/Network/zv_http_manager.h"
#include "support/regsvc.h"

using namespace zvacc;

namespace {

// Peak resident set of this process, KiB (VmHWM).
long peakKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    // Scans /proc/self/status for the VmHWM line; std::stol skips the spaces after the label and
    // stops at the "kB" unit, and -1 means the line was not found.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Called at the start of each round, so the peak read after the upload reflects that round alone
// rather than earlier rounds or file setup.
void resetPeak() {
    // Writing 5 to clear_refs resets VmHWM to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char **argv) {
    long mib = argc > 1 ? atol(argv[1]) : 256;
    int rounds = argc > 2 ? atoi(argv[2]) : 3;
    // Returning 0 makes a missing service a skip rather than a failure.
    if (!RegService::available()) {
        fprintf(stderr, "log upload benchmark skipped: no registration service (needs go)\n");
        return 0;
    }
    RegService svc;
    if (!svc.start({"127.0.0.1:0=127.0.0.1"})) {
        fprintf(stderr, "regsvc did not start\n");
        return 1;
    }
    char tmpl[] = "/tmp/zvuploadbench.XXXXXX";
    int fd = mkstemp(tmpl);
    std::string block(1 << 20, '\0');
    // Since 131 is odd, the byte pattern repeats every 256 bytes; each of the mib writes adds one
    // 1 MiB block, so 256 writes give a 256 MiB file.
    for (size_t i = 0; i < block.size(); i++) block[i] = (char)(i * 131 + 17);
    for (long i = 0; i < mib; i++)
        if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) return 1;
    close(fd);
    const std::string file = tmpl;
    // File size in bytes; dividing it by elapsed seconds gives bytes per second for both
    // uploaders.
    const double size = (double)mib * 1024 * 1024;
    const std::string url = "https://" + svc.https(0) + "/sink/bench.zip";

    auto manager = ZvHttpManager::make(ZvSessionConfiguration{svc.ca_file()});
    ZvSerialQueue completions("bench.completion");
    // Completion callbacks run on this queue while the main thread blocks on the promise below.
    manager->setCompletionQueue(&completions);

    double best_ours = 0, best_curl = 0;
    long ours_growth = 0, curl_peak = 0;
    for (int r = 0; r < rounds; r++) {
        resetPeak();
        // The baseline is taken right after the reset, so peakKiB() - before is the growth during
        // this upload only.
        long before = peakKiB();
        auto t0 = std::chrono::steady_clock::now();
        std::promise<bool> done;
        manager->uploadTask(
            url, ZvMethod::put(), {}, ZvParamsEncodeType::form,
            ZvHeaders{{"Content-Type", "application/octet-stream"}}, file, nullptr,
            [&](const std::optional<ZvHTTPURLResponse> &resp, const std::optional<std::string> &,
                const std::optional<ZvError> &err) {
                // A round counts as successful only with no error, a response present and status
                // 200.
                done.set_value(!err && resp && resp->statusCode == 200);
            });
        bool ok = done.get_future().get();
        double ours = size / seconds(std::chrono::steady_clock::now() - t0);
        // Keeps the largest growth across rounds, while the speeds below keep the best.
        ours_growth = std::max(ours_growth, peakKiB() - before);
        if (!ok) {
            fprintf(stderr, "upload failed\n");
            return 1;
        }

        auto t1 = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            // The child's stdout goes to /dev/null, so curl's response body cannot mix with the
            // report lines this process prints.
            dup2(null, 1);
            execlp("curl", "curl", "-sS", "-f", "--cacert", svc.ca_file().c_str(), "-T",
                   file.c_str(), "-H", "Content-Type: application/octet-stream", url.c_str(),
                   (char *)nullptr);
            _exit(127);
        }
        int st = 0;
        rusage ru{};
        // wait4 returns the child's rusage; on Linux ru_maxrss is curl's absolute peak in KiB,
        // compared against our growth, not our total.
        wait4(pid, &st, 0, &ru);
        double theirs = size / seconds(std::chrono::steady_clock::now() - t1);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            fprintf(stderr, "curl failed (%d)\n", WEXITSTATUS(st));
            return 1;
        }
        curl_peak = std::max(curl_peak, ru.ru_maxrss);
        best_ours = std::max(best_ours, ours);
        best_curl = std::max(best_curl, theirs);
    }
    auto ups = svc.uploads();
    unlink(file.c_str());
    printf("file %ld MiB, %d rounds, best of each\n", mib, rounds);
    printf("upload_MiB_per_s %.1f  curl_T_MiB_per_s %.1f  ratio %.2f\n", best_ours / 1048576,
           best_curl / 1048576, best_ours / best_curl);
    printf("upload_peak_rss_growth_KiB %ld  curl_peak_rss_KiB %ld  file_KiB %ld\n", ours_growth,
           curl_peak, mib * 1024);
    // Every upload the sink recorded, from both uploaders, must have exactly the file's length, or
    // the throughput numbers are rejected.
    for (const auto &u : ups)
        if (u.length != (long long)size) {
            fprintf(stderr, "sink took %lld bytes\n", u.length);
            return 1;
        }
    return 0;
}
