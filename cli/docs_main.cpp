// korvel-docs: writes korvel's manual page (--man) or its bash completion
// script (--bash-completion) to standard output, for the build to install.
#include <iostream>
#include <string_view>

#include "manual.h"

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "--man") {
    std::cout << korvel::cli::manualPage();
  } else if (what == "--bash-completion") {
    std::cout << korvel::cli::bashCompletion();
  } else {
    std::cerr << "usage: korvel-docs --man | --bash-completion\n";
    return 1;
  }
  return std::cout.flush() ? 0 : 1;
}
