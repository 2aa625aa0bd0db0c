/*
 * Holds the installed hook table; NULL installs an empty one, so readers never see null.
 */
#include "conn/engine_hooks.h"

static const zv_engine_hooks g_empty_hooks = {};
static const zv_engine_hooks *g_hooks = &g_empty_hooks;

void zv_engine_hooks_install(const zv_engine_hooks *table) {
    g_hooks = table ? table : &g_empty_hooks;
}

const zv_engine_hooks *zv_engine_hooks_current(void) { return g_hooks; }
