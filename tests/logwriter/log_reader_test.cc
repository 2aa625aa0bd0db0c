// The logreader tool on what killed writers and damage leave behind: a cache
// file caught in the middle of an append, day files with cut, damaged and
// stray bytes, and a block written twice.
#include <sys/wait.h>

#include <cstring>

#include "log_test_util.h"
#include "tamsel/quill/src/log_base_buffer.h"

using namespace lwtest;

namespace {

// Holds the tool's output. status stays -1 if popen fails or the tool did not exit normally.
struct ToolRun {
    std::string out, err;
    int status = -1;
};

ToolRun RunTool(const std::string& path) {
    std::string err_path = path + ".stderr";
    // Runs the tool with the default private key file. stdout comes back through the pipe, and
    // stderr goes to a side file that is read after pclose.
    std::string cmd = std::string(ZV_LW_READER_TOOL) + " -K " + ZV_LW_KEY_DIR +
                      "/default_private_key.hex " + path + " 2>" + err_path;
    ToolRun run;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return run;
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof(piece), p)) > 0) run.out.append(piece, n);
    int st = pclose(p);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    run.err = ReadFileBytes(err_path);
    unlink(err_path.c_str());
    return run;
}

// One asynchronous block of the given lines, with the project's key.
std::string Block(int compress_mode, int from, int to) {
    std::string area(kBufferBlockLength, '\0');
    std::unique_ptr<LogBaseBuffer> b;
    if (compress_mode == 1)
        b = std::make_unique<LogZstdBuffer>(area.data(), area.size(), true, PublicKeyHex().c_str(),
                                            6);
    else
        b = std::make_unique<LogZlibBuffer>(area.data(), area.size(), true, PublicKeyHex().c_str());
    for (int i = from; i < to; ++i) {
        // Each row carries its number so that MarkedNumbers can check order and completeness.
        std::string line = "row-" + std::to_string(i) + ". some text of the row\n";
        b->Write(line.data(), line.size());
    }
    AutoBuffer out;
    b->Flush(out);
    return std::string(static_cast<const char*>(out.Ptr()), out.Length());
}

class LogReaderToolTest : public LogDirTest {
  protected:
    std::string Put(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        WriteFileBytes(path, bytes);
        return path;
    }
};

TEST_F(LogReaderToolTest, CacheFileMidAppendGivesItsBlockAndIgnoresTheLeftOver) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        std::string area(kBufferBlockLength, '\0');
        std::unique_ptr<LogBaseBuffer> b;
        if (mode == 1)
            b = std::make_unique<LogZstdBuffer>(area.data(), area.size(), true,
                                                PublicKeyHex().c_str(), 6);
        else
            b = std::make_unique<LogZlibBuffer>(area.data(), area.size(), true,
                                                PublicKeyHex().c_str());
        for (int i = 0; i < 30; ++i) {
            std::string line = "row-" + std::to_string(i) + ". cached\n";
            b->Write(line.data(), line.size());
        }
        // end is the first byte after the written body: the header plus the body length read from
        // the area.
        size_t end = kLogHeaderLen + LogCrypt::GetLogLen(area.data(), area.size());
        // An append under way has put bytes behind the body, and older
        // left-overs further on hold what looks like a whole block.
        std::string rest = "\x5a\x17\x99" + Block(mode, 100, 101);
        // The bytes after the body leave the header's length unchanged, so the tool must read only
        // the 30 rows and ignore the whole-looking block behind them.
        area.replace(end, rest.size(), rest);

        ToolRun run = RunTool(Put("T" + std::to_string(mode) + ".mmap3", area));
        EXPECT_EQ(run.status, 0) << run.err;
        // The left-over bytes are not reported as damage.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(MarkedNumbers(run.out, "row-"), Range(0, 30));
    }
}

TEST_F(LogReaderToolTest, SkippedRangesAreReportedAndCutBlocksDecodedToTheCut) {
    std::string a = Block(0, 0, 10), cut = Block(0, 10, 200), c = Block(1, 200, 210);
    std::string damaged = Block(1, 210, 220);
    damaged.back() = 'X';
    // Layout: a whole block a, the first half of a cut block, a zstd block c, 5 stray bytes, and a
    // zstd block whose end byte is broken.
    std::string file = a + cut.substr(0, cut.size() / 2) + c + "stray" + damaged;
    ToolRun run = RunTool(Put("T_20260101.quill", file));
    // Exit status 1 marks a run that skipped bytes.
    EXPECT_EQ(run.status, 1);
    size_t cut_at = a.size(), stray_at = a.size() + cut.size() / 2 + c.size();
    for (std::string want : {
             "skipped " + std::to_string(cut.size() / 2) + " bytes at offset " +
                 std::to_string(cut_at) + ": block cut short",
             "skipped 5 bytes at offset " + std::to_string(stray_at) + ": no block header",
             "skipped " + std::to_string(damaged.size()) + " bytes at offset " +
                 std::to_string(stray_at + 5) + ": end byte is not 0",
         })
        EXPECT_NE(run.err.find(want), std::string::npos) << want << "\n" << run.err;
    // The cut block gives its lines up to the cut; the cut line ends there
    // and the next block's first line starts a line of its own.
    std::vector<int> got = MarkedNumbers(run.out, "row-");
    // a gives 10 rows and the half block gives more. The last 20 rows come from c and from the
    // damaged block, so its lines still appear even though it is reported.
    ASSERT_GT(got.size(), 60u);
    std::vector<int> want = Range(0, static_cast<int>(got.size()) - 20);
    std::vector<int> head(got.begin(), got.end() - 20);
    EXPECT_EQ(head, want);
    EXPECT_EQ(std::vector<int>(got.end() - 20, got.end()), Range(200, 220));
    // Every output line starts with "row-": the row cut short ends at the cut, and the next block
    // does not run on into it.
    for (const std::string& line : SplitLines(run.out))
        EXPECT_EQ(line.rfind("row-", 0), 0u) << line;
}

TEST_F(LogReaderToolTest, RepeatedBlockIsNotedAndItsLinesGivenOnce) {
    std::string a = Block(1, 0, 10), b = Block(1, 10, 20);
    ToolRun run = RunTool(Put("T_20260102.quill", a + b + b));
    // A repeated block is not an error: status is 0, rows 0 to 19 come out once, and stderr names
    // both offsets.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(MarkedNumbers(run.out, "row-"), Range(0, 20));
    EXPECT_NE(run.err.find("block at " + std::to_string(a.size() + b.size()) +
                           " repeats the block at " + std::to_string(a.size())),
              std::string::npos)
        << run.err;
}

}  // namespace
