/*
 * Checks ZvFileStore's cache file path under the data root's Documents/kestrune/zvacc folder, and
 * deletion of the cache file, where deleteCacheFileIfNeed returns an error only when removal
 * fails.
 */
#include "sdk/PublicCloud/zv_file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sdk/PublicCloud/data_root_fixture.h"

namespace zvacc {
namespace {

TEST_F(DataRoot, CachePathIsUnderDocumentsAndItsFolderIsMade) {
    std::string dir = root + "/Documents/kestrune/zvacc";
    // getFilePath creates the folder as a side effect, with mode 0700, so it must not exist
    // beforehand.
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(ZvFileStore::getFilePath(kZvCacheFileName), dir + "/ZvAccFile.kestrune");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataRoot, DeletingRemovesTheFileAndAMissingOneIsNoError) {
    std::string path = ZvFileStore::getFilePath(kZvCacheFileName);
    { std::ofstream(path) << "x"; }
    EXPECT_FALSE(ZvFileStore::deleteCacheFileIfNeed(kZvCacheFileName));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(ZvFileStore::deleteCacheFileIfNeed(kZvCacheFileName));
    std::filesystem::remove_all(root + "/Documents");
    // A missing file and a missing folder both count as nothing to delete.
    EXPECT_FALSE(ZvFileStore::deleteCacheFileIfNeed(kZvCacheFileName)) << "no folder either";
}

TEST_F(DataRoot, FailedDeletionIsReported) {
    std::string path = ZvFileStore::getFilePath(kZvCacheFileName);
    // A non-empty folder in the file's place cannot be removed, so deletion reports an error with
    // a nonzero code.
    std::filesystem::create_directories(path + "/inside");  // a folder in the file's place
    auto err = ZvFileStore::deleteCacheFileIfNeed(kZvCacheFileName);
    ASSERT_TRUE(err);
    EXPECT_NE(err->code(), 0);
}

}  // namespace
}  // namespace zvacc
