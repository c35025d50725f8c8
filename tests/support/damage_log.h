// Collects what a reader's on_damage is told, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib/serve/image_source.h"

namespace testing_support {

struct damage_log {
  mivex::damage_function function() {
    return [this](const std::string& problem) {
      std::lock_guard<std::mutex> guard(lock);
      problems.push_back(problem);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> guard(lock);
    return problems;
  }
  std::mutex lock;
  std::vector<std::string> problems;
};

}  // namespace testing_support
