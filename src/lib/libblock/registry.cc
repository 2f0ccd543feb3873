// The driver registry: the registered drivers, probing, name hooks.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "libblock/block.h"
#include "libblock/block_drivers.h"
#include "liblog/log2.h"
#include "libpal/string/url.h"

namespace {

// A built-in driver with its optional process-wide set-up and release
// (libcurl's global init, the image-library loader, the remote client).
struct builtin {
    const drv* d;
    int (*global_init)();
    void (*global_exit)();
};

// The only mutable global state of the layer. Written by bd_init,
// bd_register_drv, bd_set_name_hooks and bd_exit (main thread, before and
// after jobs); read without the lock while jobs run, when it no longer
// changes.
struct registry {
    std::mutex mu;  // guards writers against each other
    bool inited = false;
    std::vector<const drv*> drivers;  // registered, one per type, in registration order
    // The layer's own drivers, then those bd_add_builtin added (drivers.cc
    // adds the rest); kept across bd_exit.
    std::vector<builtin> builtins{{&bdrv_file, nullptr, nullptr},
                                  {&bdrv_mem, nullptr, nullptr},
                                  {&bdrv_kmem, nullptr, nullptr}};
    bd_name_hooks hooks;
};

registry& reg() {
    static registry r;
    return r;
}

int register_locked(registry& r, const drv* d) {
    if (d == nullptr) return -1;
    for (auto& e : r.drivers) {
        if (e->type == d->type) {
            e = d;
            return 0;
        }
    }
    r.drivers.push_back(d);
    return 0;
}

bool env_on(const char* key) {
    const char* v = std::getenv(key);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

void bd_set_name_hooks(const bd_name_hooks& hooks) {
    std::lock_guard lk(reg().mu);
    reg().hooks = hooks;
}

namespace {

void start_builtin(registry& r, const builtin& b) {
    if (b.global_init != nullptr && b.global_init() != 0) {
        LOGE(BD_LOG_TAG, "global init of driver [%s] failed\n", b.d->name);
        return;  // the others still work; names only it would take are refused
    }
    (void)register_locked(r, b.d);
}

}  // namespace

void bd_add_builtin(const drv* d, int (*global_init)(), void (*global_exit)()) {
    registry& r = reg();
    std::lock_guard lk(r.mu);
    for (const builtin& b : r.builtins)
        if (b.d == d) return;
    r.builtins.push_back({d, global_init, global_exit});
    if (r.inited) start_builtin(r, r.builtins.back());
}

int bd_init() {
    registry& r = reg();
    std::lock_guard lk(r.mu);
    if (r.inited) return 0;
    if (r.hooks.locate != nullptr) r.hooks.locate();
    for (const builtin& b : r.builtins) start_builtin(r, b);
    // The fault-injection device is a test tool: only on request.
    if (env_on("QZ_BLOCK_FAULT")) {
        (void)register_locked(r, &bdrv_fault);
        LOGW(BD_LOG_TAG, "QZ_BLOCK_FAULT=1: fault-injection test device enabled\n");
    }
    r.inited = true;
    return 0;
}

void bd_exit() {
    registry& r = reg();
    std::lock_guard lk(r.mu);
    if (!r.inited) return;
    for (const builtin& b : r.builtins)
        if (b.global_exit != nullptr && std::find(r.drivers.begin(), r.drivers.end(), b.d) != r.drivers.end())
            b.global_exit();
    r.drivers.clear();
    r.inited = false;
}

int bd_register_drv(const drv* d) {
    registry& r = reg();
    std::lock_guard lk(r.mu);
    return register_locked(r, d);
}

const drv* bd_find_drv(uint32_t type) {
    for (const drv* d : reg().drivers)
        if (d->type == type) return d;
    return nullptr;
}

const drv* bd_probe_drv(std::string_view name, uint32_t flags) {
    registry& r = reg();
    auto takes = [&](const drv* d) { return d != nullptr && d->bdrv_probe(name, flags, d->user_data) == 0; };
    // A driver that wraps the names of others (the cached-file image) goes
    // first; then by probe order, and among equals the one registered last.
    std::vector<const drv*> order(r.drivers.rbegin(), r.drivers.rend());
    std::stable_sort(order.begin(), order.end(), [](const drv* a, const drv* b) {
        if (a->caps.probe_first != b->caps.probe_first) return a->caps.probe_first;
        return a->caps.probe_order < b->caps.probe_order;
    });
    for (const drv* d : order)
        if (takes(d)) return d;
    return nullptr;
}

int bd_expand_name(std::span<char> name, vperror* errp) {
    auto expand = reg().hooks.expand;
    if (expand == nullptr) return 0;
    return expand(name, errp) == 0 ? 0 : -1;
}

int bd_add_timeouts(std::span<char> name, vperror* errp) {
    auto add = reg().hooks.add_timeouts;
    if (add != nullptr && add(name) != 0) {
        VPERROR_SET(errp, QZ_ERR_PARAM, "cannot add the time-outs of the client settings");
        return -1;
    }
    if (url_set_query_int(name, "connect_timeout", BD_CONNECT_TIMEOUT, URL_QUERY_SET_NOT_EXIST) != 0 ||
        url_set_query_int(name, "read_timeout", BD_READ_TIMEOUT, URL_QUERY_SET_NOT_EXIST) != 0 ||
        url_set_query_int(name, "write_timeout", BD_WRITE_TIMEOUT, URL_QUERY_SET_NOT_EXIST) != 0) {
        // Only a name too long for its buffer gets here.
        VPERROR_SET(errp, QZ_ERR_BUF_SMALL, "name too long to add the time-outs (at most %zu bytes)", URL_BUF_SIZE - 1);
        return -1;
    }
    return 0;
}

namespace {

// Expands a name for the two look-ups; false when the expansion failed.
bool lookup_drv(const char* name, const drv** out) {
    (void)bd_init();
    std::array<char, URL_BUF_SIZE> buf{};
    if (name == nullptr) return false;
    std::strncpy(buf.data(), name, buf.size() - 1);
    vperror err;
    if (bd_expand_name(buf, &err) != 0) return false;
    *out = bd_probe_drv(buf.data(), BD_O_RDONLY);
    return *out != nullptr;
}

}  // namespace

uint32_t bd_get_drv_type(const char* name) {
    const drv* d = nullptr;
    return lookup_drv(name, &d) ? d->type : 0;
}

const char* bd_get_drv_name(const char* name) {
    const drv* d = nullptr;
    return lookup_drv(name, &d) ? d->name : "unkown";
}

bool bd_name_is_image(const char* name) { return bd_get_drv_type(name) != BD_TYPE_FILE; }
