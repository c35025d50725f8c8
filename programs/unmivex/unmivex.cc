#include "programs/unmivex/unmivex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "lib/image_checker.h"
#include "programs/unmivex/check_report.h"

namespace mivex {

namespace {

const char STDIN_NAME[] = "(standard input)";
const char STDOUT_NAME[] = "(standard output)";

// An open image, closed at the end of the run.
struct image_file {
  ~image_file() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int fd = -1;
  bool from_stream = true;
  struct stat status {};
};

bool open_image(const unmivex_settings& settings, const std::string& name, image_file* image) {
  image->fd = settings.image == "-" ? dup(STDIN_FILENO) : open(settings.image.c_str(), O_RDONLY);
  if (image->fd < 0 || fstat(image->fd, &image->status) != 0) {
    std::fprintf(stderr, "unmivex: %s: cannot open: %s\n", name.c_str(), std::strerror(errno));
    return false;
  }
  // Standard input is read once and in order even when it is a file; so is anything
  // that is not a regular file.
  image->from_stream = settings.image == "-" || !S_ISREG(image->status.st_mode);
  return true;
}

// Extracting onto the image itself would truncate it before a byte is read.
bool outfile_is_image(const unmivex_settings& settings, const image_file& image) {
  struct stat status;
  return settings.outfile != "-" && stat(settings.outfile.c_str(), &status) == 0 &&
         status.st_dev == image.status.st_dev && status.st_ino == image.status.st_ino;
}

int open_output(const unmivex_settings& settings) {
  if (settings.outfile == "-") {
    return STDOUT_FILENO;
  }
  int fd = open(settings.outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "unmivex: %s: cannot open for writing: %s\n", settings.outfile.c_str(),
                 std::strerror(errno));
  }
  return fd;
}

// Closes a written output file; a failure here can still lose written data.
bool close_output(const unmivex_settings& settings, int fd) {
  if (fd == STDOUT_FILENO) {
    return true;
  }
  if (close(fd) != 0) {
    std::fprintf(stderr, "unmivex: %s: cannot write: %s\n", settings.outfile.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

// A listing that standard output cannot take ends the run before the blocks are
// checked, and then no summary follows; `*summary_due` says whether one does.
int check_and_extract(const unmivex_settings& settings, image_checker& checker, bool* summary_due) {
  bool extracting = !settings.outfile.empty();
  *summary_due = true;
  if (!checker.read_layout()) {
    return checker.exit_status();
  }
  if (settings.list) {
    print_listing(stdout, checker);
    if (finish_standard_output() != STATUS_SOUND) {
      *summary_due = false;
      return STATUS_DAMAGED;
    }
  }
  int out_fd = -1;
  if (extracting) {
    out_fd = open_output(settings);
    if (out_fd < 0) {
      return STATUS_DAMAGED;
    }
  }
  checker.check_blocks(out_fd);
  if (extracting && !close_output(settings, out_fd)) {
    return STATUS_DAMAGED;
  }
  return checker.exit_status();
}

}  // namespace

int finish_standard_output() {
  // Flushed here, so that a failed write is seen and changes the status.
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) {
    return STATUS_SOUND;
  }
  // An earlier write may have failed without the flush failing again.
  int error = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "unmivex: %s: cannot write: %s\n", STDOUT_NAME, std::strerror(error));
  return STATUS_DAMAGED;
}

int run_unmivex(const unmivex_settings& settings) {
  if (settings.outfile == "-" && isatty(STDOUT_FILENO)) {
    std::fputs(
        "unmivex: will not write the image to a terminal; redirect standard output or name "
        "an outfile\n",
        stderr);
    return STATUS_USAGE;
  }
  // An image typed in by hand is never meant; a forgotten redirection is.
  if (settings.image == "-" && isatty(STDIN_FILENO)) {
    std::fputs(
        "unmivex: will not read the image from a terminal; redirect standard input or name "
        "the image\n",
        stderr);
    return STATUS_USAGE;
  }
  std::string name = settings.image == "-" ? STDIN_NAME : settings.image;
  image_file image;
  if (!open_image(settings, name, &image)) {
    return STATUS_DAMAGED;
  }
  if (outfile_is_image(settings, image)) {
    std::fprintf(stderr, "unmivex: %s: is the image itself; extracting onto it would destroy it\n",
                 settings.outfile.c_str());
    return STATUS_USAGE;
  }
  checker_settings check;
  check.workers = settings.threads;
  check.inflate = settings.test || !settings.outfile.empty();
  check.verbose = settings.verbose;
  check_report report(name, settings.outfile == "-" ? STDOUT_NAME : settings.outfile,
                      !settings.outfile.empty(), settings.verbose);
  image_checker checker(check, report, image.fd, image.from_stream);
  bool summary_due = true;
  int status = check_and_extract(settings, checker, &summary_due);
  if (settings.verbose && summary_due) {
    print_summary(stderr, name, checker, !settings.outfile.empty());
  }
  return status;
}

}  // namespace mivex
