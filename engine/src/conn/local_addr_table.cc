/*
 * Keeps a fixed table of local IPv4 addresses, each tagged with its interface name. The table is
 * filled at init from the unicast interfaces, then kept current by a route-monitor socket watched
 * on the engine loop and by interface changes posted to that loop. Each change posts session event
 * IF_UP or IF_DOWN through the hook table. Steps that post events are bracketed by table_enter and
 * table_leave, so a destroy asked for from inside one is deferred until the outermost step ends.
 * The monitor message is read and replaced only on the loop thread, so destroy removes it there.
 */
#include "conn/local_addr_table.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "conn/path_manager.h"
#include "mpq/support/mpq_logger.h"
#include "platform/zv_route_monitor.h"
#include "utils/message_loop.h"
#include "utils/net_utils.h"

#define LA_LOG(level, ...) ZV_LOGM(MPQLM_PATH_M, level, __VA_ARGS__)

static const sockaddr *sa(const sockaddr_storage *ss) {
    return reinterpret_cast<const sockaddr *>(ss);
}

// A null result means no engine_loop hook or no loop: the monitor is not started, interface
// updates are dropped, and every thread counts as the table thread.
static message_loop *engine_loop(local_addr_table *t) {
    return t->hooks->engine_loop ? t->hooks->engine_loop(t->engine) : nullptr;
}

// Without a session_post hook the event is dropped without notice.
static void post_event(local_addr_table *t, int event) {
    if (t->hooks->session_post) t->hooks->session_post(t->owner, event);
}

// Registers fd with ip_monitor_callback and the table as its data; when there is no loop or
// registration fails, fd is closed here and monitor stays null.
static void start_monitor(local_addr_table *t, int fd) {
    message_loop *loop = engine_loop(t);
    t->monitor =
        loop ? sock_message_notify(loop, fd, ip_monitor_callback, nullptr, t, nullptr) : nullptr;
    if (!t->monitor) close(fd);
}

// The memset wipes every slot and counter, so this must run before any other call on the table;
// the hooks are captured here, so a later install is not seen.
void init_conn_manager(session_looper *owner, zv_quic_ctx *engine, local_addr_table *table) {
    memset(table, 0, sizeof(*table));
    table->owner = owner;
    table->engine = engine;
    table->hooks = zv_engine_hooks_current();
    table->cursor = 0;
    table->default_slot.in_use = 1;
    interface_record *list = get_unicast_interfaces();
    for (interface_record *r = list; r; r = r->next) add_local_addr(table, r->ifa_name, &r->addr);
    free_addr_list(list);
    // A negative fd leaves the table without a monitor; it then changes only through
    // local_addr_update_interface.
    int fd = listen_ip_monitor();
    if (fd >= 0) start_monitor(table, fd);
}

// Takes the monitor off the table and removes it. Run on the loop: a failed
// read step there replaces table->monitor, so it is read only there.
static void *remove_monitor_on_loop(void *arg) {
    auto *t = static_cast<local_addr_table *>(arg);
    message_body_t *msg = t->monitor;
    t->monitor = nullptr;
    if (msg) remove_message(msg);
    return nullptr;
}

// The thread the table's steps run on (any thread without a loop).
static bool on_table_thread(local_addr_table *t) {
    message_loop *loop = engine_loop(t);
    return !loop || zv_thread_equal(zv_thread_id(), loop->loop_thread);
}

// Around the steps that post session events: a destroy asked for from inside
// one runs when the outermost step ends.
static void table_enter(local_addr_table *t) { t->in_call++; }

// Only the leave that brings in_call back to 0 runs a pending destroy, which then sees in_call 0
// and goes ahead.
static void table_leave(local_addr_table *t) {
    if (--t->in_call > 0 || !t->destroy_pending) return;
    t->destroy_pending = 0;
    destroy_conn_manager(t);
}

void destroy_conn_manager(local_addr_table *table) {
    if (!table) return;
    // Deferred only inside a step on the table thread; the step's loop checks destroy_pending and
    // stops.
    if (table->in_call > 0 && on_table_thread(table)) {
        table->destroy_pending = 1;
        return;
    }
    // Removed on the loop so no read step can run on this table after we
    // return.
    message_loop *loop = engine_loop(table);
    if (!loop || zv_thread_equal(zv_thread_id(), loop->loop_thread))
        remove_monitor_on_loop(table);
    else
        sync_message_notify(loop, remove_monitor_on_loop, table);
    // Only in_use and names are cleared; the addresses stay, so a later add of the same address
    // finds and reuses its old slot.
    for (int i = 0; i < LOCAL_ADDR_SLOTS; i++) {
        table->slots[i].in_use = 0;
        memset(table->slots[i].if_name, 0, sizeof(table->slots[i].if_name));
    }
}

static int lowest_free_slot(const local_addr_table *table) {
    for (int i = 0; i < LOCAL_ADDR_SLOTS; i++)
        if (!table->slots[i].in_use) return i;
    return -1;
}

// Returns 0 for a null or non-IPv4 address, one already in use, or one stored; -1 when no slot is
// free. The search by address, port ignored, covers free slots too, so a removed address comes
// back to its old index without moving the cursor.
int add_local_addr(local_addr_table *table, const char *ifname,
                   const struct sockaddr_storage *addr) {
    if (!addr || addr->ss_family != AF_INET) {
        LA_LOG(MPQ_LOG_INFO, "Unsupported address family");
        return 0;
    }
    int idx = -1;
    for (int i = 0; i < LOCAL_ADDR_SLOTS; i++) {
        if (compare_sockaddr_storage_noport(&table->slots[i].addr, addr)) {
            idx = i;
            break;
        }
    }
    // An address already in use keeps its slot and its old interface name.
    if (idx >= 0 && table->slots[idx].in_use) return 0;
    if (idx < 0) {
        // A table that was full leaves the cursor past the end or on a slot
        // in use; never overwrite one, take the lowest free slot instead.
        if (table->cursor >= LOCAL_ADDR_SLOTS || table->slots[table->cursor].in_use) {
            int free_slot = lowest_free_slot(table);
            if (free_slot < 0) {
                LA_LOG(MPQ_LOG_ERROR, "mpq local addr save full");
                return -1;
            }
            table->cursor = (uint8_t)free_slot;
        }
        idx = table->cursor++;
    }
    local_addr_slot *s = &table->slots[idx];
    // Only the sockaddr_in bytes are copied, which covers every address accepted above.
    memcpy(&s->addr, addr, sizeof(struct sockaddr_in));
    LA_LOG(MPQ_LOG_INFO, "local_addr index %d if_name:%s addr:%s", idx, ifname ? ifname : "",
           addr2str(sa(&s->addr)));
    s->in_use = 1;
    memset(s->if_name, 0, sizeof(s->if_name));
    // The name is cut to one byte short of the field, which the memset keeps zero-terminated.
    if (ifname) strncpy(s->if_name, ifname, sizeof(s->if_name) - 1);
    // Moves the cursor to a free slot for the next add; with none left, the address just stored
    // stays and -1 reports the table is now full.
    if (table->cursor >= LOCAL_ADDR_SLOTS || table->slots[table->cursor].in_use) {
        int i = lowest_free_slot(table);
        if (i < 0) {
            table->cursor = LOCAL_ADDR_SLOTS;
            LA_LOG(MPQ_LOG_ERROR, "mpq local addr save full");
            return -1;
        }
        table->cursor = (uint8_t)i;
    }
    return 0;
}

// Frees every in-use slot with this name and returns how many; addresses are kept for reuse by
// add_local_addr.
int remove_local_addr(local_addr_table *table, const char *ifname) {
    if (!ifname) return 0;
    int n = 0;
    for (int i = 0; i < LOCAL_ADDR_SLOTS; i++) {
        local_addr_slot *s = &table->slots[i];
        if (!s->in_use || strncmp(s->if_name, ifname, sizeof(s->if_name)) != 0) continue;
        s->in_use = 0;
        LA_LOG(MPQ_LOG_INFO, "local_addr index %d if_name:%s addr:%s", i, s->if_name,
               addr2str(sa(&s->addr)));
        n++;
    }
    return n;
}

int listen_ip_monitor(void) {
    int fd = zv_route_monitor_open();
    if (fd < 0) {
        LA_LOG(MPQ_LOG_ERROR, "socket error");
        // Callers test only for a negative value.
        return -1003;
    }
    return fd;
}

// Adds the interface's addresses; event 4.
static int interface_up(local_addr_table *t, const char *name) {
    // Event 4 is returned even when nothing new was added.
    interface_record *list = get_interface_ip(name);
    for (interface_record *r = list; r; r = r->next) add_local_addr(t, name, &r->addr);
    free_addr_list(list);
    return SESSION_EVENT_IF_UP;
}

// Frees the interface's slots; event 5 only when some were in use.
static int interface_down(local_addr_table *t, const char *name) {
    return remove_local_addr(t, name) > 0 ? SESSION_EVENT_IF_DOWN : 0;
}

int ip_monitor_callback(message_body_t *msg) {
    auto *t = static_cast<local_addr_table *>(msg->data);
    alignas(8) char buf[4096];
    ssize_t n = recv(msg->sock.fd, buf, sizeof(buf), 0);
    // Zero bytes or a hard error means the monitor socket is lost; EAGAIN, EWOULDBLOCK and EINTR
    // fall through to the return 0 below with nothing done.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        int err = n < 0 ? errno : 0;
        LA_LOG(MPQ_LOG_ERROR, "%s ret:%ld errno:%s %d", "monitor failed", (long)n, strerror(err),
               err);
        // Cleared before start_monitor so a new monitor replaces the failed one; if reopening
        // fails, the table runs without a monitor.
        t->monitor = nullptr;
        int fd = listen_ip_monitor();
        if (fd >= 0)
            start_monitor(t, fd);
        else
            LA_LOG(MPQ_LOG_INFO, "listen_ip_monitor %d error", fd);
        return -1;  // the loop frees this message and closes its socket
    }
    if (n < 0 || !t->owner) return 0;
    // One read may hold several announcements (a link going down also
    // announces its routes); act on each.
    zv_route_event events[32];
    // At most 32 announcements of one read are handled.
    size_t count = zv_route_monitor_parse(buf, (size_t)n, events, 32);
    int last_posted = 0;
    table_enter(t);
    // Stops once a session_post callback has asked for a destroy.
    for (size_t i = 0; i < count && !t->destroy_pending; i++) {
        const zv_route_event *ev = &events[i];
        // Names shorter than two characters are skipped.
        if (strlen(ev->ifname) < 2) continue;
        int event = 0;
        switch (ev->type) {
            case ZV_RTM_NEWADDR:
                event = interface_up(t, ev->ifname);
                LA_LOG(MPQ_LOG_INFO, "NewPath Interface %s is UP", ev->ifname);
                break;
            case ZV_RTM_DELADDR:
                event = interface_down(t, ev->ifname);
                LA_LOG(MPQ_LOG_INFO, "NewPath Interface %s is DOWN", ev->ifname);
                break;
            case ZV_RTM_NEWROUTE:
                // Paths rebuilt when the link came up failed their first
                // send for want of this route: build them again.
                event = interface_up(t, ev->ifname);
                LA_LOG(MPQ_LOG_INFO, "NewPath Interface %s has a new route", ev->ifname);
                break;
            case ZV_RTM_IFINFO:
                if (ev->flags & IFF_UP) {
                    event = interface_up(t, ev->ifname);
                    LA_LOG(MPQ_LOG_INFO, "NewPath Interface %s is UP\n", ev->ifname);
                } else {
                    event = interface_down(t, ev->ifname);
                    LA_LOG(MPQ_LOG_INFO, "NewPath Interface %s is DOWN\n", ev->ifname);
                }
                break;
            default:
                break;
        }
        // Repeats of one kind within a read add nothing.
        if (event && event != last_posted) {
            post_event(t, event);
            last_posted = event;
        }
    }
    // May run the deferred destroy, so t is not touched after this.
    table_leave(t);
    return 0;
}

// Runs on the loop; the record is copied under g_interface_mutex, then the event is posted whether
// or not the add or remove changed a slot.
void process_network_interface(void *arg) {
    auto *change = static_cast<network_interface_change *>(arg);
    local_addr_table *t = change->table;
    interface_record copy;
    {
        std::lock_guard<std::mutex> lock(g_interface_mutex);
        copy = *change->record;
    }
    table_enter(t);
    if (copy.enable) {
        add_local_addr(t, copy.ifa_name, &copy.addr);
        post_event(t, SESSION_EVENT_IF_UP);
    } else {
        remove_local_addr(t, copy.ifa_name);
        post_event(t, SESSION_EVENT_IF_DOWN);
    }
    table_leave(t);
}

// Frees only the change; the record it points to is not freed here.
void free_network_interface(message_body_t *msg) {
    free(msg->data);
    msg->data = nullptr;
}

// The record is not copied here but read later on the loop, so it has to stay valid until that
// step runs; without a loop the update is dropped.
void local_addr_update_interface(local_addr_table *table, interface_record *record) {
    if (!table || !record) return;
    message_loop *loop = engine_loop(table);
    if (!loop) return;
    auto *change =
        static_cast<network_interface_change *>(malloc(sizeof(network_interface_change)));
    if (!change) return;
    change->table = table;
    change->record = record;
    // If the post fails the change is freed here and the update is lost.
    if (!async_message_notify(loop, process_network_interface, free_network_interface, change,
                              nullptr))
        free(change);
}
