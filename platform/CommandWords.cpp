#include "platform/CommandWords.h"
