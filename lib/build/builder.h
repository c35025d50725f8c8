// The one-pass image builder.
//
// The builder reads the input once, in blocks, and writes the image with the header and
// index last, over the room it kept for them. It never prints: what happens in a run,
// the sizes it settles on, every block it writes and every failure, goes to the
// build_events the caller hands in, and the caller decides what the user sees.
#pragma once

#include <cstdint>
#include <string>

#include "lib/build/block_compressor.h"
#include "lib/format/format.h"

namespace mivex {

// Everything one build needs to know.
struct build_settings {
  uint32_t blocksize = DEFAULT_BLOCKSIZE;
  uint64_t imagesize = DEFAULT_IMAGESIZE;  // sizes the index when the input's own size is not used
  bool imagesize_forced = false;           // use imagesize even when the input's size is known
  compressor_kind compressor = compressor_kind::zlib;  // the library that makes the streams
  int32_t compression = -1;  // the compressor's level; -1 is zlib's default
  uint32_t threads = 0;      // compression workers; 0 means one per processor we may run on
  std::string infile;        // "-" reads standard input
  std::string outfile;
};

// The builder's sizing of one run.
struct image_layout {
  uint64_t imagesize = 0;  // the size in force: the input's own, or the settings'
  bool size_determined = false;
  uint64_t guessed_blocks = 0;
  uint64_t indexsize = 0;
};

// One finished block, numbered from 1, with the file position just past it.
struct block_figures {
  uint64_t blocks_written = 0;
  uint32_t bytes_read = 0;
  uint32_t compressed_length = 0;
  uint64_t position = 0;
};

// What a build tells the program that runs it. Every call comes from the thread that
// called build_image, in the order the run gets there.
class build_events {
 public:
  virtual ~build_events() = default;

  // The input's own size is known and will size the index; not called when the size
  // given in the settings is used.
  virtual void input_size_found(uint64_t imagesize) = 0;

  // The index is sized and its room kept; the layout will not change any more.
  virtual void settings_settled(const image_layout& layout) = 0;

  // Memory for the blocks is in hand; reading them starts now.
  virtual void blocks_starting(const image_layout& layout) = 0;

  // A read gave fewer bytes than a block, perhaps none at the end of the input; the rest
  // of the block is zeros.
  virtual void partial_read(uint32_t bytes_read, uint32_t blocksize) = 0;

  // A block has been written to the output.
  virtual void block_written(const image_layout& layout, const block_figures& block) = 0;

  // Every block is written; the header and index go out next.
  virtual void blocks_counted(const image_layout& layout, uint64_t blocks_written) = 0;

  // The run fails; `text` says why, in one line without its newline. Nothing follows.
  virtual void failed(const std::string& text) = 0;
};

// Converts settings.infile into the image settings.outfile. Returns 0 when a complete
// image has been written and 1 after any failure, which has then been told to `events`.
// A failed run leaves the output as far as it was written.
int build_image(const build_settings& settings, build_events& events);

}  // namespace mivex
