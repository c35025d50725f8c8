// Fuzzes mkmivex's command line: the input, cut at its NUL bytes, is the argument vector
// after the program name. The scan runs in-process and opens no file; it must return
// true or false and nothing else (no exit, no crash, no undefined behaviour), and what
// it accepts must be a usable set of settings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "programs/mkmivex/command_line.h"
#include "programs/mkmivex/run_settings.h"

namespace {

// More arguments than any real command line; keeps single runs quick.
constexpr size_t MAX_ARGUMENTS = 64;

void require(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = {"mkmivex"};
  const char* text = reinterpret_cast<const char*>(data);
  size_t start = 0;
  while (start <= size && arguments.size() <= MAX_ARGUMENTS) {
    const void* nul = std::memchr(text + start, '\0', size - start);
    size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    arguments.emplace_back(text + start, end - start);
    start = end + 1;
  }
  auto scan = [&](mivex::run_settings* settings) {
    // Each argument in its own heap block, so that reading past one is caught.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      storage.push_back(std::make_unique<char[]>(argument.size() + 1));
      std::memcpy(storage.back().get(), argument.c_str(), argument.size() + 1);
      argv.push_back(storage.back().get());
    }
    argv.push_back(nullptr);
    const std::vector<char*> given(argv);
    bool accepted =
        mivex::parse_command_line(static_cast<int>(argv.size() - 1), argv.data(), settings);
    // The scan may reorder the vector, as getopt does, but never change or lose an argument.
    require(argv.back() == nullptr && std::is_permutation(argv.begin(), argv.end(), given.begin()));
    for (size_t i = 0; i < arguments.size(); ++i) {
      require(arguments[i] == storage[i].get());
    }
    return accepted;
  };
  mivex::run_settings settings;
  bool accepted = scan(&settings);
  // The scanner keeps no state from one scan to the next: a second scan of the same
  // arguments comes to the same result.
  mivex::run_settings again;
  again.blocksize = 1;
  again.infile = "left over";
  require(scan(&again) == accepted);
  require(again.blocksize == settings.blocksize && again.imagesize == settings.imagesize &&
          again.imagesize_forced == settings.imagesize_forced &&
          again.compressor == settings.compressor && again.compression == settings.compression &&
          again.verbosity == settings.verbosity && again.threads == settings.threads &&
          again.show_version == settings.show_version && again.infile == settings.infile &&
          again.outfile == settings.outfile);
  require(settings.program_name == "mkmivex");
  if (!accepted) {
    return 0;
  }
  require(settings.blocksize != 0 && settings.blocksize % 512 == 0 &&
          settings.blocksize <= 0x7fffffffu);
  // zlib takes -1 (its default) to 9, libdeflate 1 to 12.
  if (settings.compressor == mivex::compressor_kind::libdeflate) {
    require(settings.compression >= mivex::LIBDEFLATE_MIN_LEVEL &&
            settings.compression <= mivex::LIBDEFLATE_MAX_LEVEL);
  } else {
    require(settings.compression >= -1 && settings.compression <= 9);
  }
  require(settings.threads <= mivex::MAX_THREADS);
  if (settings.show_version) {
    // -V ends the scan: the version is printed, and no file names are needed.
    return 0;
  }
  // The two file names are arguments that were given, in their order.
  auto infile = std::find(arguments.begin() + 1, arguments.end(), settings.infile);
  require(infile != arguments.end());
  require(std::find(infile + 1, arguments.end(), settings.outfile) != arguments.end());
  return 0;
}
