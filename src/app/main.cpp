// melvo: the desktop program.
#include "app/startup.h"
#include "app/window/window_host.h"

int main() { return melvo::app::run_program(&melvo::app::run_window_host); }
