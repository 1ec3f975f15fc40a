#include "platform/ProcessHygiene.h"

int main() {
    platform::prepareProcess();
    return 0;
}
