// access_point: what one registration call knows about the service's access
// points. Parses the "data" object of the service's reply (or of the cached
// registration) into an access record, pings every access point's detect
// address over UDP from each local interface, and chooses the one with the
// lowest average round-trip time.
//
// The record belongs to the registration call that made it. The pings run on
// a message loop the caller owns; the caller's thread waits for them, and
// every socket and loop message is gone when update_access_point returns.
// See docs/registration.md for the wire formats.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

struct interface_record;
struct message_loop;

enum : uint64_t { ACCESS_RTT_NONE = 2000000000ULL };

struct access_item {
    std::string region, az;
    std::string public_addr;
    int32_t public_port = 0;
    std::string detect_addr;
    int32_t detect_port = 0;
    int32_t vendor = 0;
    std::string cluster_id;
    int32_t weight = 0;
    uint64_t min_rtt = ACCESS_RTT_NONE;  // microseconds
    uint64_t avg_rtt = ACCESS_RTT_NONE;
};

struct access_record {
    std::string token;
    std::vector<access_item> items;
    int64_t token_expire_time = 0;  // seconds since 1970
    std::string ip_library;
    int64_t ip_library_expire_time = 0;
    int32_t code = -11;
    std::string message;
};

// Fills record from a reply's "data". With check_expiry (cached data only) an
// "expire_time" not after now_sec (wall clock) records "expire time" and
// gives -12: the cached registration is not used. 0, or -1007 ("parse
// error") when one of the four required keys is missing or of another type.
int access_data_parse(const cJSON *data, access_record *record, bool check_expiry, int64_t now_sec);

// Pings every item from every IPv4 interface of the list (20 datagrams each)
// and lowers each item's min and average RTT to its best interface's. About
// 2 seconds. 0.
int update_access_point(message_loop *loop, access_record *record,
                        const interface_record *interfaces);

// Index of the item with the smallest average RTT below ACCESS_RTT_NONE (the
// first on a tie), or -1.
int choose_access_item(const access_record &record);

// The item as the result JSON writes it.
cJSON *access_item_to_json(const access_item &item);
