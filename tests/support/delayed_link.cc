/*
 * Runs the proxy as a child process and learns its port from the file that its standard output
 * goes to. Construction waits for that, so url() has a port to name once up() holds.
 */
#include "support/delayed_link.h"

#include "support/process.h"
#include "support/serving.h"

namespace testing_support {

delayed_link::delayed_link(const std::string& proxy_path, const web_server& server,
                           const std::string& work_dir, const std::string& round_trip_ms)
    : out_(work_dir + "/delay_proxy.out"),
      process_({proxy_path, "0", std::to_string(server.port()), round_trip_ms}, [&] {
        spawn_options spawn;
        spawn.stdout_path = out_;
        return spawn;
      }()) {
  wait_until(
      [&] {
        std::string said = read_file(out_);
        // The newline shows that the number is whole: "port 80" might be the start of "port 8080".
        if (said.rfind("port ", 0) == 0 && said.find('\n') != std::string::npos) {
          port_ = std::stoi(said.substr(5));
        }
        return port_ != 0 || process_.ended();
      },
      30);
}

std::string delayed_link::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace testing_support
