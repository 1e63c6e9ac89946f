/*
 * Hands control to run() and exits with success when it returns.
 */
#include "app/lib.h"

int main() {
  quarvel::app::run();
}
