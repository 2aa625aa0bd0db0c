// Hostile bytes for the app's end of the extension paths: the first byte
// picks the path (0 a core event, 1 a measurement event, 2 a provider reply,
// 3 no reply at all), the rest is what the other process wrote. Nothing may
// fail; a reply is what the reader makes of the bytes, and a core error
// event reaches the service with its own code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/zv_queue.h"
#include "sdk/Callbacks/zv_callback_manager.h"
#include "sdk/Core/VPN/MessageDelivery/zv_message_delivery.h"

using namespace zvacc;

namespace {

struct Owner : ZvVpnDeliveryOwner {
    int64_t lastCode = 0;
    int errors = 0;
    std::shared_ptr<ZvVpnConnection> tunnelConnection() override { return nullptr; }
    void coreStatusChanged(int64_t, const std::optional<std::string> &) override {}
    void handleVPNProcess(const ZvError &e) override {
        lastCode = e.code();
        errors++;
    }
    // Odd session names are answered: both ways of a tagged summary run.
    bool sessionAnswered(const std::string &session) override { return session.size() % 2; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto callbacks = [] {
        auto q = std::make_shared<ZvManualQueue>("fuzz-callbacks");
        ZvCallbackManager::setCallbackQueue(q);
        return q;
    }();
    if (size == 0) return 0;
    const uint8_t path = data[0] % 4;
    std::string bytes(reinterpret_cast<const char *>(data + 1), size - 1);

    auto delivery = std::make_shared<ZvMessageDelivery>();
    auto owner = std::make_shared<Owner>();
    delivery->setVpnService(owner);
    switch (path) {
        case 0: {
            delivery->onCoreMessage(bytes);
            auto m = zv_vpn_core_msg_decode(bytes);
            auto *e = m ? std::get_if<ZvWormhole::error>(&*m.value) : nullptr;
            if ((owner->errors == 1) != (e != nullptr)) abort();
            if (e && owner->lastCode != e->code) abort();
            break;
        }
        case 1:
            delivery->onMeasureMessage(bytes);
            if (owner->errors) abort();
            break;
        case 2:
        case 3: {
            std::optional<std::string> reply;
            if (path == 2) reply = bytes;
            auto r = ZvMessageDelivery::replyFrom(reply, std::nullopt);
            auto decoded = reply ? zv_vpn_msg_decode(*reply) : ZvResult<ZvTunnel::VpnMsg>{};
            if (!reply && !std::holds_alternative<ZvTunnel::empty>(r)) abort();
            if (reply && !decoded) {
                auto *e = std::get_if<ZvTunnel::error>(&r);
                if (!e || e->code != -1 || e->msg.empty()) abort();
            }
            if (decoded && r.index() != decoded.value->index()) abort();
            // With a platform error the reply is always that error.
            auto failed = ZvMessageDelivery::replyFrom(reply, ZvTunnelError{7, "d", bytes});
            auto *fe = std::get_if<ZvTunnel::error>(&failed);
            if (!fe || fe->code != 7 || fe->msg != bytes) abort();
            (void)ZvMessageDelivery::describe(r);
            break;
        }
    }
    callbacks->runPending();
    return 0;
}
