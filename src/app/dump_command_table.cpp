// Writes the host's command table as JSON, so the page can check every call it makes against it.
#include <fstream>

#include "app/command.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ofstream out(argv[1], std::ios::trunc);
  out << melvo::app::command_table_json().dump(2) << "\n";
  return out ? 0 : 1;
}
