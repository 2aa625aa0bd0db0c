// The exported host settings: registration endpoints, the registration
// service's extra trust anchors and the trust in the access node's
// certificate. They only store; registration and the next start read them.
#include <net/if.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "conn/node_trust.h"
#include "mpq/support/mpq_logger.h"
#include "platform/zv_if_kind.h"
#include "register/register_settings.h"
#include "zv_api_internal.h"

extern "C" {

int ZvSetRegisterEndpoints(int env, const char *first, const char *second) {
    const char *given[2] = {first, second};
    // Both texts are checked before either is stored, so a bad second endpoint leaves the stored
    // pair unchanged. Null or empty text is not parsed and is passed on as given.
    for (const char *text : given) {
        zv_register_endpoint e;
        if (text && *text && !zv_register_endpoint_parse(text, &e))
            return zv_refuse(ZV_ERR_SETTING,
                             "registration endpoint \"%.100s\" is not host or host:port", text);
    }
    if (zv_register_set_endpoints(env, first, second) != 0)
        return zv_refuse(ZV_ERR_SETTING, "registration endpoints refused");
    zv_register_endpoint set[2];
    // The values are read back so that the log shows what was actually stored.
    zv_register_get_endpoints(env, set);
    ZV_LOG(MPQ_LOG_INFO, "registration endpoints of env %d: %s, %s", env, set[0].text.c_str(),
           set[1].text.c_str());
    zv_clear_error();
    return 0;
}

// The file is parsed only to check it: the certificates are freed at once and only the path is
// kept. A null or empty path skips the check.
int ZvSetRegisterCaFile(const char *path) {
    if (path && *path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<X509 *> certs;
        std::string why;
        // A file that cannot be opened leaves `in` failed, so parsing is skipped and that reason
        // is reported.
        if (!in) why = "cannot be read";
        if (why.empty()) zv_pem_certs(text.str(), &certs, &why);
        for (X509 *x : certs) X509_free(x);
        if (!why.empty())
            return zv_refuse(ZV_ERR_SETTING, "registration CA file %.200s: %s", path, why.c_str());
    }
    zv_register_set_ca_file(path);
    zv_clear_error();
    return 0;
}

int ZvSetNodeTrust(const char *anchors_pem, const char *pins) {
    std::string why;
    if (zv_node_trust_set(anchors_pem, pins, &why) != 0)
        return zv_refuse(ZV_ERR_SETTING, "node trust refused: %s", why.c_str());
    auto trust = zv_node_trust_get();
    // The counts come from the stored trust, and read 0 when none is stored.
    ZV_LOG(MPQ_LOG_INFO, "node trust: %zu anchors, %zu pins",
           trust ? trust->anchors.size() : (size_t)0, trust ? trust->pins.size() : (size_t)0);
    zv_clear_error();
    return 0;
}

int ZvSetInterfaceKind(const char *ifname, int kind) {
    // Unset with no name is the one call that accepts a null name.
    if (kind == ZV_LINK_UNSET && !ifname) {
        zv_if_kind_unset(nullptr);
        zv_clear_error();
        return 0;
    }
    // The name must be non-empty and shorter than IF_NAMESIZE, which leaves room for the
    // terminator, so on Linux a 16-character name is refused. It must hold no '/' and must not be
    // "." or "..".
    if (!ifname || !*ifname || strnlen(ifname, IF_NAMESIZE) >= IF_NAMESIZE || strchr(ifname, '/') ||
        strcmp(ifname, ".") == 0 || strcmp(ifname, "..") == 0)
        return zv_refuse(ZV_ERR_SETTING, "interface name \"%.32s\" is not a valid name",
                         ifname ? ifname : "(null)");
    // Indexed by kind, so the order must follow other 0, Wi-Fi 1, cellular 2.
    static const char *const kNames[] = {"other", "Wi-Fi", "cellular"};
    switch (kind) {
        case ZV_LINK_UNSET:
            zv_if_kind_unset(ifname);
            ZV_LOG(MPQ_LOG_INFO, "interface %s: kind left to the system", ifname);
            break;
        case ZV_LINK_OTHER:
        case ZV_LINK_WIFI:
        case ZV_LINK_CELLULAR:
            zv_if_kind_set(ifname, static_cast<zv_if_kind>(kind));
            ZV_LOG(MPQ_LOG_INFO, "interface %s: %s", ifname, kNames[kind]);
            break;
        default:
            return zv_refuse(ZV_ERR_SETTING,
                             "interface kind %d of %s is none of -1 unset, 0 other, 1 Wi-Fi, "
                             "2 cellular",
                             kind, ifname);
    }
    zv_clear_error();
    return 0;
}

}  // extern "C"
