/* A stand-in for ESP32 firmware that runs on this computer, so debug-bridge can be tried without a
 * board: gdbserver runs it on port 3333 in place of OpenOCD, and the host's GDB debugs it.
 * Build it with debug information: cc -g -O0 -o main.elf main.c
 * It blinks an imaginary LED forever, so a breakpoint in the loop is hit again on every
 * STEP_OVER. */
#include <stdio.h>
#include <unistd.h>

static int led_on;
static unsigned blink_count;

static void set_led(int on) {
    led_on = on;
    printf("LED %s\n", on ? "on" : "off");
    fflush(stdout);
}

int main(void) {
    for (;;) {
        set_led(!led_on);
        blink_count++; /* a good place for a breakpoint */
        sleep(1);
    }
}
