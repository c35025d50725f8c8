// bench/delay_proxy in front of a web server, adding a round trip: a source as distant as
// the ones that miss spans and the streams fetched ahead of a sequential reader are for.
#pragma once

#include <string>

#include "support/spawn.h"
#include "support/web_server.h"

namespace testing_support {

class delayed_link {
 public:
  // Runs the proxy at `proxy_path` in front of `server`, adding `round_trip_ms`; its
  // output goes to `work_dir`/delay_proxy.out.
  delayed_link(const std::string& proxy_path, const web_server& server, const std::string& work_dir,
               const std::string& round_trip_ms);

  bool up() const { return port_ != 0; }
  // The URL of `path` through the proxy.
  std::string url(const std::string& path) const;

 private:
  std::string out_;
  child_process process_;
  int port_ = 0;
};

}  // namespace testing_support
