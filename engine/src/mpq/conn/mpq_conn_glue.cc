/*
 * Holds the one installed glue table. Before any install, or after installing NULL, readers get
 * the all-empty table.
 */
#include "mpq/conn/mpq_conn_glue.h"

static const struct mpq_conn_glue empty_glue = {};
static const struct mpq_conn_glue *current_glue = &empty_glue;

void mpq_conn_glue_install(const struct mpq_conn_glue *table) {
    current_glue = table ? table : &empty_glue;
}

const struct mpq_conn_glue *mpq_conn_glue_current(void) { return current_glue; }
