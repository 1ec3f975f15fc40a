#include "platform/TcpConnection.h"
