// melvo-headless: the program with no window; IPC over standard input and output.
#include "app/startup.h"

int main() { return melvo::app::run_program(nullptr); }
