#include "controls/VornSysTray.h"
