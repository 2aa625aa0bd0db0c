// A private data root for tests of the stored registration values: a temp
// folder as ZV_DATA_DIR and a file settings store in it, put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/zv_settings_store.h"
#include "sdk/PublicCloud/zv_acc_user_default.h"

namespace zvacc {

// A private data root in ZV_DATA_DIR and a file settings store inside it.
class DataRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zv_public_cloud_XXXXXX";
        root = mkdtemp(tmpl);
        if (const char *v = getenv("ZV_DATA_DIR")) saved_ = v;
        setenv("ZV_DATA_DIR", root.c_str(), 1);
        relaunch();
    }
    void TearDown() override {
        ZvSettingsStore::setStandard(nullptr);
        ZvAccUserDefualt::resetForTesting();
        if (saved_)
            setenv("ZV_DATA_DIR", saved_->c_str(), 1);
        else
            unsetenv("ZV_DATA_DIR");
        std::filesystem::remove_all(root);
    }
    // A new process as far as the stored values go: the file is read again.
    void relaunch() {
        ZvSettingsStore::setStandard(
            std::make_shared<ZvFileSettingsStore>(ZvFileSettingsStore::defaultPath()));
        ZvAccUserDefualt::resetForTesting();
    }
    std::string root;
    std::optional<std::string> saved_;
};

}  // namespace zvacc
