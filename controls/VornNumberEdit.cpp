#include "controls/VornNumberEdit.h"
