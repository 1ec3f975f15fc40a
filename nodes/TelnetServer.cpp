#include "nodes/TelnetServer.h"
