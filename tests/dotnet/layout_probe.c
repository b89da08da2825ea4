/* The C header's layouts of the records the .NET assembly marshals, one "record size field offset"
 * line each, for the assembly's tests to compare with what the runtime marshals. */
#include <stddef.h>
#include <stdio.h>

#include "QuorlynCap.h"

int main(void) {
    printf("DeviceListEntry %u text %u\n", (unsigned)sizeof(DeviceListEntry),
           (unsigned)offsetof(DeviceListEntry, text));
    printf("CaptureEvent %u data %u\n", (unsigned)sizeof(CaptureEvent), (unsigned)offsetof(CaptureEvent, data));
    printf("CaptureCallback %u reserved %u\n", (unsigned)sizeof(CaptureCallback),
           (unsigned)offsetof(CaptureCallback, reserved));
    return 0;
}
