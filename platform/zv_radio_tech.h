// zv_radio_tech: which radio access technology the cellular service uses, for
// the SIM-ready start condition. On Linux a technology is present when a
// cellular interface exists (per the zv_if_kind classifier) or when the host
// says so; the fake answers what the test sets. Any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zvacc {

class ZvRadioTechnology {
  public:
    virtual ~ZvRadioTechnology() = default;
    // Service identifier -> technology name; absent when no service is known.
    virtual std::optional<std::map<std::string, std::string>>
    serviceCurrentRadioAccessTechnology() = 0;

    static std::shared_ptr<ZvRadioTechnology> current();
    static void setCurrent(std::shared_ptr<ZvRadioTechnology> radio);
};

class ZvSystemRadioTechnology : public ZvRadioTechnology {
  public:
    // The host's word: true reports a technology, false none, absent asks the interfaces.
    void setHostAnswer(std::optional<bool> present);
    std::optional<std::map<std::string, std::string>> serviceCurrentRadioAccessTechnology()
        override;

  private:
    std::mutex mu_;
    std::optional<bool> host_;
};

class ZvFakeRadioTechnology : public ZvRadioTechnology {
  public:
    void set(std::optional<std::map<std::string, std::string>> v) {
        std::lock_guard<std::mutex> lock(mu_);
        value_ = std::move(v);
    }
    std::optional<std::map<std::string, std::string>> serviceCurrentRadioAccessTechnology()
        override {
        std::lock_guard<std::mutex> lock(mu_);
        return value_;
    }

  private:
    std::mutex mu_;
    std::optional<std::map<std::string, std::string>> value_;
};

}  // namespace zvacc
