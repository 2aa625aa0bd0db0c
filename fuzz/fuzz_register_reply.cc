// Registration replies and cached registrations as the service or the host's
// cache file might hold them: the reply parser, the cache check (exact match
// and expiry), the access-point choice and the result items.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "register/access_point.h"
#include "register/zv_register.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    access_record reply_record;
    register_reply r = register_reply_parse(text.data(), text.size(), &reply_record);
    if (r.code == 0 && reply_record.code != 0) abort();

    access_record cache_record;
    register_cache_check(text.c_str(), "dk", "uu", &cache_record, 1700000000);

    for (access_record *rec : {&reply_record, &cache_record}) {
        for (size_t i = 0; i < rec->items.size(); i++)
            rec->items[i].avg_rtt = (uint64_t)(i * 7919 % 13) * 1000;
        int best = choose_access_item(*rec);
        if (best >= (int)rec->items.size()) abort();
        for (const access_item &item : rec->items) cJSON_Delete(access_item_to_json(item));
    }
    return 0;
}
