// Log stub: keeps a lock and the working directory; writing does nothing.
#pragma once

extern char g_logpath[128];

int log_init();
int log_unInit();
int log_write();
