/* The floor of a headless start: a program that prints one line and waits to be ended. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  puts("Application started");
  fflush(stdout);
  pause();
  return 0;
}
