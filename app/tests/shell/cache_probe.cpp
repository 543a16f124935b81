// The cache folders' clean-ups and owners as the checks need them without a window:
//   cache_probe start   runs the window's set-up hook (its start-up clean-up) and ends;
//   cache_probe hold    makes this process's cache folder with a file in it, prints the
//                       folder's path and runs until its standard input ends.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/folders.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "start") {
    lumivex::shell::app_setup();
    return 0;
  }
  if (mode == "hold") {
    const std::filesystem::path folder = lumivex::platform::process_temp_dir().value();
    std::ofstream(folder / "overlay.ovl") << "a processing result not saved yet";
    std::cout << folder.string() << std::endl;
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  std::cerr << "usage: cache_probe start|hold\n";
  return 2;
}
