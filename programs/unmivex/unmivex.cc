#include "programs/unmivex/unmivex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "lib/check/image_checker.h"
#include "programs/unmivex/check_report.h"
#include "programs/unmivex/created_output.h"
#include "programs/unmivex/json_report.h"
#include "programs/unmivex/manifest_files.h"
#include "programs/unmivex/trace_display.h"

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
bool is_the_image(const std::string& path, const image_file& image) {
  struct stat status;
  return !path.empty() && path != "-" && stat(path.c_str(), &status) == 0 &&
         status.st_dev == image.status.st_dev && status.st_ino == image.status.st_ino;
}

// The extraction's output, and why a regular file that may not be cut back is not.
struct output_file {
  std::string name;  // as messages name it
  output_target target;
  bool regular = false;
  bool appending = false;  // standard output is open for appending
};

// Standard output that is a regular file may hold bytes from before the run: the
// output starts where its offset stands, or at its end when it is open for appending,
// and it is cut back only when nothing it held lies past that start.
void describe_standard_output(output_file* out) {
  struct stat status;
  if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) {
    return;
  }
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  off_t offset = lseek(STDOUT_FILENO, 0, SEEK_CUR);
  if (flags < 0 || offset < 0) {
    return;
  }
  uint64_t size = static_cast<uint64_t>(status.st_size);
  out->regular = true;
  // Another writer may be appending to the same file; none of its bytes is cut away.
  out->appending = (flags & O_APPEND) != 0;
  out->target.start = out->appending ? size : static_cast<uint64_t>(offset);
  out->target.may_cut_back = !out->appending && size <= out->target.start;
}

// The output as messages name it.
std::string outfile_name(const unmivex_settings& settings) {
  return settings.outfile == "-" ? STDOUT_NAME : settings.outfile;
}

bool open_output(const unmivex_settings& settings, output_file* out) {
  out->name = outfile_name(settings);
  if (settings.outfile == "-") {
    out->target.fd = STDOUT_FILENO;
    describe_standard_output(out);
    return true;
  }
  out->target.fd = open_output_for_writing(settings.outfile);
  struct stat status;
  if (out->target.fd < 0 || fstat(out->target.fd, &status) != 0) {
    std::fprintf(stderr, "unmivex: %s: cannot open for writing: %s\n", settings.outfile.c_str(),
                 std::strerror(errno));
    return false;
  }
  out->regular = S_ISREG(status.st_mode);
  out->target.may_cut_back = out->regular;
  // Only a file opened, and emptied, here: elsewhere a hole could keep old bytes.
  out->target.sparse = out->regular;
  return true;
}

// Says where the sound part of a regular output ends when bytes after it, not known to
// be sound, could not be cut away.
void tell_unsound_part(const output_file& out, const image_checker& checker) {
  if (!out.regular || out.target.may_cut_back || !checker.unsound_bytes_left()) {
    return;
  }
  std::fprintf(stderr, "unmivex: %s: %s, so not cut back: its sound part ends at offset %llu\n",
               out.name.c_str(),
               out.appending ? "open for appending" : "held bytes past where the output began",
               static_cast<unsigned long long>(checker.sound_end()));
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

// A part to extract that lies past the end of the image is refused before the output
// is opened, as a mistake about this image.
bool part_fits(const unmivex_settings& settings, const std::string& name,
               const image_checker& checker) {
  uint64_t size = uint64_t{checker.layout().blocksize} * checker.layout().block_count;
  if (settings.offset > size) {
    std::fprintf(stderr,
                 "unmivex: %s: offset %llu is past the end of the uncompressed image, which is "
                 "%llu bytes\n",
                 name.c_str(), static_cast<unsigned long long>(settings.offset),
                 static_cast<unsigned long long>(size));
    return false;
  }
  if (settings.length_given && settings.length > size - settings.offset) {
    std::fprintf(stderr,
                 "unmivex: %s: offset %llu and length %llu reach past the end of the "
                 "uncompressed image, which is %llu bytes\n",
                 name.c_str(), static_cast<unsigned long long>(settings.offset),
                 static_cast<unsigned long long>(settings.length),
                 static_cast<unsigned long long>(size));
    return false;
  }
  return true;
}

// A listing that standard output cannot take ends the run before the blocks are
// checked, and then no summary follows; `*summary_due` says whether one does. So does
// a part past the end of the image, where nothing was checked.
int check_and_extract(const unmivex_settings& settings, const std::string& name,
                      image_checker& checker, const manifest_facts& manifest, bool* summary_due) {
  bool extracting = !settings.outfile.empty();
  *summary_due = true;
  if (!checker.read_layout()) {
    return checker.exit_status();
  }
  if (extracting && !part_fits(settings, name, checker)) {
    *summary_due = false;
    return STATUS_DAMAGED;
  }
  // The object of --json comes at the end, since it holds the verdict.
  if (settings.list && !settings.json) {
    print_listing(stdout, checker);
    print_manifest_line(stdout, manifest);
    if (finish_standard_output() != STATUS_SOUND) {
      *summary_due = false;
      return STATUS_DAMAGED;
    }
  }
  output_file out;
  if (extracting && !open_output(settings, &out)) {
    remove_created_output();
    return STATUS_DAMAGED;
  }
  checker.check_blocks(out.target);
  tell_unsound_part(out, checker);
  bool closed = !extracting || close_output(settings, out.target.fd);
  int status = closed ? checker.exit_status() : STATUS_DAMAGED;
  if (status == STATUS_SOUND) {
    keep_created_output();
  } else {
    remove_created_output();
  }
  return status;
}

// The manifest of an image found sound, written once the check has ended; never one of an
// image that is damaged or could not be read to its end.
int write_manifest(const unmivex_settings& settings, const image_checker& checker,
                   manifest_maker& maker, int status) {
  if (status != STATUS_SOUND) {
    return status;
  }
  std::vector<uint8_t> bytes;
  std::string problem = maker.finish(checker.image_size(), checker.layout().blocksize,
                                     checker.layout().block_count, &bytes);
  if (!problem.empty()) {
    std::fprintf(stderr, "unmivex: %s: %s\n", settings.make_manifest.c_str(), problem.c_str());
    return STATUS_DAMAGED;
  }
  return write_manifest_file(settings.make_manifest, bytes) ? STATUS_SOUND : STATUS_DAMAGED;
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
  if (!settings.show_trace.empty()) {
    return show_trace(settings.show_trace);
  }
  if ((settings.outfile == "-" || settings.make_manifest == "-") && isatty(STDOUT_FILENO)) {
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
  trusted_manifest manifest;
  manifest_facts facts;
  if (!settings.manifest.empty()) {
    if (!load_manifest_files(settings, &manifest, &facts.key_id)) {
      return STATUS_DAMAGED;
    }
    facts.file = settings.manifest;
    facts.manifest = &manifest;
  }
  image_file image;
  if (!open_image(settings, name, &image)) {
    return STATUS_DAMAGED;
  }
  if (is_the_image(settings.outfile, image)) {
    std::fprintf(stderr, "unmivex: %s: is the image itself; extracting onto it would destroy it\n",
                 settings.outfile.c_str());
    return STATUS_USAGE;
  }
  if (is_the_image(settings.make_manifest, image)) {
    std::fprintf(stderr,
                 "unmivex: %s: is the image itself; writing its manifest there would destroy it\n",
                 settings.make_manifest.c_str());
    return STATUS_USAGE;
  }
  checker_settings check;
  check.workers = settings.threads;
  bool making = !settings.make_manifest.empty();
  check.inflate = settings.test || making || !settings.outfile.empty();
  manifest_maker maker;
  check.maker = making ? &maker : nullptr;
  check.manifest = facts.manifest;
  check.verbose = settings.verbose;
  check.part_offset = settings.offset;
  check.part_length = settings.length_given ? settings.length : UINT64_MAX;
  check_report report(name, outfile_name(settings), !settings.outfile.empty(), settings.verbose,
                      settings.json);
  image_checker checker(check, report, image.fd, image.from_stream);
  bool summary_due = true;
  int status = check_and_extract(settings, name, checker, facts, &summary_due);
  if (making) {
    status = write_manifest(settings, checker, maker, status);
  }
  if (settings.json) {
    print_json(stdout, name, checker, report.findings(), check.inflate, facts);
    if (finish_standard_output() != STATUS_SOUND) {
      status = STATUS_DAMAGED;
    }
  }
  if (settings.verbose && summary_due) {
    print_summary(stderr, name, checker, !settings.outfile.empty(), check.inflate);
  }
  return status;
}

}  // namespace mivex
