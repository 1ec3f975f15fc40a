#include "nodes/ConnectionHandler.h"
