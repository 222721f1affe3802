// melvo: the desktop program.
#include "app/startup.h"

int main() { return melvo::app::run_program(melvo::app::HostKind::window); }
