/*
 * Each body is empty; a call does nothing.
 */
#include "tamsel/comm/export_symbols.h"

void comm_export_symbols_0(void) {}
void comm_export_symbols_2(void) {}
void comm_export_symbols_3(void) {}
void comm_export_symbols_4(void) {}
void comm_export_symbols_5(void) {}
