// keepgen-history is built for Linux only, so nothing of history_services.h is defined on Windows.
#include "platform/history_services.h"
