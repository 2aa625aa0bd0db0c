#include "tamsel/comm/platform/alarm.h"
#include "tamsel/comm/platform/load_order.h"

#include <chrono>
#include <list>
#include <memory>

#include "platform/zv_queue.h"
#include "tamsel/comm/thread/lock.h"
#include "tamsel/comm/thread/mutex.h"

using tamsel::comm::ScopedLock;

namespace {

struct Timer {
    int64_t id;
    uint64_t serial;  // tells a fired timer from a later one of the same id
    std::shared_ptr<zvacc::ZvWorkItem> item;
};

struct TimerList {
    tamsel::comm::Mutex mutex;
    std::list<Timer> timers;
    uint64_t next_serial = 0;
};

// Never freed: a timer that fires while the process ends still finds it.
TimerList& List() {
    static TimerList* list = new TimerList();
    return *list;
}

// The timer fired: it leaves the list, nothing else happens.
void Fired(uint64_t serial) {
    TimerList& l = List();
    ScopedLock lock(l.mutex);
    l.timers.remove_if([serial](const Timer& t) { return t.serial == serial; });
}

}  // namespace

bool StartAlarm(int64_t id, int64_t ms) {
    TimerList& l = List();
    ScopedLock lock(l.mutex);
    for (const Timer& t : l.timers)
        if (t.id == id) return false;
    const uint64_t serial = ++l.next_serial;
    auto item = std::make_shared<zvacc::ZvWorkItem>([serial] { Fired(serial); });
    l.timers.push_back({id, serial, item});
    zvacc::zvMainQueue().asyncAfter(std::chrono::milliseconds(ms < 0 ? 0 : ms), item);
    return true;
}

bool StopAlarm(int64_t id) {
    TimerList& l = List();
    ScopedLock lock(l.mutex);
    for (auto it = l.timers.begin(); it != l.timers.end(); ++it) {
        if (it->id != id) continue;
        it->item->cancel();
        l.timers.erase(it);
        return true;
    }
    return false;
}

void onAlarm(int64_t) {}

void alarm_load() { List(); }
