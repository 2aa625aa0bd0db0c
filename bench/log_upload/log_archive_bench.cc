// The log plug-in's work before an upload, on a synthetic day of SDK lines:
// how long the writer stays closed while today's files move into holding
// (flush, close, move, open, as the log client does it), next to a bare
// KRLogger close and open; and the archive's time and its bytes over the
// day-file bytes, next to python3's zipfile at level 6 on the same files.
//
// Usage: log_archive_bench [MiB of lines] [rounds]
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "KRLogger/KRLogger.h"
#include "logplugin/Core/zv_log_file_util.h"

using namespace zvacc;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// SDK-like lines: level, source line, function, then a varying text.
void writeDay(KRLogger &logger, size_t bytes, unsigned seed) {
    static const char *funcs[] = {"startAcc", "onNetworkChanged", "handleStatus", "sendRequest"};
    size_t written = 0;
    for (unsigned i = 0; written < bytes; i++) {
        char line[256];
        int n = snprintf(line, sizeof(line),
                         "[Info][%u][%s] path %u rtt=%ums loss=%u.%u%% bytes=%u session=%08x",
                         100 + (i * 7 + seed) % 900, funcs[i % 4], i % 4, 20 + (i * 13) % 180,
                         i % 5, i % 10, i * 1337 % 1000000, seed * 2654435761u + i / 64);
        logger.logWithLogLevel(2, "ZvAcc", line);
        written += n;
    }
    logger.flushToFileSync();
}

uint64_t fileBytes(const std::vector<std::string> &files) {
    uint64_t sum = 0;
    for (const std::string &f : files) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0) sum += st.st_size;
    }
    return sum;
}

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 16;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    char tmpl[] = "/tmp/zvlogbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    std::string root = tmpl;
    setenv("ZV_DATA_DIR", root.c_str(), 1);

    ZvLogClientSetting setting(AccType::socks5, {}, ZvRunTarget::app, "/kestrune/zvacc/logPlugin",
                               259200, false, KRLogger::defaultPublicKey());
    ZvLogFileUtil util(setting);
    KRLogger logger(0, false, util.logFolder(), util.filePrefix(), 259200,
                    KRLogger::defaultPublicKey());

    std::vector<double> closedMs, bareMs, zipMs, pyMs;
    double zipRatio = 0, pyRatio = 0;
    for (int r = 0; r < rounds; r++) {
        writeDay(logger, mib << 20, r);
        // One untimed close and open first: the first close after writing
        // also finishes the appender's pending work, which neither timed
        // section should carry.
        logger.close();
        logger.open();
        // Bare close and open of the writer.
        auto t0 = Clock::now();
        logger.close();
        logger.open();
        bareMs.push_back(ms(Clock::now() - t0));
        // The client's closed section before an archive.
        t0 = Clock::now();
        logger.flushToFileSync();
        logger.close();
        util.holdOwnFiles();
        logger.open();
        closedMs.push_back(ms(Clock::now() - t0));

        t0 = Clock::now();
        std::optional<std::string> zip = util.prepareUploadingFile();
        zipMs.push_back(ms(Clock::now() - t0));
        if (!zip) {
            fprintf(stderr, "no archive\n");
            return 1;
        }
        std::vector<std::string> files = util.archivedPaths();
        uint64_t in = fileBytes(files), out = fileBytes({*zip});
        zipRatio = in ? (double)out / in : 0;

        // python3's zipfile, deflate level 6, on the same files; it times itself.
        std::string py = root + "/py.zip";
        std::string cmd =
            "python3 -c 'import sys,time,zipfile\n"
            "t=time.perf_counter()\n"
            "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED,compresslevel=6)\n"
            "[z.write(f,f.rsplit(\"/\",1)[-1]) for f in sys.argv[2:]]\n"
            "z.close()\n"
            "print((time.perf_counter()-t)*1000)' " + py;
        for (const std::string &f : files) cmd += " '" + f + "'";
        FILE *p = popen(cmd.c_str(), "r");
        double pyTime = -1;
        if (!p || fscanf(p, "%lf", &pyTime) != 1) pyTime = -1;
        if (p) pclose(p);
        pyMs.push_back(pyTime);
        pyRatio = in ? (double)fileBytes({py}) / in : 0;
        util.removeLogfiles();
        printf("round %d: day files %.1f MiB\n", r, in / 1048576.0);
    }
    printf("writer closed per upload: %.2f ms median (bare KRLogger close+open %.2f ms, ratio %.2f)\n",
           median(closedMs), median(bareMs),
           median(bareMs) > 0 ? median(closedMs) / median(bareMs) : 0);
    printf("archive: %.1f ms median, zip/day-file bytes %.3f (python3 zipfile level 6: %.1f ms, "
           "%.3f; time ratio %.2f)\n",
           median(zipMs), zipRatio, median(pyMs), pyRatio,
           median(pyMs) > 0 ? median(zipMs) / median(pyMs) : 0);
    logger.close();
    fs::remove_all(root);
    return 0;
}
