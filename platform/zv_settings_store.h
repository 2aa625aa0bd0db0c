// zv_settings_store: the SDK's small persisted settings (user defaults). The
// file store keeps one JSON object in "<data root>/zvacc/settings.json",
// replaced atomically (temporary file, fsync, rename) with mode 0600; the
// data root is $ZV_DATA_DIR, else $XDG_DATA_HOME, else ~/.local/share.
// ZvMemorySettingsStore is the fake for tests. Any thread; each store guards
// itself with a mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zvacc {

// Byte data, kept in the file as base64 text inside {"data": ...}.
struct ZvStoredData {
    std::vector<uint8_t> bytes;
    bool operator==(const ZvStoredData &) const = default;
};

// A stored value: an integer, a text, a floating number or byte data (what
// the SDK keeps). In the file an integer is a JSON integer and a floating
// number a JSON number with a fraction part, so each reads back as its kind.
using ZvStoredValue = std::variant<int64_t, std::string, double, ZvStoredData>;

class ZvSettingsStore {
  public:
    virtual ~ZvSettingsStore() = default;
    virtual std::optional<ZvStoredValue> object(const std::string &key) = 0;
    virtual void set(const std::string &key, const ZvStoredValue &value) = 0;
    virtual void remove(const std::string &key) = 0;
    // Writes what was set to storage now; true on success.
    virtual bool synchronize() = 0;

    // The process-wide store ("standard user defaults"); a file store on first use.
    static std::shared_ptr<ZvSettingsStore> standard();
    // Replaces the process-wide store (tests install a fake).
    static void setStandard(std::shared_ptr<ZvSettingsStore> store);
};

class ZvMemorySettingsStore : public ZvSettingsStore {
  public:
    std::optional<ZvStoredValue> object(const std::string &key) override;
    void set(const std::string &key, const ZvStoredValue &value) override;
    void remove(const std::string &key) override;
    bool synchronize() override;
    int syncCount() const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, ZvStoredValue> values_;
    int syncs_ = 0;
};

class ZvFileSettingsStore : public ZvSettingsStore {
  public:
    // path: the JSON file; read at once when it exists (a damaged file reads as empty).
    explicit ZvFileSettingsStore(std::string path);
    std::optional<ZvStoredValue> object(const std::string &key) override;
    void set(const std::string &key, const ZvStoredValue &value) override;
    void remove(const std::string &key) override;
    bool synchronize() override;

    // "<data root>/zvacc/settings.json".
    static std::string defaultPath();

  private:
    std::mutex mu_;
    std::string path_;
    std::map<std::string, ZvStoredValue> values_;
};

}  // namespace zvacc
