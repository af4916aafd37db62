// The memory baseline: a C++ program with one thread that does nothing but,
// given a folder, load the libraries in it the way the core loads plugins.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  if (argc > 1) {
    if (DIR* folder = opendir(argv[1])) {
      while (dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
          dlopen((std::string(argv[1]) + "/" + name).c_str(), RTLD_NOW);
        }
      }
      closedir(folder);
    }
  }
  pause();
}
