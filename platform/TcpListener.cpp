#include "platform/TcpListener.h"
