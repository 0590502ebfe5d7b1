// wexlor-update-host --dir <folder> [--port <port>]
// Serves the local update host on 127.0.0.1 (port 8793 unless told), until interrupted.

#include <httplib.h>

#include <iostream>
#include <string>

#include "update_host.hpp"

// Takes its arguments as flag and value pairs, lets add_routes register the handler on the server,
// then blocks inside listen. A missing folder or unknown flag ends with status 2, a failed listen
// with 1.
int main(int argc, char** argv) {
  std::string folder;
  int port = 8793;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") {
      folder = argv[i + 1];
    } else if (flag == "--port") {
      port = std::stoi(argv[i + 1]);
    } else {
      // Emptying the folder sends an unknown flag to the usage branch below, even after a valid
      // --dir.
      folder.clear();
      break;
    }
  }
  if (folder.empty()) {
    std::cerr << "usage: wexlor-update-host --dir <folder> [--port <port>]\n";
    return 2;
  }
  httplib::Server server;
  wexlor::tools::update_host::add_routes(server, folder);
  std::cout << "update host serving " << folder << " on http://127.0.0.1:" << port << "/latest.json" << std::endl;
  if (!server.listen("127.0.0.1", port)) {
    std::cerr << "wexlor-update-host: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  return 0;
}
